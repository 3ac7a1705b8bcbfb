#pragma once
// Fault switches: per endpoint and path, what the next answers do instead of (or on top of) the
// real reply. Tests script failures with them through the admin API or in process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/json.h"
#include "host/base/sync.h"
#include "testbed/http.h"

namespace kv::testbed {

struct Fault {
  enum class Action { None, Close, Hang };

  std::uint64_t id = 0;
  std::string target = "*";  // an endpoint name, a prefix ending in "*" ("proxy-*"), or "*"
  std::string path = "*";    // an exact path, or "*"

  int status = 0;                          // answer this status with a short JSON body
  std::chrono::milliseconds delay{0};      // wait this long first (on the testbed's clock)
  Action action = Action::None;            // close without answering, or never answer
  std::string redirect;                    // answer 302 with this Location
  bool malformed = false;                  // cut the body in half
  std::int64_t bodySize = 0;               // pad the body to exactly this many bytes
  std::optional<std::string> body;         // replace the body byte for byte
  std::string contentType;                 // replace the Content-Type
  std::optional<Json> patch;               // merged into a JSON object body (RFC 7386)
  Headers headers;                         // set on the answer, replacing any of the same name
  std::optional<std::int64_t> cutBody;     // send this many body bytes of the full length, then close

  // The node catalog.
  std::string catalog;  // "overflow", "duplicateId", "malformedId" or "wrongTypes"

  // Time proofs.
  bool wrongSignature = false;  // a signature over another time
  bool wrongNonce = false;      // an authentic proof for another nonce
  std::chrono::milliseconds clockOffset{0};
  std::optional<std::int64_t> unixMillis;

  // DNS answers.
  bool wrongId = false;
  std::optional<int> rcode;
  bool truncated = false;
  int answers = 0;  // repeat the answer records up to this many
  std::vector<IpAddr> addresses;  // answer with these (of the asked family) instead of the zone's

  std::int64_t remaining = 0;  // applies to this many more requests; 0: until removed
  std::uint64_t hits = 0;
};

Result<Fault> parseFault(const Json& entry);
OrderedJson faultJson(const Fault& f);

class FaultTable {
 public:
  FaultTable();

  std::uint64_t add(Fault f);
  bool remove(std::uint64_t id);
  // Removes every fault and lets every hung request go (its connection is closed).
  void clear();
  std::vector<Fault> list() const;

  // The newest fault for this endpoint and path, counted as used; nullopt when none applies.
  std::optional<Fault> take(std::string_view target, std::string_view path);

  // Waits until clear() or the context's end; used by hung requests.
  boost::asio::awaitable<Err> waitRelease(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<Event> release_;
};

// Inserts spaces before the closing brace of a JSON object so that the text has `size` bytes;
// unchanged when it is already as long or longer.
void padJson(std::string& body, std::int64_t size);

}  // namespace kv::testbed
