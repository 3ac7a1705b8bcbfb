#pragma once
// The HTTP client that carries control requests: bootstrap dialing, TLS 1.2 or newer, and no
// redirects (a redirect could lead a signed login or a bearer token to
// another origin).

#include <memory>
#include <optional>
#include <string>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/desktop/control/control_fallback.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/net/tls.h"

namespace kv::trustedtime {
class Clock;
}

namespace kv::desktop {

// Every control request's overall limit, applied by the request layer around each send.
inline constexpr Duration kControlRequestLimit = std::chrono::seconds(20);

extern const ErrTag errRedirectRejected;  // "redirect rejected"

struct ControlHttpOptions {
  net::DialFn dial;  // the process's bootstrap dialer; null: the system resolver
  Clock* clock = nullptr;  // null: systemClock()
  std::shared_ptr<const net::CertPool> roots;  // null: the system's trust store
  // Every route's TLS follows it, the direct-only client's too; null only where no trusted clock
  // exists (tests).
  std::shared_ptr<trustedtime::Clock> trusted;
  // The control proxies requests fall back to, with what their login needs (its origin and clock
  // are filled in here); none: the direct route only.
  std::optional<ControlTransportSetup> proxies;
};

struct ControlHttp {
  std::shared_ptr<net::Client> client;
  std::shared_ptr<ControlFallback> fallback;  // null without proxies
};

// The default control HTTP client for `origin`: with proxies, its transport is the route fallback
// over them. Fails only on a proxy setup that cannot work (a CA that does not parse).
Result<ControlHttp> buildControlHttpClient(const std::string& origin, ControlHttpOptions options);

// The same transport and limit with every redirect refused.
std::shared_ptr<net::Client> withoutRedirects(const net::Client& client);

}  // namespace kv::desktop
