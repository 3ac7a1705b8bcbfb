#pragma once
// The gateway's Welcome checked against the session's configuration, in the order the handshake
// makes the checks: the first that fails is the session's error.

#include <memory>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/client/welcome.h"
#include "host/wire/record.h"

namespace kv::tunnel {

extern const ErrTag errLeaseWelcomeMismatch;     // "connection lease welcome mismatch"
extern const ErrTag errRekeyCapabilityMismatch;  // "rekey capability mismatch"
extern const ErrTag errUnnegotiatedRekey;        // "unnegotiated rekey capability"
extern const ErrTag errUnexpectedServerConfig;   // "unexpected server configuration"

// What a Welcome that passed its checks gives the session.
struct checkedWelcome {
  bool rekey = false;  // record rekey on: the inner TLS spoke "veltrand/3"
  wire::SessionId sid{};
  std::shared_ptr<clientGatewayRenewal> renewal;  // null when the gateway offered none
};

// In order: with a connection lease, the gateway's echo of it; the gateway renewal offer, which
// becomes the session's renewal client with its window timed from `welcomeStart`; the rekey
// capability for the inner TLS's ALPN; with IPv6, the tunnel IPv6 address; the version, MTU,
// IPv4 address and lifetime; the session id.
Result<checkedWelcome> checkClientWelcome(const Welcome& welcome, const ClientConfig& config, std::string_view alpn,
                                          MonoTime welcomeStart, Clock& clock);

}  // namespace kv::tunnel
