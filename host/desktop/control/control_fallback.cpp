/*
 * Sends each backend request over one of four routes to a single origin and shares the chosen
 * route between requests. A request first gets a route from choose, which reuses the selected one
 * or probes the routes with health; it is then sent, and its outcome feeds back through failed and
 * record. The mutex guards the route state, and the epoch counter marks network changes: work
 * begun under an older epoch may not alter the state. Callers build the object with New, then call
 * secureProxies so that the proxy routes can log in.
 */
#include "host/desktop/control/control_fallback.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "host/base/sync.h"
#include "host/net/errors.h"
#include "host/net/url.h"
#include "host/trustedtime/clock.h"
#include "host/trustedtime/tls_dial.h"

namespace kv::desktop {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const ErrTag errCrossOriginRequest{"cross-origin backend request"};
const ErrTag errBackendUnavailable{"backend transport unavailable"};
const ErrTag errControlHealthUnavailable{"control health unavailable"};
const ErrTag errInvalidControlHealth{"invalid control health"};
const ErrTag errMissingControlProxy{"missing control proxy"};

namespace {

constexpr const char* kHealthPath = "/v1/client-update?platform=ios&channel=app_store&architecture=any&os=0";

// The cast truncates toward zero, so 1999 microseconds become 1 ms.
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Any index outside 0 to 3 gives "checking", which covers the -1 held while no route is selected.
const char* routeName(int route) {
  static constexpr const char* kNames[] = {"direct", "proxy_1", "proxy_2", "proxy_3"};
  return route >= 0 && route < kControlRoutes ? kNames[route] : "checking";
}

// The attempt's own end, told apart from the network change that may have caused it.
bool changedByNetwork(const Context& ctx) { return ctx.done() && is(ctx.cause(), errControlNetworkChanged); }

// "https://" + host (+ ":" + port when the URL names one), the form the origin is given in.
std::string originOf(const net::Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.scheme + "://" + host + (u.explicitPort ? ":" + std::to_string(u.port) : "");
}

// The condition for sending a request a second time after it may already have reached the server;
// repeating anything else could carry out its effect twice.
bool idempotentWithoutBody(const net::Request& r) { return (r.method == "GET" || r.method == "HEAD") && r.body.empty(); }

// Turns the outcome of a health request into one error, empty when the route is usable. Besides
// status 200 and the size limit, the body must be a JSON object with a "release" key holding null
// or an object, so an unrelated page answering 200 does not pass as the control server.
Err judgeHealth(const Result<net::Response>& r) {
  if (!r) {
    // The transport stops reading past the limit; the status still says which failure it is.
    if (const auto* big = as<net::BodyTooLarge>(r.error())) {
      return Err::make(big->status == 200 ? errInvalidControlHealth : errControlHealthUnavailable);
    }
    // A status other than 200 is judged before its body, which may have broken off.
    if (const auto* cut = as<net::BodyReadFailed>(r.error()); cut && cut->status != 200) {
      return Err::make(errControlHealthUnavailable);
    }
    return r.error();
  }
  if (r->status != 200) return Err::make(errControlHealthUnavailable);
  // Exactly 20,000 bytes still pass; 20,001 do not.
  if (r->body.size() > kMaxHealthBody) return Err::make(errInvalidControlHealth);
  auto j = parseJson(r->body, kMaxHealthBody);
  if (!j || !j->is_object()) return Err::make(errInvalidControlHealth);
  auto it = j->find("release");
  if (it == j->end() || !(it->is_null() || it->is_object())) return Err::make(errInvalidControlHealth);
  return Err();
}

}  // namespace

OrderedJson eventJson(const controlTransportEvent& e) {
  OrderedJson j;
  j["route"] = e.route;
  j["phase"] = e.phase;
  j["result"] = e.result;
  j["elapsedMs"] = e.elapsedMs;
  j["unixMs"] = e.unixMs;
  j["observedNetworkEpoch"] = e.observedNetworkEpoch;
  return j;
}

// Defined only in this source file, so although the constructor is public for make_shared, other
// code has to go through New or withRoutes and their checks.
struct ControlFallback::Private {};

// clock_ is read from options_, not from the moved-from parameter, so options_ must stay declared
// before clock_ in the class.
ControlFallback::ControlFallback(ControlFallbackOptions options, const Private&)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock()) {}

ControlFallback::~ControlFallback() = default;

// Clones the base once without a proxy and once per proxy URL, then lets withRoutes validate the
// origin and build the object. The proxy count is checked first because route i uses proxies[i -
// 1] everywhere else.
Result<std::shared_ptr<ControlFallback>> ControlFallback::New(ControlFallbackOptions options,
                                                              std::shared_ptr<net::Transport> base) {
  if (!base) return Err::make("control fallback: no base transport");
  if (options.proxies.size() != kControlRoutes - 1) return Err::make("control fallback: three proxy URLs expected");
  auto trusted = options.trusted;
  // Taken from the base before the clones are configured, so that secureProxies can later hand the
  // credentials the plain dial.
  const net::DialFn dial = base->settings().dial;
  std::vector<std::shared_ptr<net::Transport>> transports;
  transports.push_back(base->clone([&](net::TransportSettings& s) {
    s.proxy.reset();
    if (trusted) trustedtime::ConfigureTransport(s, trusted);
  }));
  for (const auto& url : options.proxies) {
    transports.push_back(base->clone([&](net::TransportSettings& s) {
      s.proxy = net::ProxySettings{url, {}, {}};
      if (trusted) trustedtime::ConfigureTransport(s, trusted);
    }));
  }
  std::vector<std::shared_ptr<net::RoundTripper>> routes(transports.begin(), transports.end());
  auto fb = withRoutes(std::move(options), std::move(routes));
  if (!fb) return fb;
  // withRoutes fills in just the round tripper; the typed transport and its dial are added here
  // because secureProxies and withDial need something they can clone.
  for (int i = 0; i < kControlRoutes; ++i) {
    (*fb)->routes_[static_cast<std::size_t>(i)].transport = transports[static_cast<std::size_t>(i)];
    (*fb)->routes_[static_cast<std::size_t>(i)].dial = dial;
  }
  return fb;
}

Result<std::shared_ptr<ControlFallback>> ControlFallback::withRoutes(
    ControlFallbackOptions options, std::vector<std::shared_ptr<net::RoundTripper>> routes) {
  if (routes.size() != kControlRoutes || options.proxies.size() != kControlRoutes - 1) {
    return Err::make("control fallback: four routes expected");
  }
  auto u = net::parseUrl(options.origin);
  if (!u || u->scheme != "https" || originOf(*u) != options.origin) {
    return Err::make("control fallback: invalid control origin");
  }
  auto fb = std::make_shared<ControlFallback>(std::move(options), Private{});
  for (int i = 0; i < kControlRoutes; ++i) fb->routes_[static_cast<std::size_t>(i)].rt = routes[static_cast<std::size_t>(i)];
  return fb;
}

// Replaces each proxy route's transport with a clone that dials and logs in through the
// credentials; the direct route stays as it is. All routes are checked before the first is
// changed, so a refusal leaves none half converted. Requests already under way keep the transport
// they copied.
Err ControlFallback::secureProxies(std::shared_ptr<ControlProxyCredentials> credentials) {
  if (!credentials) return Err::make("control fallback: no proxy credentials");
  std::lock_guard lock(mu_);
  for (int i = 1; i < kControlRoutes; ++i) {
    Route& r = routes_[static_cast<std::size_t>(i)];
    if (!r.transport) return Err::make("control fallback: the proxy routes are not transports");
  }
  for (int i = 1; i < kControlRoutes; ++i) {
    Route& r = routes_[static_cast<std::size_t>(i)];
    const net::DialFn dial = r.dial;
    r.transport = r.transport->clone([&](net::TransportSettings& s) {
      s.tlsDial = credentials->tlsDial(dial);
      // The hooks hold the credentials and the dial by value, since the transport may call them
      // long after this method has returned.
      s.proxy->connectHeaders = [credentials, dial](const Context& ctx, std::string proxyUrl) {
        return credentials->headers(ctx, std::move(proxyUrl), dial);
      };
      s.proxy->onConnectAnswer = [credentials](const Context& ctx, net::ProxyConnectAnswer answer) {
        return refusedHook(credentials, ctx, std::move(answer));
      };
    });
    r.rt = r.transport;
  }
  credentials_ = std::move(credentials);
  return Err();
}

// A coroutine with by-value parameters, so the credentials and the answer live in its own frame;
// the lambda that calls it returns before the awaitable has run, and its own parameters are gone
// by then.
asio::awaitable<Err> ControlFallback::refusedHook(std::shared_ptr<ControlProxyCredentials> credentials,
                                                  const Context& ctx, net::ProxyConnectAnswer answer) {
  co_return co_await credentials->refused(ctx, answer);
}

// Returns a copy, whose shared pointers keep the transport alive while the caller does network I/O
// without the lock, even if secureProxies swaps the route meanwhile.
ControlFallback::Route ControlFallback::routeAt(int route) const {
  std::lock_guard lock(mu_);
  return routes_[static_cast<std::size_t>(route)];
}

void ControlFallback::closeIdleConnections() {
  std::array<Route, kControlRoutes> routes;
  {
    std::lock_guard lock(mu_);
    routes = routes_;
  }
  for (auto& r : routes) {
    if (r.rt) r.rt->closeIdleConnections();
  }
}

// Makes at most two attempts within one 20 s limit. For example, a GET that fails transiently on
// direct marks that route as failed, and the second attempt picks among the proxies; a POST
// failing the same way returns its error at once. Before anything has been sent, a network change
// allows a second attempt for any method.
asio::awaitable<Result<net::Response>> ControlFallback::roundTrip(const Context& ctx, net::Request request) {
  auto url = net::parseUrl(request.url);
  // Checked before a route is touched, because the routes were health-checked for this origin
  // alone.
  if (!url || url->scheme != "https" || originOf(*url) != options_.origin) co_return Err::make(errCrossOriginRequest);

  WithCancel req = withTimeout(ctx, clock_, kFallbackRequestLimit);
  int avoid = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    WithCancel att = withCancel(req.ctx);
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mu_);
      serial = ++serial_;
      // Registered before choose runs, so reset can also cut off an attempt that is still in its
      // health checks.
      active_[serial] = att.cancel;
    }
    // Has to run on every way out of an attempt, or active_ would keep a stale cancel function. It
    // ends the attempt's context too, so whatever depends on that context's state must be worked
    // out before the call.
    auto release = [this, &att, serial] {
      att.cancel();
      std::lock_guard lock(mu_);
      active_.erase(serial);
    };

    auto choice = co_await choose(att.ctx, avoid);
    if (!choice) {
      const Err e = choice.error();
      const bool retry = changedByNetwork(att.ctx) && !req.ctx.done() && !controlSecurityError(e);
      release();
      if (retry) {
        avoid = -1;
        continue;
      }
      req.cancel();
      co_return e;
    }
    // The network may change between the choice and the send. Nothing has gone out yet, so the
    // attempt is dropped and a route is chosen afresh, with none to avoid, unless the request
    // itself has ended.
    bool stale = false;
    {
      std::lock_guard lock(mu_);
      stale = epoch_ != choice->epoch || att.ctx.done();
    }
    if (stale) {
      release();
      if (req.ctx.done()) {
        Err e = req.ctx.err();
        req.cancel();
        co_return e;
      }
      avoid = -1;
      continue;
    }

    const int route = choice->route;
    const Route r = routeAt(route);
    const MonoTime start = clock_.now();
    // The request is copied rather than moved, because a second attempt may have to send it again.
    auto sent = co_await r.rt->roundTrip(att.ctx, request);
    // An answer that arrived whole is the server's answer, even when the network changed just
    // after: dropping it would send a POST (a lease reserved, renewed or ended) once more.
    if (sent) {
      record(route, "request", start, Err(), att.ctx);
      release();
      req.cancel();
      co_return sent;
    }
    Err e = sent.error();
    // A status line that arrived means a response arrived: its body's failure is the caller's to
    // judge (the request layer retries a GET once itself), never a reason to try another route.
    const net::BodyReadFailed* cut = as<net::BodyReadFailed>(e);
    // Worked out before e is replaced below, since cut was obtained from the old error.
    const bool answered = cut != nullptr || as<net::BodyTooLarge>(e) != nullptr;
    const bool changed = changedByNetwork(att.ctx) && !req.ctx.done();
    // The caller learns why its request broke off: the network moved under it, not a failure of
    // its own making. A status that had arrived stays readable.
    if (changed) {
      e = cut ? Err::withDetail(std::make_shared<net::BodyReadFailed>(cut->status), errControlNetworkChanged.text,
                                Err::make(errControlNetworkChanged))
              : Err::make(errControlNetworkChanged);
    }
    record(route, "request", start, e, att.ctx);
    const bool transient = transientProbeError(e);
    // Only a transient failure under a live attempt counts against the route; a cancelled or
    // timed-out attempt, or a network change, says nothing reliable about it.
    if (!changed && !att.ctx.done() && transient) failed(route, choice->epoch);
    const bool mayMove = !answered && idempotentWithoutBody(request) && !req.ctx.done() && !controlSecurityError(e) &&
                         (changed || transient);
    release();
    if (!mayMove) {
      req.cancel();
      co_return e;
    }
    // After a network change the old failure means nothing, so all routes are open again;
    // otherwise the next choice skips the route that just failed.
    avoid = changed ? -1 : route;
  }
  // Reached when the second attempt also ended in a way that would permit another, so a GET that
  // fails transiently twice reports this error instead of the last transport error.
  req.cancel();
  co_return Err::make(errBackendUnavailable);
}

// Returns the selected route with the epoch it belongs to, or probes the routes in order, direct
// first, until one is healthy. If none is, the result is the last probe's error.
asio::awaitable<Result<ControlFallback::Choice>> ControlFallback::choose(const Context& ctx, int avoid) {
  auto ex = co_await asio::this_coro::executor;
  Choice picked;
  bool startCheck = false;
  Context checkCtx;
  {
    std::lock_guard lock(mu_);
    picked = {selected_, epoch_};
    const MonoTime now = clock_.now();
    // A route the caller asks to avoid takes precedence; otherwise the shared one applies until it
    // expires. If direct fails at 100 s, other requests skip it until 130 s.
    if (avoid < 0 && avoidUntil_ && *avoidUntil_ > now) avoid = avoid_;
    if (selected_ >= 0 && selected_ != avoid) {
      if (selected_ > 0 && !checking_ && now >= next_) {
        // The check gets a fresh context, so it outlives the request that happened to trigger it;
        // reset can still end it through recoveryCancel_. The checking_ flag keeps a second one
        // from starting, and the request goes on over the proxy without waiting.
        WithCancel check = withCancel(Context());
        checking_ = true;
        recoveryCancel_ = check.cancel;
        checkCtx = check.ctx;
        startCheck = true;
      }
    } else {
      picked.route = -1;
    }
  }
  if (startCheck) spawn(ex, recoverDirect(shared_from_this(), checkCtx, picked.epoch));
  if (picked.route >= 0) co_return picked;

  Err last;
  for (int r = 0; r < kControlRoutes; ++r) {
    if (r == avoid) continue;
    if (ctx.done()) co_return ctx.err();
    Err e = co_await health(ctx, r);
    if (!e) {
      std::lock_guard lock(mu_);
      // The probe ran without the lock, so its result may describe the previous network. roundTrip
      // sees the cause of the cancellation and chooses again.
      if (epoch_ != picked.epoch) co_return Err::make(errCanceled);
      // Another request may have selected a route during the probe. That choice stands and is
      // returned below, so concurrent requests settle on one route: having probed proxy_1 here,
      // this call still returns direct if direct was selected first.
      if (selected_ < 0 || selected_ == avoid) {
        selected_ = r;
        ++switches_;
        lastEvent_ = r == 0 ? "direct_available" : "proxy_selected";
      }
      next_ = clock_.now() + kDirectRecheckFirst;
      delay_ = kDirectRecheckFirst;
      co_return Choice{selected_, picked.epoch};
    }
    last = e;
    // A trust failure ends the search, so a later route is not tried as a way past it.
    if (controlSecurityError(e) || ctx.done()) break;
  }
  co_return last;
}

// Checks one route with a small GET to the origin. A proxy route with credentials first prepares
// trusted time and logs in, and a failure there skips the GET. The "health" entry is timed from
// the top and so includes both steps, while "proxy_auth" covers the login alone.
asio::awaitable<Err> ControlFallback::health(const Context& ctx, int route) {
  const MonoTime start = clock_.now();
  const Route r = routeAt(route);
  std::shared_ptr<ControlProxyCredentials> credentials;
  {
    std::lock_guard lock(mu_);
    credentials = credentials_;
  }
  Err e;
  if (route > 0 && credentials) {
    if (options_.trusted) e = co_await options_.trusted->Prepare(ctx, options_.origin);
    const std::size_t index = static_cast<std::size_t>(route - 1);
    if (!e && index >= options_.proxies.size()) e = Err::make(errMissingControlProxy);
    if (!e) {
      const MonoTime loginStart = clock_.now();
      // The login has a limit of its own and does not use up the health limit below. Just its
      // error matters here; the headers for the actual CONNECT come from the hook set in
      // secureProxies.
      WithCancel login = withTimeout(ctx, clock_, kProxyLoginLimit);
      auto h = co_await credentials->headers(login.ctx, options_.proxies[index], r.dial);
      login.cancel();
      if (!h) e = h.error();
      record(route, "proxy_auth", loginStart, e, ctx);
    }
  }
  if (!e) {
    WithCancel limited = withTimeout(ctx, clock_, route == 0 ? options_.directHealthLimit : options_.proxyHealthLimit);
    net::Request req;
    req.method = "GET";
    req.url = options_.origin + kHealthPath;
    req.headers.add("Cache-Control", "no-cache, no-store");
    req.maxResponseBodyBytes = kMaxHealthBody;
    auto answer = co_await r.rt->roundTrip(limited.ctx, std::move(req));
    limited.cancel();
    e = judgeHealth(answer);
  }
  record(route, "health", start, e, ctx);
  co_return e;
}

void ControlFallback::failed(int route, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  // A late failure from an older network, or from a route no longer selected, must not undo a
  // newer choice.
  if (epoch_ != epoch || selected_ != route) return;
  selected_ = -1;
  lastEvent_ = "request_network_failed";
  avoid_ = route;
  avoidUntil_ = clock_.now() + kRouteAvoidFor;
}

// Runs in the background while the proxy stays in use, with self keeping the object alive.
// Failures double the wait before the next check: 30 s, then 60, 120, 240 and from there 300.
// Success moves later requests to direct.
asio::awaitable<void> ControlFallback::recoverDirect(std::shared_ptr<ControlFallback> self, Context ctx,
                                                     std::uint64_t epoch) {
  Err e = co_await self->health(ctx, 0);
  CancelFn cancel;
  {
    std::lock_guard lock(self->mu_);
    // reset has already cleared checking_ and taken the cancel function, and a newer check may own
    // both by now, so they must be left alone.
    if (self->epoch_ != epoch) co_return;
    cancel = std::move(self->recoveryCancel_);
    self->recoveryCancel_ = CancelFn();
    self->checking_ = false;
    if (e) {
      self->lastEvent_ = "direct_check_failed";
      self->delay_ = std::min<Duration>(self->delay_ * 2, kDirectRecheckMax);
      self->next_ = self->clock_.now() + self->delay_;
    } else {
      self->selected_ = 0;
      self->lastEvent_ = "direct_restored";
      ++self->switches_;
      self->delay_ = kDirectRecheckFirst;
    }
  }
  cancel();
}

// The state changes under the lock before anything is cancelled, so an attempt that wakes up
// already finds the new epoch and no selected route. The cancel functions are called after the
// lock is released, because the attempts they wake take it themselves. History and the switch
// count are kept.
void ControlFallback::reset() {
  std::map<std::uint64_t, CancelFn> taken;
  CancelFn recovery;
  {
    std::lock_guard lock(mu_);
    taken.swap(active_);
    ++epoch_;
    selected_ = -1;
    lastEvent_ = "network_changed";
    avoidUntil_.reset();
    checking_ = false;
    delay_ = kDirectRecheckFirst;
    recovery = std::move(recoveryCancel_);
    recoveryCancel_ = CancelFn();
  }
  const Err cause = Err::make(errControlNetworkChanged);
  recovery(cause);
  for (auto& [serial, cancel] : taken) cancel(cause);
  // Pooled connections were opened over the previous network and should not be picked up by the
  // next attempt.
  closeIdleConnections();
}

// Clones the direct route, which carries no proxy settings, and builds all four routes anew from
// it. The copy shares the credentials but starts with its own epoch, history and no selected
// route, so reset on one does not affect the other.
Result<std::shared_ptr<ControlFallback>> ControlFallback::withDial(net::DialFn dial) const {
  Route direct = routeAt(0);
  std::shared_ptr<ControlProxyCredentials> credentials;
  {
    std::lock_guard lock(mu_);
    credentials = credentials_;
  }
  if (!direct.transport) return Err::make("control fallback: the direct route is not a transport");
  auto base = direct.transport->clone([&](net::TransportSettings& s) { s.dial = dial; });
  auto fb = New(options_, std::move(base));
  if (!fb) return fb;
  if (credentials) {
    if (Err e = (*fb)->secureProxies(std::move(credentials))) return e;
  }
  return fb;
}

// The order of the tests decides the label: a trust failure is reported as such even if the
// network changed at the same time, and a network change wins over the plain cancellation it
// causes.
void ControlFallback::record(int route, const char* phase, MonoTime start, const Err& err, const Context& ctx) {
  const char* result = "ok";
  if (err) {
    if (controlSecurityError(err)) {
      result = "trust_or_protocol_rejected";
    } else if (is(err, errControlNetworkChanged) || changedByNetwork(ctx)) {
      result = "network_changed";
    } else if (is(err, errCanceled)) {
      result = "cancelled";
    } else if (net::isTimeout(err)) {
      result = "timeout";
    } else {
      result = "transport_or_response_failed";
    }
  }
  controlTransportEvent ev;
  ev.route = route;
  ev.phase = phase;
  ev.result = result;
  ev.elapsedMs = millis(clock_.now() - start);
  ev.unixMs = millis(clock_.wallNow().time_since_epoch());
  std::lock_guard lock(mu_);
  // This is the epoch at the time of recording, not at the start of the step; a step cut off by
  // the first reset therefore shows 1, not 0.
  ev.observedNetworkEpoch = epoch_;
  // Dropping the oldest entry first keeps the history at 16 entries.
  if (events_.size() >= kMaxTransportEvents) events_.pop_front();
  events_.push_back(std::move(ev));
}

std::string ControlFallback::selectedRouteName() const {
  std::lock_guard lock(mu_);
  return selected_ >= 0 ? routeName(selected_) : "";
}

OrderedJson ControlFallback::diagnostics() const {
  std::lock_guard lock(mu_);
  // A key-value table: keys in byte order. History entries are records in their own order.
  OrderedJson history = OrderedJson::array();
  for (const auto& e : events_) history.push_back(eventJson(e));
  OrderedJson j;
  j["history"] = std::move(history);
  j["lastEvent"] = lastEvent_;
  j["recoveringDirect"] = checking_;
  // The current back-off length, not the time left until the next check.
  j["retrySeconds"] = std::chrono::duration_cast<std::chrono::seconds>(delay_).count();
  j["route"] = routeName(selected_);
  j["switches"] = switches_;
  return j;
}

// Builds the credentials first, so a bad key or proxy setup fails before any transport is cloned.
// The origin, proxies and trusted clock serve both option sets: they are copied into the first and
// moved into the second, so the two blocks cannot trade places as written.
Result<std::shared_ptr<ControlFallback>> newControlTransport(ControlTransportSetup setup,
                                                             std::shared_ptr<net::Transport> base) {
  ProxyCredentialOptions po;
  po.origin = setup.origin;
  po.publicKeyDer = std::move(setup.publicKeyDer);
  po.sign = std::move(setup.sign);
  po.proxies = setup.proxies;
  po.caPem = std::move(setup.proxyCaPem);
  po.label = std::move(setup.proxyLoginLabel);
  po.clock = setup.clock;
  po.trusted = setup.trusted;
  auto credentials = ControlProxyCredentials::New(std::move(po));
  if (!credentials) return credentials.error();

  ControlFallbackOptions fo;
  fo.origin = std::move(setup.origin);
  fo.proxies = std::move(setup.proxies);
  fo.clock = setup.clock;
  fo.trusted = std::move(setup.trusted);
  fo.directHealthLimit = setup.directHealthLimit;
  fo.proxyHealthLimit = setup.proxyHealthLimit;
  auto fb = ControlFallback::New(std::move(fo), std::move(base));
  if (!fb) return fb;
  if (Err e = (*fb)->secureProxies(std::move(*credentials))) return e;
  return fb;
}

}  // namespace kv::desktop
