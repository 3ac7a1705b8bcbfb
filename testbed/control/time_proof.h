#pragma once
// Signed time proofs: "/v1/time" on the control origin and on each control proxy. A proof is the
// nonce the client sent, the testbed's time in Unix milliseconds, and an ECDSA P-256 signature
// over SHA-256 of "<label>\n<origin>\n<nonce>\n<unixMillis>\n".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "testbed/faults.h"
#include "testbed/http.h"

namespace kv::testbed {

class TimeProofSigner {
 public:
  static Result<TimeProofSigner> create(std::string_view privateKeyPem, std::string label, std::string origin);

  std::string signedText(std::string_view nonce, std::int64_t unixMillis) const;
  // Standard Base64 of the DER signature.
  Result<std::string> sign(std::string_view text) const;
  const std::string& origin() const { return origin_; }

 private:
  struct Key;
  std::shared_ptr<Key> key_;
  std::string label_;
  std::string origin_;
};

inline constexpr std::size_t kMaxTimeRequestBytes = 4096;
inline constexpr std::size_t kMaxNonceBytes = 1024;

// The answer to one time request at `now`, with the fault's time switches applied.
HttpResponse timeProofReply(const HttpRequest& req, const TimeProofSigner& signer, WallTime now, const Fault* fault);

}  // namespace kv::testbed
