#pragma once
// The control client's round tripper: four routes to the control server (direct, then through
// each of the three control proxies), picked by health check, kept while they work, left for
// 30 s after a transient failure, with a quiet background check for the direct route while a
// proxy carries the traffic, and a reset when the network changes. TLS and certificate errors
// never move a request to another route: a proxy is a way around a blocked path, not around a
// server that failed to prove itself.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/desktop/control/failure_class.h"
#include "host/desktop/control/proxy_credentials.h"

namespace kv::trustedtime {
class Clock;
}

namespace kv::desktop {

inline constexpr int kControlRoutes = 4;  // direct, proxy 1..3
inline constexpr Duration kFallbackRequestLimit = std::chrono::seconds(20);
inline constexpr Duration kRouteAvoidFor = std::chrono::seconds(30);
inline constexpr Duration kDirectRecheckFirst = std::chrono::seconds(30);
inline constexpr Duration kDirectRecheckMax = std::chrono::seconds(300);
inline constexpr Duration kDirectHealthLimit = std::chrono::seconds(3);
inline constexpr Duration kProxyHealthLimit = std::chrono::seconds(6);
inline constexpr std::size_t kMaxHealthBody = 20'000;  // bytes
inline constexpr std::size_t kMaxTransportEvents = 16;

extern const ErrTag errCrossOriginRequest;        // "cross-origin backend request"
extern const ErrTag errBackendUnavailable;        // "backend transport unavailable"
extern const ErrTag errControlHealthUnavailable;  // "control health unavailable"
extern const ErrTag errInvalidControlHealth;      // "invalid control health"
extern const ErrTag errMissingControlProxy;       // "missing control proxy"

// One history entry.
struct controlTransportEvent {
  int route = 0;
  std::string phase;   // "health", "request", "proxy_auth"
  std::string result;  // "ok", "trust_or_protocol_rejected", "network_changed", "cancelled", "timeout",
                       // "transport_or_response_failed"
  std::int64_t elapsedMs = 0;
  std::int64_t unixMs = 0;
  std::uint64_t observedNetworkEpoch = 0;
};
OrderedJson eventJson(const controlTransportEvent& e);

struct ControlFallbackOptions {
  std::string origin;                // "https://" + host[:port]
  std::vector<std::string> proxies;  // the three proxy URLs, in route order
  Clock* clock = nullptr;            // limits, avoidance, back-off, history times; null: systemClock()
  // Every route's TLS follows trusted time, and a proxy health check prepares it first; null only
  // where no trusted clock exists (tests with fake routes).
  std::shared_ptr<trustedtime::Clock> trusted;
  // How long a health check of the direct route and of a proxy route may take.
  Duration directHealthLimit = kDirectHealthLimit;
  Duration proxyHealthLimit = kProxyHealthLimit;
};

class ControlFallback final : public net::RoundTripper, public std::enable_shared_from_this<ControlFallback> {
 public:
  // Routes as transports: a copy of `base` without proxy, then one per proxy URL.
  static Result<std::shared_ptr<ControlFallback>> New(ControlFallbackOptions options,
                                                      std::shared_ptr<net::Transport> base);
  // Routes as given, one per route in route order (tests, or callers with their own transports).
  // Such a fallback cannot be secured or re-dialed.
  static Result<std::shared_ptr<ControlFallback>> withRoutes(ControlFallbackOptions options,
                                                             std::vector<std::shared_ptr<net::RoundTripper>> routes);

  // Proxy routes log in with these credentials, dial the proxies through them, and drop a
  // credential the proxy refused. Shared by every fallback made from this one by withDial.
  Err secureProxies(std::shared_ptr<ControlProxyCredentials> credentials);

  boost::asio::awaitable<Result<net::Response>> roundTrip(const Context& ctx, net::Request request) override;
  void closeIdleConnections() override;

  // Forgets the route state after a network change and cancels attempts in flight with
  // errControlNetworkChanged.
  void reset();

  // A fresh fallback for the same origin and proxies whose connections go through `dial` (a
  // tunnel session's pinned sockets), secured with the same credentials.
  Result<std::shared_ptr<ControlFallback>> withDial(net::DialFn dial) const;

  // {"route", "recoveringDirect", "lastEvent", "switches", "retrySeconds", "history"}.
  OrderedJson diagnostics() const;
  // "direct", "proxy_1", "proxy_2" or "proxy_3" for the route in use; "" while none is.
  std::string selectedRouteName() const;

  struct Private;
  ControlFallback(ControlFallbackOptions options, const Private&);
  ~ControlFallback() override;

 private:
  struct Route {
    std::shared_ptr<net::RoundTripper> rt;
    std::shared_ptr<net::Transport> transport;  // when the route is a transport of ours
    net::DialFn dial;                            // its plain dial; null: the transport's default
  };
  struct Choice {
    int route = -1;
    std::uint64_t epoch = 0;
  };

  boost::asio::awaitable<Result<Choice>> choose(const Context& ctx, int avoid);
  boost::asio::awaitable<Err> health(const Context& ctx, int route);
  void failed(int route, std::uint64_t epoch);
  static boost::asio::awaitable<void> recoverDirect(std::shared_ptr<ControlFallback> self, Context ctx,
                                                    std::uint64_t epoch);
  // `ctx` is the step's context: one that a network change ended records as such.
  void record(int route, const char* phase, MonoTime start, const Err& err, const Context& ctx);
  static boost::asio::awaitable<Err> refusedHook(std::shared_ptr<ControlProxyCredentials> credentials,
                                                 const Context& ctx, net::ProxyConnectAnswer answer);
  Route routeAt(int route) const;

  const ControlFallbackOptions options_;
  Clock& clock_;

  mutable std::mutex mu_;  // never held during network I/O
  std::array<Route, kControlRoutes> routes_;
  std::shared_ptr<ControlProxyCredentials> credentials_;
  std::deque<controlTransportEvent> events_;
  std::string lastEvent_;
  std::uint64_t switches_ = 0;
  int selected_ = -1;
  int avoid_ = -1;
  std::optional<MonoTime> avoidUntil_;
  std::uint64_t epoch_ = 0;
  bool checking_ = false;
  MonoTime next_{};
  Duration delay_ = kDirectRecheckFirst;
  CancelFn recoveryCancel_;
  std::map<std::uint64_t, CancelFn> active_;
  std::uint64_t serial_ = 0;
};

// What the host's control client needs to reach the control server: the fallback over a copy of
// `base` (the bootstrap dialer, TLS 1.2 or newer), its proxy routes secured with credentials made
// from the device key.
struct ControlTransportSetup {
  std::string origin;
  std::vector<std::string> proxies;        // the built-in control proxies, in route order
  std::string proxyCaPem;                  // the pinned control-proxy CA
  std::string proxyLoginLabel;             // the proxy-login context label
  std::vector<std::uint8_t> publicKeyDer;  // PKIX DER of the device key's public half
  SignFn sign;                             // signs with the device key
  std::shared_ptr<trustedtime::Clock> trusted;
  Clock* clock = nullptr;  // null: systemClock()
  Duration directHealthLimit = kDirectHealthLimit;
  Duration proxyHealthLimit = kProxyHealthLimit;
};
Result<std::shared_ptr<ControlFallback>> newControlTransport(ControlTransportSetup setup,
                                                             std::shared_ptr<net::Transport> base);

}  // namespace kv::desktop
