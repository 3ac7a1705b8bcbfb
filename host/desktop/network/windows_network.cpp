#include "host/desktop/network/windows_network.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/base/setup_steps.h"
#include "host/base/stage.h"
#include "host/desktop/network/bypass_routes.h"
#include "host/desktop/network/country_route_guard.h"
#include "host/desktop/network/journal.h"
#include "host/desktop/network/native_routes.h"
#include "host/desktop/network/route_batch.h"
#include "host/desktop/network/system_command.h"
#include "host/net/url.h"
#include "host/platform/adapter.h"
#include "host/platform/host_changes.h"
#include "host/platform/process.h"
#include "host/platform/route_changes.h"
#include "host/tun/device.h"
#include "host/tunnel/client/tun_device.h"

namespace asio = boost::asio;

namespace kv::desktop {

const ErrTag errNetworkClosed{"network closed"};
const ErrTag errUnexpectedQuicDestination{"unexpected QUIC destination"};
const ErrTag errInvalidQuicPort{"invalid QUIC port"};
const ErrTag errNoPhysicalQuicDestination{"no physical QUIC destination"};
const ErrTag errNoProtectedQuicInterface{"no protected QUIC interface"};

namespace {

Err failureOf(std::string_view code, std::string stage = {}, Err cause = {}) {
  Failure f;
  f.Code = std::string(code);
  f.Stage = std::move(stage);
  return makeFailure(std::move(f), std::move(cause));
}

// Whether the route refresh task may still change the machine; waited on by Close. Done when the
// task has ended, or once it is stopped while no refresh runs, or when the refresh that ran at the
// stop returns. So the close waits for a refresh in progress (whose changes it must not interleave
// with) and never for the task's executor to get round to resuming a task that only waits for
// events: on a starved or busy executor that could take longer than the close itself.
struct refreshGate {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false, running = false, done = false;
  // A refresh may begin: false once stopped.
  bool enter() {
    std::lock_guard lock(mu);
    if (stopped || done) return false;
    running = true;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    running = false;
    if (stopped) finishLocked();
  }
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (!running) finishLocked();
  }
  // The task ended.
  void set() {
    std::lock_guard lock(mu);
    finishLocked();
  }
  void wait(std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bound, [this] { return done; });
  }

 private:
  void finishLocked() {
    done = true;
    cv.notify_all();
  }
};

class windowsNetwork final : public NetworkSession,
                             public routeFailureSource,
                             public modernNetwork,
                             public bootstrapDeadlineSource,
                             public cleanupProgressSource,
                             public routeOverrideSource,
                             public std::enable_shared_from_this<windowsNetwork> {
 public:
  windowsNetwork(std::shared_ptr<UserStore> store, const NetworkOptions& options)
      : store(std::move(store)), options_(options) {}

  ~windowsNetwork() override {
    if (watchdogReaper.joinable()) watchdogReaper.detach();
  }

  // The record (fields of one attempt).
  std::function<void(const startup::ClientStartupEvent&)> startupObserver;
  MonoTime startupBegan{};
  std::shared_mutex transportMu;
  std::atomic<bool> transportClosed{false};
  std::shared_ptr<Channel<bool>> routeEvents = std::make_shared<Channel<bool>>(1);
  std::string quicHost;
  Addresses quicIPs;
  std::shared_ptr<Channel<bool>> pathEvents = std::make_shared<Channel<bool>>(1);
  std::string pathSignature;
  std::uint64_t udpCursor = 0;
  MonoTime bootstrapDeadline{};
  std::function<void()> stopRouteUpdates;
  std::shared_ptr<refreshGate> routeUpdatesDone;
  std::shared_ptr<Channel<Err>> routeFailures = std::make_shared<Channel<Err>>(1);
  PhysicalMap physical;
  std::mutex mu;
  std::shared_ptr<UserStore> store;
  std::uint32_t index = 0;
  IpAddr ip;
  std::optional<connectionlease::Configuration> connection;
  routeJournal journal;
  std::vector<Route> split;
  BypassSettings bypassSettings;
  bool committed = false, closed = false, closing = false;
  std::shared_ptr<platform::ChildProcess> watchdog;
  std::thread watchdogReaper;
  std::string gatewayHost, gatewayPort;
  std::string controlHost, controlPort;
  Addresses gatewayIPs, controlIPs;
  Addresses proxyIPs;
  std::unique_ptr<platform::HostChanges> changes;
  std::function<void()> cleanupStep;  // under mu: Close's recovery reports its steps to it
  std::mutex overriddenMu;  // taken alone, never with another lock
  std::vector<OverriddenRoute> overridden;

  Clock& clock() const { return options_.clock ? *options_.clock : systemClock(); }
  platform::RouteTable& table() const { return options_.table ? *options_.table : platform::systemRouteTable(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(journal.PID); }

  // ---- NetworkSession ----

  Err Close() override {
    transportClosed = true;
    std::function<void()> stop;
    std::shared_ptr<refreshGate> done;
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      closing = true;
      stop = stopRouteUpdates;
      done = routeUpdatesDone;
    }
    if (stop) stop();
    // Only a refresh in progress is waited for (refreshGate). It takes `mu`, so `mu` is not held
    // here; the refresh's own limit bounds the wait.
    if (done) done->wait(kRefreshLimit + std::chrono::seconds(5));
    std::lock_guard lock(mu);
    if (closed) return {};
    auto limit = withTimeout(Context(), clock(), kCloseRecoveryLimit);
    Err e = recoverNetwork(*store, limit.ctx, pid(), table(), cleanupStep);
    limit.cancel();
    if (e) return e;
    closed = true;
    if (watchdog) (void)platform::terminateChild(*watchdog);
    return {};
  }

  asio::awaitable<Err> Commit(const Context& ctx) override {
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto work = [self = shared_from_this(), ctx] { return self->commit(ctx); };
    co_return co_await runBlocking(std::move(work));
  }

  asio::awaitable<StreamResult> GatewayDial(const Context& ctx, std::string network, std::string address) override {
    const PhysicalMap pins = physicalSnapshot();
    co_return co_await dialPinned(ctx, clock(), network, address, gatewayHost, pins, gatewayPort, gatewayIPs);
  }

  asio::awaitable<StreamResult> ControlDial(const Context& ctx, std::string network, std::string address) override {
    auto target = backendDialTarget(network, address, controlHost, controlPort, controlIPs, proxyIPs);
    if (!target) co_return target.error();
    const PhysicalMap pins = physicalSnapshot();
    co_return co_await dialPinned(ctx, clock(), network, address, target->host, pins, target->port, target->addresses);
  }

  // ---- capabilities ----

  std::shared_ptr<Channel<Err>> RouteFailures() override { return routeFailures; }
  std::shared_ptr<Channel<bool>> NetworkChanges() override { return pathEvents; }
  void NotifyPathChange() override {
    if (!transportClosed) routeEvents->trySend(true);
  }
  MonoTime OuterBootstrapDeadline() override { return bootstrapDeadline; }
  void OnCleanupStep(std::function<void()> step) override {
    std::lock_guard lock(mu);
    cleanupStep = std::move(step);
  }

  asio::awaitable<Result<QuicSocket>> QUICSocket(const Context&, std::string address) override {
    auto hp = splitHostPort(address);
    if (!hp || hp->first != quicHost) co_return Err::make(errUnexpectedQuicDestination);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    if (ec != std::errc() || end != hp->second.data() + hp->second.size() || port < 1 || port > 65535) {
      co_return Err::make(errInvalidQuicPort);
    }
    IpAddr chosen;
    std::uint32_t via = 0;
    {
      std::unique_lock lock(transportMu);
      if (transportClosed) co_return Err::make(errClosedPipe);
      if (quicIPs.empty()) co_return Err::make(errNoPhysicalQuicDestination);
      chosen = quicIPs[udpCursor % quicIPs.size()];
      ++udpCursor;
      if (auto it = physical.find(chosen); it != physical.end()) via = it->second;
    }
    if (!chosen.is4() || via == 0) co_return Err::make(errNoProtectedQuicInterface);
    auto socket = platform::pinnedUdpSocket(via);
    if (!socket) co_return socket.error();
    co_return QuicSocket{std::move(*socket), chosen, static_cast<std::uint16_t>(port)};
  }

  // ---- the rest of the record's operations ----

  PhysicalMap physicalSnapshot() {
    std::shared_lock lock(transportMu);
    return physical;
  }

  Err traceStartupOperation(const Context& ctx, std::string_view operation, const std::function<Err()>& step) {
    const MonoTime began = clock().now();
    if (startupObserver) {
      auto row = startup::StartupEvent(ctx, "network_command", "begin", startupBegan, began, Err(), clock());
      row.Operation = std::string(operation);
      startupObserver(row);
    }
    Err e = step();
    if (startupObserver) {
      auto row = startup::StartupEvent(ctx, "network_command", e ? "failed" : "end", startupBegan, began, e, clock());
      row.Operation = std::string(operation);
      startupObserver(row);
    }
    return e;
  }

  std::optional<connectionlease::Network> leaseNetwork() const {
    if (!connection) return std::nullopt;
    return connection->Network;
  }

  Result<std::vector<Route>> connectionSplit(std::span<const Route> live) {
    return splitRoutes(live, index, leaseNetwork());
  }

  Err persistRoutes(std::span<const Route> routes) {
    routeJournal next = journal;
    next.Routes.assign(routes.begin(), routes.end());
    if (Err e = saveJournal(*store, next.Version, next.PID, next.Routes)) return e;
    journal = std::move(next);
    return {};
  }

  Err routeCommandOn(const Context& ctx, std::string_view action, const Route& r) {
    return routeCommand(ctx, action, r, table());
  }

  // The live rows that are not this session's own: what the table would be without them.
  std::vector<Route> foreignRows(std::span<const Route> live) const {
    std::set<routeIdentity> owned;
    for (const auto& r : journal.Routes) owned.insert(routeIdentity::of(r));
    std::vector<Route> out;
    for (const auto& r : live) {
      if (!owned.contains(routeIdentity::of(r))) out.push_back(r);
    }
    return out;
  }

  platform::AdapterSettings adapterSettings() const {
    platform::AdapterSettings s;
    s.index = index;
    s.ipv4 = ip;
    if (connection) {
      const auto& n = connection->Network;
      s.lease = platform::AdapterLease{static_cast<int>(n.IPv4Prefix), n.IPv6, static_cast<int>(n.IPv6Prefix), n.DNS};
    }
    return s;
  }

  Err commit(const Context& ctx) {
    std::lock_guard lock(mu);
    if (closed || closing) return Err::make(errNetworkClosed);
    if (committed) return {};
    if (!ip.is4()) return Err::make("the tunnel's expected address is not IPv4");
    platform::AdapterEnvironment env;
    env.run = [&clock = clock()](const Context& c, const std::string& program, const std::vector<std::string>& args) {
      auto r = runWindows(c, clock, program, args);
      return r ? Err() : r.error();
    };
    env.changes = changes.get();
    env.resolvedBus = options_.resolvedBus;
    for (const auto& step : platform::adapterSteps(adapterSettings(), env)) {
      if (Err e = traceStartupOperation(ctx, step.operation, [&] { return step.apply(ctx); })) return e;
    }
    std::vector<Route> live, foreign, planned, bypass;
    RouteAnswers answers;
    if (Err e = traceStartupOperation(ctx, "route_snapshot", [&] {
          auto r = nativeRouteSnapshot(ctx, table());
          if (!r) return r.error();
          live = std::move(*r);
          // Planned against the rows that are not already ours: after a commit that failed part-way
          // its own routes are live, and would otherwise read as another VPN's.
          foreign = foreignRows(live);
          return Err();
        })) {
      return e;
    }
    if (Err e = traceStartupOperation(ctx, "route_conflicts", [&] {
          auto r = connectionSplit(foreign);
          if (!r) return r.error();
          planned = std::move(*r);
          return Err();
        })) {
      return e;
    }
    if (Err e = traceStartupOperation(ctx, "bypass_routes", [&] {
          auto r = bypassRoutes(foreign, index, bypassSettings, options_.countryList);
          if (!r) return r.error();
          bypass = std::move(*r);
          // What the network has when the tunnel comes up is answered before it carries anything.
          auto a = answersTo(foreign);
          if (!a) return a.error();
          answers = std::move(*a);
          return Err();
        })) {
      return e;
    }
    split = bypass;
    split.insert(split.end(), answers.routes.begin(), answers.routes.end());
    split.insert(split.end(), planned.begin(), planned.end());
    if (Err e = traceStartupOperation(ctx, "route_batch", [&] {
          // The rules first: the split routes then win over any other program's rule as well.
          if (Err r = changes ? changes->putRulesAhead() : Err()) return r;
          const std::vector<Route> old = journal.Routes;
          return applyRouteBatch(
              ctx, old, split, [this](std::span<const Route> r) { return persistRoutes(r); }, live,
              [this](const Context& c, std::string_view a, const Route& r) { return routeCommandOn(c, a, r); });
        })) {
      return e;
    }
    noteOverridden(answers.answered);
    if (Err e = traceStartupOperation(ctx, "bypass_observer", [&] { return startBypassObserver(); })) return e;
    committed = true;
    return {};
  }

  void offerRouteFailure() {
    Failure f;
    f.Code = code::kNetworkConfigurationFailed;
    routeFailures->trySend(makeFailure(std::move(f)));
  }

  // Called with `mu` held (from commit).
  Err startBypassObserver() {
    if (!options_.executor) return Err::make(platform::errRouteNotificationsUnavailable);
    auto events = routeEvents;
    auto stopNotices = platform::observeRouteChanges([events] { events->trySend(true); });
    if (!stopNotices) return stopNotices.error();
    auto life = withCancel(Context());
    auto done = std::make_shared<refreshGate>();
    stopRouteUpdates = [cancel = life.cancel, stop = *stopNotices, done] {
      cancel();
      done->stop();
      stop();
    };
    routeUpdatesDone = done;
    std::weak_ptr<windowsNetwork> weak = weak_from_this();
    std::function<asio::awaitable<Err>(const Context&)> refresh = [weak, done](const Context& c) {
      return refreshOn(weak, done, c);
    };
    std::function<void(const Err&)> fail = [weak](const Err&) {
      if (auto self = weak.lock()) self->offerRouteFailure();
    };
    spawn(options_.executor, refreshTask(life.ctx, events, std::move(refresh), std::move(fail), done));
    events->trySend(true);
    return {};
  }

  static asio::awaitable<Err> refreshOn(std::weak_ptr<windowsNetwork> weak, std::shared_ptr<refreshGate> gate,
                                        Context ctx) {
    auto self = weak.lock();
    if (!self) co_return Err::make(errCanceled);
    auto work = [self, gate, ctx] {
      if (!gate->enter()) return Err::make(errCanceled);
      Err e = self->refreshBypass(ctx);
      gate->leave();
      return e;
    };
    co_return co_await runBlocking(std::move(work));
  }

  static asio::awaitable<void> refreshTask(Context ctx, std::shared_ptr<Channel<bool>> events,
                                           std::function<asio::awaitable<Err>(const Context&)> refresh,
                                           std::function<void(const Err&)> fail, std::shared_ptr<refreshGate> ended) {
    co_await runBypassRefresh(ctx, events, std::move(refresh), std::move(fail));
    ended->set();
  }

  // The answers to the physical rows that would take traffic past the split routes.
  Result<RouteAnswers> answersTo(std::span<const Route> foreign) const {
    auto destinations = effective(bypassSettings, options_.countryList);
    if (!destinations) return destinations.error();
    return overrideRoutes(foreign, index, *destinations,
                          platform::kAheadRowsConsultedFirst ? AnswerTable::ahead : AnswerTable::shared);
  }

  // The other programs' rows that the planted overrides answer, for the diagnostics.
  void noteOverridden(std::span<const Route> rows) {
    std::vector<OverriddenRoute> answered;
    for (const auto& r : rows) answered.push_back({r.Prefix, r.NextHop, r.Index});
    std::lock_guard lock(overriddenMu);
    overridden = std::move(answered);
  }

  std::vector<OverriddenRoute> OverriddenRoutes() override {
    std::lock_guard lock(overriddenMu);
    return overridden;
  }

  // The route that carries each endpoint among `rows`, and the interface index to pin it to.
  void pinEndpoints(std::span<const Route> rows, PhysicalMap& indexes, std::map<IpAddr, Route>& routes,
                    std::span<const IpAddr> endpoints) {
    for (const auto& a : endpoints) {
      auto best = bestPhysicalRoute(rows, a, index);
      indexes[a] = best ? best->Index : 0;
      routes[a] = best ? *best : Route{};
    }
  }

  Err loosenReversePaths(const PhysicalMap& indexes) {
    std::set<std::uint32_t> seen;
    for (const auto& [a, via] : indexes) {
      if (via == 0 || !seen.insert(via).second) continue;
      if (Err e = changes->loosenReversePath(via)) return e;
    }
    return {};
  }

  Err refreshBypass(const Context& outer) {
    auto limit = withTimeout(outer, clock(), kRefreshLimit);
    const Context& ctx = limit.ctx;
    std::lock_guard lock(mu);
    if (closed || closing || ctx.done()) return Err::make(errCanceled);
    auto live = nativeRouteSnapshot(ctx, table());
    if (!live) return live.error();
    const std::vector<Route> foreign = foreignRows(*live);
    if (auto conflict = connectionSplit(foreign); !conflict) return conflict.error();
    PhysicalMap indexes;
    std::map<IpAddr, Route> routes;
    std::vector<IpAddr> endpoints;
    for (const auto& [a, via] : physicalSnapshot()) endpoints.push_back(a);
    pinEndpoints(foreign, indexes, routes, endpoints);
    auto bypass = bypassRoutes(foreign, index, bypassSettings, options_.countryList);
    if (!bypass) return bypass.error();
    if (Err e = changes ? changes->checkRulesAhead() : Err()) return e;
    auto answers = answersTo(foreign);
    if (!answers) return answers.error();
    std::vector<Route> desired = std::move(*bypass);
    desired.insert(desired.end(), answers->routes.begin(), answers->routes.end());
    for (const auto& r : journal.Routes) {
      if (r.Kind != "bypass" && r.Kind != kOverrideKind) desired.push_back(r);
    }
    const std::vector<Route> old = journal.Routes;
    if (Err e = applyRouteBatch(
            ctx, old, desired, [this](std::span<const Route> r) { return persistRoutes(r); }, *live,
            [this](const Context& c, std::string_view a, const Route& r) { return routeCommandOn(c, a, r); })) {
      return e;
    }
    if (Err e = loosenReversePaths(indexes)) return e;
    noteOverridden(answers->answered);
    std::map<IpAddr, Route> signed_;
    for (const auto& [a, r] : routes) {
      if (indexes[a] != 0) signed_[a] = r;
    }
    const std::string signature = windowsPhysicalSignature(signed_);
    const bool changed = !pathSignature.empty() && pathSignature != signature;
    {
      std::unique_lock w(transportMu);
      physical = std::move(indexes);
    }
    pathSignature = signature;
    if (changed) pathEvents->trySend(true);
    return {};
  }

 private:
  NetworkOptions options_;
};

// The factory's steps and what they build, filled as they come: a step's undo finds what the steps
// before it made.
struct networkOpening {
  std::shared_ptr<UserStore> store;
  NetworkOptions options;
  Context ctx;
  tunnel::ClientConfig config;
  Clock& clock;
  platform::RouteTable& table;
  const std::uint32_t pid = platform::currentProcessId();
  std::shared_ptr<windowsNetwork> net;
  std::vector<Route> live;
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<tunnel::Device> opened;  // the device the tunnel gets

  networkOpening(std::shared_ptr<UserStore> s, NetworkOptions o, Context c, tunnel::ClientConfig cfg)
      : store(std::move(s)),
        options(std::move(o)),
        ctx(std::move(c)),
        config(std::move(cfg)),
        clock(options.clock ? *options.clock : systemClock()),
        table(options.table ? *options.table : platform::systemRouteTable()) {}

  Err checkElevation() { return table.elevated() ? Err() : failureOf(code::kAdministratorRequired); }

  // Whatever an earlier run left.
  asio::awaitable<Err> recoverEarlierRun() {
    co_return co_await runBlocking([this] { return recoverNetwork(*store, ctx, 0, table); });
  }

  Err fillRecord() {
    net = std::make_shared<windowsNetwork>(store, options);
    net->startupObserver = config.OnStartupEvent;
    net->startupBegan = clock.now();
    net->connection = config.ConnectionLease;
    net->ip = config.ExpectedIP;
    auto gatewayUrl = net::parseUrl(config.URL);
    if (!gatewayUrl) return failureOf(code::kNetworkConfigurationFailed, "invalid gateway URL", gatewayUrl.error());
    net->gatewayHost = gatewayUrl->host;
    net->gatewayPort = gatewayUrl->explicitPort ? std::to_string(gatewayUrl->port) : "443";
    auto controlUrl = net::parseUrl(options.controlOrigin);
    net->controlHost = controlUrl ? controlUrl->host : std::string();
    net->controlPort = std::string(kControlPort);
    net->journal = routeJournal{1, static_cast<std::int64_t>(pid), {}};
    net->quicHost = config.QUICHost.empty() ? net->gatewayHost : config.QUICHost;
    net->proxyIPs = controlProxyIPs(options.controlProxies);
    net->changes = std::make_unique<platform::HostChanges>(store->directory(), pid);
    return {};
  }

  // Under its own 6 s.
  asio::awaitable<Err> resolveEndpoints() {
    net->bootstrapDeadline = clock.now() + kBootstrapBudget;
    auto budget = withDeadline(ctx, clock, net->bootstrapDeadline);
    HostResolver resolver = [resolve = options.resolve, gatewayHost = net->gatewayHost](
                                const Context& c, std::string host) -> asio::awaitable<Result<Addresses>> {
      if (host == gatewayHost) co_return co_await resolveGatewayV4(c, resolve, std::move(host));
      co_return co_await resolveV4(c, resolve, std::move(host));
    };
    auto resolved = co_await resolveBootstrapWithQUIC(budget.ctx, clock, net->gatewayHost, net->controlHost,
                                                      net->quicHost, resolver);
    budget.cancel();
    if (!resolved) {
      if (ctx.done()) co_return ctx.err();
      Failure f;
      f.Code = code::kRequestFailed;
      f.Stage = stageName(Stage::BootstrapDns);
      if (options.probeCategory) f.probeCategory = options.probeCategory(resolved.error());
      co_return makeFailure(std::move(f), resolved.error());
    }
    net->gatewayIPs = resolved->gateway;
    net->controlIPs = resolved->control;
    net->quicIPs = resolved->quic;
    co_return Err();
  }

  // The user's bypass choice, checked against the lease's own addresses.
  Err loadBypass() {
    BypassRead loaded = store->LoadBypass();
    if (loaded.error) return loaded.error;
    net->bypassSettings = loaded.settings;
    if (!net->connection) return {};
    std::vector<IpAddr> protect;
    const auto& n = net->connection->Network;
    for (const auto& text : std::vector<std::string>{n.IPv4, n.IPv6}) {
      if (auto a = IpAddr::parse(text)) protect.push_back(*a);
    }
    for (const auto& text : n.DNS) {
      if (auto a = IpAddr::parse(text)) protect.push_back(*a);
    }
    auto valid = net->bypassSettings.Validate(protect);
    if (!valid) return valid.error();
    net->bypassSettings = std::move(*valid);
    return {};
  }

  asio::awaitable<Err> snapshotRoutes() {
    auto rows = co_await runBlocking([this] { return nativeRouteSnapshot(ctx, table); });
    if (!rows) co_return failureOf(code::kNetworkConfigurationFailed, {}, rows.error());
    live = std::move(*rows);
    co_return Err();
  }

  Err openAdapter() {
    auto opened = tun::Open(tun::adapterName(pid));
    if (!opened) return failureOf(code::kNetworkConfigurationFailed, {}, opened.error());
    device = std::move(*opened);
    return {};
  }

  Err readAdapterIndex() {
    auto index = device->InterfaceIndex();
    if (!index) return failureOf(code::kNetworkConfigurationFailed, {}, index.error());
    net->index = *index;
    return {};
  }

  // Every failure from the adapter on closes the session, then the adapter. The country guard,
  // once it holds the adapter, closes it as it goes.
  void closeAdapter() {
    (void)net->Close();
    if (device) device->Close();
  }

  // The physical interface of every endpoint and the path signature: the gateway's, the control
  // server's and the proxies' addresses must have one; a QUIC address without one stays unpinned.
  Err pinEndpoints() {
    std::vector<IpAddr> endpoints;
    for (const auto* list : {&net->gatewayIPs, &net->controlIPs, &net->proxyIPs}) {
      for (const auto& a : *list) {
        auto best = bestPhysicalRoute(live, a, net->index);
        if (!best) return failureOf(code::kNetworkConfigurationFailed, best.error().message(), best.error());
        endpoints.push_back(a);
      }
    }
    endpoints.insert(endpoints.end(), net->quicIPs.begin(), net->quicIPs.end());
    PhysicalMap indexes;
    std::map<IpAddr, Route> routes;
    net->pinEndpoints(live, indexes, routes, endpoints);
    std::map<IpAddr, Route> endpointRoutes;
    for (const auto& [a, via] : indexes) {
      if (via == 0) continue;
      net->physical[a] = via;
      endpointRoutes[a] = routes[a];
    }
    net->pathSignature = windowsPhysicalSignature(endpointRoutes);
    return {};
  }

  // The plan, as a check before anything is configured.
  Err checkPlan() {
    auto planned = net->connectionSplit(live);
    if (!planned) return failureOf(code::kNetworkConfigurationFailed, {}, planned.error());
    auto bypass = bypassRoutes(live, net->index, net->bypassSettings, options.countryList);
    if (!bypass) return bypass.error();
    net->split = std::move(*bypass);
    net->split.insert(net->split.end(), planned->begin(), planned->end());
    return {};
  }

  // From here on this process may own routes.
  Err writeJournal() {
    if (Err e = saveJournal(*store, 1, pid, {})) return failureOf(code::kNetworkRecoveryRequired, {}, e);
    return {};
  }

  // Replies to the pinned sockets come in on the physical interface while the split routes point
  // into the adapter: a strict reverse-path filter would drop them.
  Err loosenReversePaths() {
    if (Err e = net->loosenReversePaths(net->physical)) return failureOf(code::kNetworkConfigurationFailed, {}, e);
    return {};
  }

  Err startWatchdog() {
    std::string program = options.watchdogProgram;
    if (program.empty()) {
      auto self = platform::currentExecutable();
      if (!self) return self.error();
      program = *self;
    }
    auto child = platform::startChild(program, {"--watchdog", std::to_string(pid)});
    if (!child) return failureOf(code::kNetworkRecoveryRequired, {}, child.error());
    net->watchdog = std::make_shared<platform::ChildProcess>(std::move(*child));
    // Waits for the child's exit only to release what the system keeps of it.
    net->watchdogReaper = std::thread([child = net->watchdog] { platform::reapChild(*child); });
    return {};
  }

  Err guardCountryRoutes() {
    std::weak_ptr<windowsNetwork> weak = net;
    auto failed = [weak](const Err&) {
      if (auto self = weak.lock()) self->offerRouteFailure();
    };
    IpAddr guardV6;
    if (net->connection) {
      auto v6 = IpAddr::parse(net->connection->Network.IPv6);
      guardV6 = v6 ? *v6 : IpAddr::v6({});
    }
    std::unique_ptr<tunnel::Device> adapter = std::make_unique<tunnel::tunDevice>(std::move(device));
    auto wrapped = wrapCountryRouteDevice(std::move(adapter), net->ip, failed, guardV6, net->bypassSettings.Enabled,
                                          net->bypassSettings.Rules, net->bypassSettings.ChinaMainland, clock,
                                          options.countryList);
    if (!wrapped) return wrapped.error();
    opened = std::move(*wrapped);
    return {};
  }
};

asio::awaitable<Result<NetworkOpened>> openWindowsNetwork(std::shared_ptr<UserStore> store, NetworkOptions options,
                                                          Context ctx, tunnel::ClientConfig config) {
  networkOpening o(std::move(store), std::move(options), std::move(ctx), std::move(config));
  auto call = [&o](auto step) { return SetupSteps::call(o, step); };
  SetupSteps steps;
  // Named, not a braced list in the co_await expression, which g++ 12 cannot place in the frame.
  std::vector<SetupSteps::Step> factorySteps{
      {.name = "elevation", .run = call(&networkOpening::checkElevation)},
      {.name = "earlier_run_recovery", .run = call(&networkOpening::recoverEarlierRun)},
      {.name = "record", .run = call(&networkOpening::fillRecord)},
      {.name = "bootstrap_resolution", .run = call(&networkOpening::resolveEndpoints)},
      {.name = "bypass_settings", .run = call(&networkOpening::loadBypass)},
      {.name = "route_snapshot", .run = call(&networkOpening::snapshotRoutes)},
      {.name = "adapter", .run = call(&networkOpening::openAdapter),
       .undo = SetupSteps::undo(o, &networkOpening::closeAdapter)},
      {.name = "adapter_index", .run = call(&networkOpening::readAdapterIndex)},
      {.name = "endpoint_pinning", .run = call(&networkOpening::pinEndpoints)},
      {.name = "route_plan", .run = call(&networkOpening::checkPlan)},
      {.name = "journal", .run = call(&networkOpening::writeJournal)},
      {.name = "reverse_paths", .run = call(&networkOpening::loosenReversePaths)},
      {.name = "watchdog", .run = call(&networkOpening::startWatchdog)},
      {.name = "country_guard", .run = call(&networkOpening::guardCountryRoutes)},
  };
  if (Err e = co_await steps.run(std::move(factorySteps))) {
    co_await steps.close();
    co_return e;
  }
  // The session and the device are the attempt's now.
  steps.release();
  co_return NetworkOpened{std::move(o.opened), o.net};
}

}  // namespace

NetworkFactory NewWindowsNetworkFactory(std::shared_ptr<UserStore> store, NetworkOptions options) {
  return [store, options](const Context& ctx, tunnel::ClientConfig config) -> asio::awaitable<Result<NetworkOpened>> {
    co_return co_await openWindowsNetwork(store, options, ctx, std::move(config));
  };
}

}  // namespace kv::desktop
