#pragma once
// The HTTP client that carries control requests: bootstrap dialing, TLS 1.2 or newer, and no
// redirects (a redirect could lead a signed login or a bearer token to
// another origin).

#include <memory>
#include <string>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/net/tls.h"

namespace kv::desktop {

// Every control request's overall limit, applied by the request layer around each send.
inline constexpr Duration kControlRequestLimit = std::chrono::seconds(20);

extern const ErrTag errRedirectRejected;  // "redirect rejected"

struct ControlHttpOptions {
  net::DialFn dial;  // the process's bootstrap dialer; null: the system resolver
  Clock* clock = nullptr;  // null: systemClock()
  std::shared_ptr<const net::CertPool> roots;  // null: the system's trust store
};

// The default control HTTP client for `origin`.
std::shared_ptr<net::Client> buildControlHttpClient(const std::string& origin, ControlHttpOptions options);

// The same transport and limit with every redirect refused.
std::shared_ptr<net::Client> withoutRedirects(const net::Client& client);

}  // namespace kv::desktop
