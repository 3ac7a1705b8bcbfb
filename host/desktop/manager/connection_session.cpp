// One attempt of a connection: the preparation stages under their 30 s limit, the network
// session, the tunnel with its callbacks, and the clean-up in its fixed order.

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/base/setup_steps.h"
#include "host/desktop/control/failure_class.h"
#include "host/desktop/manager/connection_manager.h"
#include "host/desktop/manager/connection_state.h"
#include "host/desktop/manager/session_device.h"
#include "host/desktop/manager/startup_retry.h"
#include "host/tunnel/client/renewal.h"

namespace kv::desktop {

namespace asio = boost::asio;

namespace {

// Past this count OnSessionEvent drops the oldest report.
constexpr std::size_t kKeptSessionEvents = kMaxSessionEvents;
// onError compares the last stage with this name and gives up instead of retrying when the commit
// was what failed.
constexpr std::string_view kCommitPhase = stageName(Stage::NetworkCommit);

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The origin as the client compares it: a trailing "/" does not make another server.
std::string bareOrigin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

// Closes the running stage and opens the reported one. If a stage began 100 ms into the attempt
// and the next is reported at 350 ms, the first gets 250 and the elapsed time reads 350. The
// attempt's own timings are updated even for a stale attempt; the manager's fields are not.
void ConnectionManager::reportStage(connection& conn, attempt& a, Stage reported) {
  const std::string_view stage = stageName(reported);
  const MonoTime now = clock().now();
  a.timings[a.stage] = millis(now - a.stageStart);
  a.stage = std::string(stage);
  a.stageStart = now;
  std::lock_guard lock(mu_);
  if (!currentLocked(conn) || a.ctx.ctx.done()) return;
  // When the budget is spent, the stage shown stays the one that used it up.
  if (startupSpentLocked(conn, stage)) return;
  lastStage_ = std::string(stage);
  progress_ = {std::string(stage), millis(now - a.start), a.timings};
}

// One attempt as its steps see it: what the preparation builds (the configuration, the network
// session, the session device) and the attempt's error, which the tunnel's end and the device's
// close may set.
struct ConnectionManager::attemptRun {
  std::shared_ptr<ConnectionManager> self;
  // Refers to `*self`, so it must stay declared after `self`, because members are initialised in
  // the order of declaration.
  ConnectionManager& m;
  std::shared_ptr<connection> conn;
  std::shared_ptr<attempt> a = std::make_shared<attempt>();
  // Derived from the attempt's context. The tunnel runs under the attempt's context instead, so
  // this limit running out later does not touch it.
  WithCancel prep;  // the preparation's 30 s
  bool reauthorizing = false;
  tunnel::ClientConfig config;  // the tunnel's once it runs
  Lease lease;
  // Set when the renewal task has returned; stopLeaseRenewal waits for it.
  std::shared_ptr<Event> renewalDone;
  std::optional<NetworkOpened> opened;
  std::shared_ptr<NetworkSession> session;
  std::shared_ptr<sessionDevice> device;
  std::function<void()> undoControl;
  bool followsPaths = false;  // the client's network wake points at the session
  Err err;

  attemptRun(std::shared_ptr<ConnectionManager> manager, std::shared_ptr<connection> c)
      : self(std::move(manager)), m(*self), conn(std::move(c)) {
    // A child of the connection's context: stopping the connection stops the attempt, while ending
    // the attempt leaves the connection free to run another.
    a->ctx = withCancel(conn->ctx.ctx);
    a->start = a->stageStart = m.clock().now();
    prep = withTimeout(a->ctx.ctx, m.clock(), kPreparationLimit);
    // connectionTask writes the flag under `mu_`; the copy stays fixed for the whole attempt.
    std::lock_guard lock(m.mu_);
    reauthorizing = conn->reauthorizing;
  }

  // Part of a re-authorized attempt only, and placed before the configuration request so that the
  // request is made with the new login.
  asio::awaitable<Err> reauthenticate() { co_return co_await m.client_->reauthenticate(prep.ctx); }

  asio::awaitable<Err> prepareTrustedTime() {
    // For any other control server the step succeeds without doing anything.
    if (bareOrigin(m.client_->origin()) != bareOrigin(m.builtinOrigin_)) co_return Err();
    Err e = co_await m.client_->prepareStartup(prep.ctx);
    co_return e ? controlRequestFailure(e) : Err();
  }

  // Fetches the configuration that the later steps fill in and runTunnel finally moves away.
  asio::awaitable<Err> makeTunnelConfig() {
    auto made = co_await m.client_->tunnelConfig(prep.ctx);
    if (!made) co_return made.error();
    config = std::move(*made);
    config.clock = &m.clock();
    // A copy of its own, because endLease needs the lease after the configuration has gone to the
    // tunnel.
    lease = config.ConnectionLease;
    std::weak_ptr<ConnectionManager> weakSelf = self;
    // Captures just the number, the end flag and the cancel function, and the manager weakly, so
    // the callback keeps neither the attempt nor the manager alive. The cancel is the
    // connection's, so an overrun clean-up leaves no room for a second attempt.
    config.OnCleanupTimeout = [weakSelf, number = conn->number, ended = a->ended,
                               cancel = conn->ctx.cancel](std::string_view phase) {
      if (auto s = weakSelf.lock()) s->noteCleanupTimeout(number, ended, phase, cancel);
    };
    co_return Err();
  }

  // A re-authorized attempt needs a lease of its own: the expired one's evidence is spent.
  Err checkNewLease() {
    std::lock_guard lock(m.mu_);
    // Must run before startLeaseRenewal, which overwrites `previousAttemptId` with this attempt's
    // own. A missing lease fails as a repeated one does.
    if (!config.ConnectionLease || config.ConnectionLease->Attempt == conn->previousAttemptId) {
      return Err::make(tunnel::errInvalidGatewayRenewalEvidence);
    }
    return Err();
  }

  // Starts the renewal loop beside the attempt. It also sets the start-up trace callback here,
  // ahead of the network step, so it is in the configuration the network factory receives.
  Err startLeaseRenewal() {
    std::weak_ptr<ConnectionManager> weakSelf = self;
    std::weak_ptr<connection> weakConn = conn;
    std::weak_ptr<attempt> weakAttempt = a;
    config.OnStartupEvent = [weakSelf, weakConn, weakAttempt](const startup::ClientStartupEvent& e) {
      auto s = weakSelf.lock();
      auto c = weakConn.lock();
      auto at = weakAttempt.lock();
      if (s && c && at) s->onStartupEvent(*c, *at, e);
    };
    // One flag shared by the tunnel's configuration and the renewal loop.
    config.GatewayManaged = std::make_shared<std::atomic<bool>>(false);
    if (config.ConnectionLease) {
      std::lock_guard lock(m.mu_);
      // Also what lets connectionTask try again: without a lease the field stays empty and an
      // expiry is final.
      conn->previousAttemptId = config.ConnectionLease->Attempt;
    }
    renewalDone = std::make_shared<Event>();
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would die with the temporary lambda as soon as this
    // statement ends.
    spawn(m.executor_, [](std::shared_ptr<ConnectionClient> client, Context ctx, Lease lease, CancelFn cancel,
                          std::shared_ptr<std::atomic<bool>> managed,
                          std::shared_ptr<Event> done) -> asio::awaitable<void> {
      // Cancels the whole connection, not just the attempt, so an expired lease does not lead to a
      // re-authorization.
      std::function<void()> expired = [cancel] { cancel(); };
      co_await client->maintainConnection(std::move(ctx), std::move(lease), std::move(expired), std::move(managed));
      done->set();
    }(m.client_, a->ctx.ctx, config.ConnectionLease, conn->ctx.cancel, config.GatewayManaged, renewalDone));
    return Err();
  }

  asio::awaitable<Err> openNetwork() {
    auto net = co_await m.factory_(prep.ctx, config);
    if (!net) co_return net.error();
    opened = std::move(*net);
    session = opened->session;
    // Kept on the attempt for readyContext, which commits this session. The manager's own
    // reference is weak and serves the diagnostics.
    a->network = session;
    std::lock_guard lock(m.mu_);
    m.network_ = session;
    co_return Err();
  }

  Err watchRouteFailures() {
    // An optional ability of the session; without it, or without a queue, the step succeeds with
    // nothing to watch.
    auto* source = dynamic_cast<routeFailureSource*>(session.get());
    auto failures = source ? source->RouteFailures() : nullptr;
    if (!failures) return Err();
    std::weak_ptr<ConnectionManager> weakSelf = self;
    // Waits for one value only, since the first route failure already ends the connection. The
    // manager is held weakly, so a waiting task does not keep it alive, and the attempt's context
    // ends the wait.
    spawn(m.executor_, [](std::weak_ptr<ConnectionManager> weak, std::shared_ptr<Channel<Err>> queue, Context ctx,
                          std::uint64_t number, CancelFn cancel) -> asio::awaitable<void> {
      std::optional<Err> value;
      auto ended = co_await queue->receiveInto(ctx, value);
      if (ended) co_return;
      if (auto s = weak.lock()) s->failRouteRefresh(ctx, number, cancel);
    }(weakSelf, failures, a->ctx.ctx, conn->number, conn->ctx.cancel));
    return Err();
  }

  // Takes the device out of `opened`, so it can run once per attempt. It needs the clean-up
  // callback that makeTunnelConfig set.
  Err makeSessionDevice() {
    device = std::make_shared<sessionDevice>(std::move(opened->device), session, m.clock(), config.OnCleanupTimeout);
    return Err();
  }

  // Control requests and the tunnel's dials leave through the session's pinned sockets.
  Err pinDials() {
    // Held strongly by both dial functions, so the session lives as long as anyone can still dial
    // through it.
    std::shared_ptr<NetworkSession> s = session;
    tunnel::ClientDialFn controlDial = [s](const Context& ctx, std::string network,
                                           std::string address) -> asio::awaitable<StreamResult> {
      co_return co_await s->ControlDial(ctx, std::move(network), std::move(address));
    };
    // From here control requests depend on this session, until unpinControl runs the returned
    // undo.
    undoControl = m.client_->protectControl(controlDial);
    config.DialContext = [s](const Context& ctx, std::string network,
                             std::string address) -> asio::awaitable<StreamResult> {
      co_return co_await s->GatewayDial(ctx, std::move(network), std::move(address));
    };
    return Err();
  }

  // The multipath session's path changes, and its QUIC path, which leaves by the physical
  // interface too on a socket the session pins; a session without them leaves the tunnel classic.
  Err followPathChanges() {
    auto* modern = dynamic_cast<modernNetwork*>(session.get());
    if (!modern) return Err();
    // Remembers that the wake was set here, so the undo clears it only in that case.
    followsPaths = true;
    config.ModernSession = true;
    config.NetworkChanges = modern->NetworkChanges();
    config.QUICSocket = tunnelQuicSockets(session);
    // Weak, so the client's wake does not keep a closed session alive; after that it does nothing.
    std::weak_ptr<NetworkSession> weakSession = session;
    m.client_->setTunnelNetworkWake([weakSession] {
      if (auto s = weakSession.lock()) {
        if (auto* mn = dynamic_cast<modernNetwork*>(s.get())) mn->NotifyPathChange();
      }
    });
    return Err();
  }

  // From here on the tunnel reports the stages.
  Err bindTunnel() {
    // The deadline is passed on only when the session offers one.
    if (auto* deadline = dynamic_cast<bootstrapDeadlineSource*>(session.get())) {
      config.OuterBootstrapDeadline = deadline->OuterBootstrapDeadline();
    }
    // Closes the last preparation stage by hand, as no further reportStage call will. OnProgress
    // later merges these timings into the tunnel's.
    a->timings[a->stage] = millis(m.clock().now() - a->stageStart);
    m.bindCallbacks(conn, a, config);
    return Err();
  }

  // The attempt's error is the one the manager named when it stopped the tunnel, else the tunnel's
  // own unless the attempt was cancelled.
  asio::awaitable<Err> runTunnel() {
    // The configuration is moved away here, so the undos must not rely on it.
    Err ran = co_await m.run_(a->ctx.ctx, std::move(config), device);
    std::lock_guard lock(m.mu_);
    // There are three outcomes: a reason named by the manager wins, an attempt that was not
    // cancelled keeps the tunnel's error, and a stop without a reason leaves `err` empty. For a
    // manual stop endConnection then makes that "canceled".
    if (!m.lastError_.empty()) {
      err = makeFailure(m.lastError_);
    } else if (!a->ctx.ctx.done()) {
      err = ran;
    }
    // The tunnel's error travels in `err`, so the step itself succeeds and preparationFailed is
    // not called for it.
    co_return Err();
  }

  // A preparation cut short by a stop that named its reason (the start-up timeout, a failure the
  // manager saw) fails with that reason, as a stop while the tunnel runs does.
  void preparationFailed(Err failed) {
    err = std::move(failed);
    // The 30 s limit cancels only the preparation's context, so in that case the step's own error
    // stands.
    if (!a->ctx.ctx.done()) return;
    std::lock_guard lock(m.mu_);
    if (!m.lastError_.empty()) err = makeFailure(m.lastError_);
  }

  // ---- undos ----

  void releasePreparation() { prep.cancel(); }
  // Takes no context of the attempt, so it can still reach the control server after a cancel.
  asio::awaitable<void> endLease() { co_await m.client_->endConnection(lease); }
  asio::awaitable<void> stopLeaseRenewal() {
    // Cancel first, or the loop would go on renewing and the wait would not end. The wait uses a
    // fresh context because the attempt's is already cancelled.
    a->ctx.cancel();
    co_await renewalDone->wait(Context());
  }
  asio::awaitable<void> closeSessionDevice() {
    auto close = [d = device] { return d->Close(); };
    // A failed close replaces any earlier error, even that of a manual stop, because the network
    // may have been left changed. endConnection keeps this code and Disconnect returns it.
    if (Err e = co_await runBlocking(close)) err = failureCausedBy(code::kNetworkRecoveryRequired, e);
  }
  void unpinControl() { undoControl(); }
  void stopPathChanges() {
    if (followsPaths) m.client_->setTunnelNetworkWake(nullptr);
  }
};

// Builds the list of steps, runs it and always closes it. `r` lives in this coroutine's frame and
// the steps refer to it, so close() must finish before the return.
asio::awaitable<Err> ConnectionManager::runAttempt(std::shared_ptr<ConnectionManager> self,
                                                   std::shared_ptr<connection> conn) {
  attemptRun r(std::move(self), std::move(conn));
  // Reporting does not fail a step; a spent start-up budget shows through the cancelled context
  // instead.
  SetupSteps steps([&r](Stage stage) {
    r.m.reportStage(*r.conn, *r.a, stage);
    return Err();
  });
  // Each step a call of the attempt's; the undos run on the attempt's way out, however it ends.
  auto call = [&r](auto step) { return SetupSteps::call(r, step); };
  auto undo = [&r](auto step) { return SetupSteps::undo(r, step); };
  // Named, not a braced list in the co_await expression, which g++ 12 cannot place in the frame.
  std::vector<SetupSteps::Step> attemptSteps{
      {.name = "preparation_limit", .undo = undo(&attemptRun::releasePreparation)},
      {.name = "reauthenticate", .stage = Stage::Access, .run = call(&attemptRun::reauthenticate),
       .when = r.reauthorizing},
      {.name = "trusted_time", .stage = Stage::TrustedTime, .run = call(&attemptRun::prepareTrustedTime)},
      {.name = "trusted_time_ready", .stage = Stage::TrustedTimeReady},
      {.name = "tunnel_config", .stage = Stage::DeviceConfiguration, .run = call(&attemptRun::makeTunnelConfig),
       .undo = undo(&attemptRun::endLease)},
      {.name = "new_lease", .run = call(&attemptRun::checkNewLease), .when = r.reauthorizing},
      {.name = "lease_renewal", .run = call(&attemptRun::startLeaseRenewal), .undo = undo(&attemptRun::stopLeaseRenewal)},
      {.name = "network", .stage = Stage::BootstrapDns, .run = call(&attemptRun::openNetwork)},
      {.name = "route_failures", .run = call(&attemptRun::watchRouteFailures)},
      {.name = "session_device", .run = call(&attemptRun::makeSessionDevice),
       .undo = undo(&attemptRun::closeSessionDevice)},
      {.name = "pinned_dials", .run = call(&attemptRun::pinDials), .undo = undo(&attemptRun::unpinControl)},
      {.name = "path_changes", .run = call(&attemptRun::followPathChanges), .undo = undo(&attemptRun::stopPathChanges)},
      {.name = "tunnel_callbacks", .run = call(&attemptRun::bindTunnel)},
      {.name = "tunnel", .run = call(&attemptRun::runTunnel)},
  };
  Err failed = co_await steps.run(std::move(attemptSteps));
  // Only a set-up step can get here, as runTunnel returns success.
  if (failed) r.preparationFailed(std::move(failed));
  // Runs before `ended` is set, because noteCleanupTimeout and onStartupEvent ignore an ended
  // attempt and would miss what the clean-up reports.
  co_await steps.close();
  r.a->ended->store(true);
  // Also ends the route failure watcher, which waits on this context.
  r.a->ctx.cancel();
  // Read after the close, since closing the device can still change it.
  co_return r.err;
}

// The callbacks hold weak references, so a configuration kept by the tunnel does not keep the
// attempt alive. Those that change guarded fields check the number and the context under `mu_`
// first.
void ConnectionManager::bindCallbacks(const std::shared_ptr<connection>& conn, const std::shared_ptr<attempt>& a,
                                      tunnel::ClientConfig& config) {
  std::weak_ptr<ConnectionManager> weakSelf = weak_from_this();
  std::weak_ptr<connection> weakConn = conn;
  std::weak_ptr<attempt> weakAttempt = a;
  // The manager, the connection and the attempt, while all three last.
  auto bound = [weakSelf, weakConn, weakAttempt](auto&& fn) {
    auto s = weakSelf.lock();
    auto c = weakConn.lock();
    auto at = weakAttempt.lock();
    if (s && c && at) fn(*s, c, *at);
  };

  config.OnRecordState = [bound](const tunnel::RecordState& state) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) {
      std::lock_guard lock(m.mu_);
      if (!m.currentLocked(*c) || at.ctx.ctx.done()) return;
      // An incomplete state is ignored and the last good one stays; a zero state is accepted and
      // clears it.
      if (state.zero() || state.Valid()) m.records_ = state;
    });
  };
  config.OnSessionEvent = [bound](const tunnel::ClientSessionEvent& event) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) {
      std::lock_guard lock(m.mu_);
      if (!m.currentLocked(*c) || at.ctx.ctx.done()) return;
      // Every event becomes the current snapshot, but only those of another phase enter the
      // bounded list, so frequent snapshots cannot push them out.
      m.modernSnapshot_ = event;
      if (event.Phase != "snapshot") {
        m.modernEvents_.push_back(event);
        if (m.modernEvents_.size() > kKeptSessionEvents) m.modernEvents_.pop_front();
      }
    });
  };
  // Counted without the lock: the data path calls it for every batch.
  config.OnTraffic = [weakSelf](std::uint64_t up, std::uint64_t down, std::uint64_t dropped) {
    if (auto s = weakSelf.lock()) {
      // Relaxed order is enough, since the counters are independent sums and no other data is read
      // on the strength of them.
      s->up_.fetch_add(up, std::memory_order_relaxed);
      s->down_.fetch_add(down, std::memory_order_relaxed);
      s->dropped_.fetch_add(dropped, std::memory_order_relaxed);
    }
  };
  config.OnProgress = [bound](const tunnel::SessionProgress& p) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) {
      StageTimings timings = p.Timings;
      // The attempt's preparation timings are laid over the tunnel's, so for a stage named in both
      // the attempt's value wins.
      for (const auto& [stage, ms] : at.timings) timings[stage] = ms;
      std::lock_guard lock(m.mu_);
      if (!m.currentLocked(*c) || at.ctx.ctx.done()) return;
      if (m.startupSpentLocked(*c, p.Stage)) return;
      // Elapsed time counts from the attempt's start, so it covers the preparation too and begins
      // again with a second attempt.
      m.progress_ = {p.Stage, millis(m.clock().now() - at.start), std::move(timings)};
      m.lastStage_ = p.Stage;
    });
  };
  // The strong references taken here last for the whole commit; if any of the three is gone, the
  // tunnel gets "canceled".
  config.OnReadyContext = [weakSelf, weakConn, weakAttempt](const Context& ctx) -> asio::awaitable<Err> {
    auto s = weakSelf.lock();
    auto c = weakConn.lock();
    auto at = weakAttempt.lock();
    if (!s || !c || !at) co_return Err::make(errCanceled);
    co_return co_await s->readyContext(c, at, ctx);
  };
  // The tunnel prefers the context-aware readiness callback whenever it is set, as it is here.
  config.OnReady = nullptr;
  config.OnMode = [bound](path::Mode mode) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) { m.onMode(c, at, mode); });
  };
  config.OnError = [bound](const Err& err) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) { m.onError(c, at, err); });
  };
}

// Commits the network changes when the tunnel is ready, and an error refuses the readiness. The
// deadlines are checked first, so that no commit starts for a connection already out of time.
asio::awaitable<Err> ConnectionManager::readyContext(std::shared_ptr<connection> conn, std::shared_ptr<attempt> a,
                                                     Context ctx) {
  if (ctx.done()) co_return ctx.err();
  if (a->ctx.ctx.done()) co_return a->ctx.ctx.err();
  {
    std::lock_guard lock(mu_);
    // A deadline reached exactly counts as missed.
    if (conn->reauthorizing && !conn->reauthReachedWss && conn->reauthDeadline <= clock().now()) {
      lastError_ = std::string(code::kConnectionFailed);
      conn->ctx.cancel();
    } else {
      // The result is not needed: a spent budget cancels the context, which is tested right below.
      startupSpentLocked(*conn, "");
    }
  }
  if (a->ctx.ctx.done()) co_return a->ctx.ctx.err();

  const MonoTime begun = clock().now();
  onStartupEvent(*conn, *a, startup::StartupEvent(ctx, kCommitPhase, "begin", a->start, begun, {}, clock()));
  std::shared_ptr<NetworkSession> network = a->network;
  // Runs without `mu_`, so status reads and a stop are not held up by it.
  Err result = co_await network->Commit(ctx);
  // A commit that succeeds after the caller's context ended counts as failed.
  if (!result && ctx.done()) result = ctx.err();
  startup::ClientStartupEvent row =
      startup::StartupEvent(ctx, kCommitPhase, result ? "failed" : "end", a->start, begun, result, clock());
  // Gives an error that fits no other category the more telling network one.
  if (result && row.Category == "other") row.Category = "network_configuration_failed";
  onStartupEvent(*conn, *a, std::move(row));
  if (result) {
    // The end of the request is reported as such and not blamed on the network configuration.
    if (ctx.done()) co_return ctx.err();
    {
      std::lock_guard lock(mu_);
      // Set so that onError, when the tunnel reports this failure, finds the commit stage and
      // stops the connection.
      if (currentLocked(*conn)) lastStage_ = std::string(kCommitPhase);
    }
    co_return failureCausedBy(code::kNetworkConfigurationFailed, result, kCommitPhase);
  }
  if (ctx.done()) co_return ctx.err();
  // Catches a stop of the attempt that came during the commit; otherwise there is no error.
  co_return a->ctx.ctx.err();
}

// Turns the tunnel's path mode into the connection's status. The first "wss" also stops the
// start-up budget and wakes Connect.
void ConnectionManager::onMode(const std::shared_ptr<connection>& conn, attempt& a, path::Mode mode) {
  std::lock_guard lock(mu_);
  if (a.ctx.ctx.done() || !currentLocked(*conn)) return;
  // A "wss" that comes at or after the deadline is refused even if the timer has not fired yet.
  if (conn->reauthorizing && !conn->reauthReachedWss && conn->reauthDeadline <= clock().now()) {
    lastError_ = std::string(code::kConnectionFailed);
    conn->ctx.cancel();
    return;
  }
  if (startupSpentLocked(*conn, "")) return;
  if (mode != path::Mode::Wss) {
    // Before this attempt's first "wss" another mode is no loss of connection, so the status stays
    // as it is.
    if (a.reachedWss) setStatusLocked(kStatusReconnecting);
    return;
  }
  setStatusLocked(kStatusConnected);
  // `reachedWss` belongs to the attempt and decides how onError counts; `connectedOnce` belongs to
  // the connection and rules out the start-up budget for good.
  a.reachedWss = true;
  conn->connectedOnce = true;
  conn->startup->stop();
  if (conn->reauthTimer) {
    // Set beside the cancel, because the timer may already have fired and be waiting for `mu_`;
    // its callback sees the flag and does nothing.
    conn->reauthReachedWss = true;
    clock().cancel(*conn->reauthTimer);
    conn->reauthTimer.reset();
  }
  a.failureStreak = 0;
  if (!a.readySignalled) {
    a.readySignalled = true;
    // Connect is woken once per connection, so a second attempt that gets here finds `ready`
    // already set.
    if (!conn->ready) {
      conn->ready = true;
      conn->wake.set();
    }
  }
}

// Every error is recorded, including those the tunnel will retry. The rest decides whether the
// connection goes on.
void ConnectionManager::onError(const std::shared_ptr<connection>& conn, attempt& a, const Err& err) {
  std::lock_guard lock(mu_);
  if (a.ctx.ctx.done() || !currentLocked(*conn)) return;
  recordFailureLocked(err);
  bool stop = false;
  if (a.reachedWss) {
    // Only errors not worth a retry are counted, and the third without a "wss" in between stops
    // the connection. A retryable one neither adds to the streak nor resets it.
    if (!retryConnectionError(err, false) && ++a.failureStreak >= 3) stop = true;
  } else {
    ++a.startupErrors;
    if (explicitOffline(err)) conn->startup->reportOffline();
    // Three retryable errors are let through and the fourth stops the start-up. A failed commit or
    // an error not worth a retry stops it at the first.
    stop = a.startupErrors > 3 || lastStage_ == kCommitPhase || !retryConnectionError(err, true);
    if (!stop) setStatusLocked(kStatusReconnecting);
  }
  if (stop) {
    // Named before the cancel, so runTunnel returns this code instead of treating the end as a
    // plain stop.
    lastError_ = std::string(code::kConnectionFailed);
    conn->ctx.cancel();
  }
}

}  // namespace kv::desktop
