#pragma once
// Signed time proofs: their format and authenticity check, and one fetch that asks the control
// server and then, staggered, the control proxies for a proof of a nonce of our choosing. The
// proof's signature authenticates the answer, so the routes' certificates are not checked: their
// validity cannot be judged before trusted time exists.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/net/dial.h"
#include "host/net/http.h"

namespace kv::trustedtime {

inline constexpr std::size_t kMaxProofBytes = 2048;
inline constexpr std::int64_t kEarliestProofMillis = 946'684'800'000;    // 2000-01-01T00:00:00Z
inline constexpr std::int64_t kLatestProofMillis = 4'102'444'800'000;    // 2100-01-01T00:00:00Z
inline constexpr Duration kFetchLimit = std::chrono::seconds(6);
inline constexpr Duration kFirstProxyWait = std::chrono::milliseconds(350);  // the control server is asked alone this long
inline constexpr Duration kProxyStagger = std::chrono::milliseconds(150);
inline constexpr std::size_t kMaxRoutes = 4;

extern const ErrTag errUnavailable;   // "trusted_time_unavailable"
extern const ErrTag errHttpRejected;  // "trusted_time_http_rejected"
extern const ErrTag errInvalidProof;  // "trusted_time_invalid_proof"
extern const ErrTag errTimeRedirect;  // "time redirect rejected"

// The service's P-256 time-proof key.
class ProofKey {
 public:
  // PKIX (SubjectPublicKeyInfo) DER. "invalid trusted time anchor" when it does not parse,
  // "invalid trusted time key" when it is not an ECDSA key.
  static Result<ProofKey> parse(std::span<const std::uint8_t> der);
  // An ASN.1 DER ECDSA signature over SHA-256 of `message`.
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
};

// What a proof's signature binds besides the nonce and the time.
struct ProofContext {
  ProofKey key;
  std::string label;   // the 24-character time-proof context label
  std::string origin;  // the built-in control server origin, "https://" + host
};

struct Proof {
  std::string nonce;
  std::int64_t unixMillis = 0;
  std::string signature;  // standard Base64 of the DER signature
};

// "<label>\n<origin>\n<nonce>\n<unixMillis>\n".
std::string signedText(std::string_view label, std::string_view origin, std::string_view nonce,
                       std::int64_t unixMillis);

enum class ProofCheck {
  Authentic,
  Invalid,       // too long, undecodable, another nonce, or a time outside 2000..2100
  BadSignature,  // the signature is no Base64 or does not verify
};
// The five conditions of authenticity, in order; `out` gets the decoded proof when it decodes.
ProofCheck checkProof(const ProofContext& context, std::string_view nonce, std::string_view body, Proof* out = nullptr);
bool authenticProof(const ProofContext& context, std::string_view nonce, std::string_view body);

// The routes in order: the control origin's "/v1/time", then each proxy URL's ("https://<IPv4>:3128").
std::vector<std::string> TimeRoutes(std::string_view controlOrigin, const std::vector<std::string>& proxies);

// "none", "invalid_proof", "cancelled", "timeout" or "network_or_tls_error".
std::string_view category(const Err& err);

using AuthenticCheck = std::function<bool(std::string_view body)>;
// (route index, HTTP status or 0, time the request took, the route's error or none). Called from
// the route tasks, concurrently.
using RouteReport = std::function<void(int index, int status, Duration took, const Err& err)>;

struct FetchSettings {
  Clock* clock = nullptr;  // null: systemClock(); the stagger and the 6 s read it
  net::DialFn dial;        // plain TCP to the routes; null: net::tcpDialer()
  // What carries the requests; null: a transport of the fetch's own over `dial` (TLS 1.2 or later,
  // no certificate verification, no keep-alive). Tests put a scripted service here.
  std::shared_ptr<net::RoundTripper> transport;
};

// One fetch: the body of the first authentic proof, or "trusted_time_invalid_proof",
// "trusted_time_http_rejected", "trusted_time_unavailable", the deadline or the caller's error.
// Returns once every route task has ended (they end at once when the fetch does).
boost::asio::awaitable<Result<std::string>> fetchTimeRoutes(const Context& ctx, FetchSettings settings,
                                                            std::string nonce, std::vector<std::string> routes,
                                                            AuthenticCheck authentic, RouteReport report);

}  // namespace kv::trustedtime
