#pragma once
// The gateway's side of primary resume: the four 73-byte messages on a fresh inner TLS connection
// at the tunnel path + "/resume", each MAC keyed by the session's resume secret and bound to that
// connection by a keying-material export. Written from what the host sends; it shares no code with
// the host's resume.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/transport/stream.h"
#include "host/wire/record.h"

namespace kv::testbed {

inline constexpr std::string_view kResumePath = "/v1/tunnel/resume";

// What the gateway holds of a session it offered a resume.
struct resumableSession {
  std::array<std::uint8_t, 32> secret{};
  std::uint64_t generation = 1;  // of the primary now carrying it; a resume must name a later one
};

// The refusals a test can ask for.
struct resumeFaults {
  bool unavailable = false;  // the marker in place of the answer
  bool badAnswer = false;    // the answer's last MAC byte flipped
  bool badAck = false;       // the acknowledgement's last MAC byte flipped
};

// Runs the exchange on `stream` (over the inner TLS `tls`). `lookup` finds the session a request
// names (none: the marker goes back). Success: the session and the generation it now runs at.
struct resumeAccepted {
  wire::SessionId sid{};
  std::uint64_t generation = 0;
};
boost::asio::awaitable<Result<resumeAccepted>> serveResumeExchange(
    const Context& ctx, transport::Stream& stream, const TlsConnection& tls, std::string_view macLabel,
    const std::function<std::optional<resumableSession>(const wire::SessionId&)>& lookup, resumeFaults faults);

}  // namespace kv::testbed
