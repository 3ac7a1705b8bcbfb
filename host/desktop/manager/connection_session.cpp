// One attempt of a connection: the preparation stages under their 30 s limit, the network
// session, the tunnel with its callbacks, and the clean-up in its fixed order.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/control/failure_class.h"
#include "host/desktop/manager/connection_manager.h"
#include "host/desktop/manager/connection_state.h"
#include "host/desktop/manager/session_device.h"
#include "host/desktop/manager/startup_retry.h"
#include "host/tunnel/client/renewal.h"

namespace kv::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kKeptSessionEvents = kMaxSessionEvents;
constexpr std::string_view kCommitPhase = "network_commit";

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The origin as the client compares it: a trailing "/" does not make another server.
std::string bareOrigin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Undo steps of an attempt, run in the reverse of their set-up.
struct cleanupSteps {
  std::function<void()> clearWake;
  std::function<void()> undoControl;
  std::shared_ptr<sessionDevice> device;
  std::shared_ptr<Event> renewalDone;
  bool endLease = false;
  Lease lease;
};

}  // namespace

void ConnectionManager::reportStage(connection& conn, attempt& a, std::string_view stage) {
  const MonoTime now = clock().now();
  a.timings[a.stage] = millis(now - a.stageStart);
  a.stage = std::string(stage);
  a.stageStart = now;
  std::lock_guard lock(mu_);
  if (!currentLocked(conn) || a.ctx.ctx.done()) return;
  if (startupSpentLocked(conn, stage)) return;
  lastStage_ = std::string(stage);
  progress_ = {std::string(stage), millis(now - a.start), a.timings};
}

asio::awaitable<Err> ConnectionManager::runAttempt(std::shared_ptr<ConnectionManager> self,
                                                   std::shared_ptr<connection> conn) {
  ConnectionManager& m = *self;
  auto a = std::make_shared<attempt>();
  a->ctx = withCancel(conn->ctx.ctx);
  a->start = a->stageStart = m.clock().now();
  WithCancel prep = withTimeout(a->ctx.ctx, m.clock(), kPreparationLimit);
  bool reauthorizing = false;
  {
    std::lock_guard lock(m.mu_);
    reauthorizing = conn->reauthorizing;
  }

  cleanupSteps undo;
  Err err;
  tunnel::ClientConfig config;
  std::optional<NetworkOpened> opened;

  // The preparation, its first failure ending it.
  do {
    if (reauthorizing) {
      m.reportStage(*conn, *a, "access");
      err = co_await m.client_->reauthenticate(prep.ctx);
      if (err) break;
    }
    m.reportStage(*conn, *a, "trusted_time");
    if (bareOrigin(m.client_->origin()) == bareOrigin(m.builtinOrigin_)) {
      if (Err e = co_await m.client_->prepareStartup(prep.ctx)) {
        err = controlRequestFailure(e);
        break;
      }
    }
    m.reportStage(*conn, *a, "trusted_time_ready");
    m.reportStage(*conn, *a, "device_configuration");
    auto made = co_await m.client_->tunnelConfig(prep.ctx);
    if (!made) {
      err = made.error();
      break;
    }
    config = std::move(*made);
    config.clock = &m.clock();
    {
      std::weak_ptr<ConnectionManager> weakSelf = self;
      const std::uint64_t number = conn->number;
      auto ended = a->ended;
      CancelFn cancel = conn->ctx.cancel;
      config.OnCleanupTimeout = [weakSelf, number, ended, cancel](std::string_view phase) {
        if (auto s = weakSelf.lock()) s->noteCleanupTimeout(number, ended, phase, cancel);
      };
    }
    undo.endLease = true;
    undo.lease = config.ConnectionLease;
    if (reauthorizing) {
      std::lock_guard lock(m.mu_);
      if (!config.ConnectionLease || config.ConnectionLease->Attempt == conn->previousAttemptId) {
        err = Err::make(tunnel::errInvalidGatewayRenewalEvidence);
        break;
      }
    }
    {
      std::weak_ptr<ConnectionManager> weakSelf = self;
      std::weak_ptr<connection> weakConn = conn;
      std::weak_ptr<attempt> weakAttempt = a;
      config.OnStartupEvent = [weakSelf, weakConn, weakAttempt](const tunnel::ClientStartupEvent& e) {
        auto s = weakSelf.lock();
        auto c = weakConn.lock();
        auto at = weakAttempt.lock();
        if (s && c && at) s->onStartupEvent(*c, *at, e);
      };
    }
    config.GatewayManaged = std::make_shared<std::atomic<bool>>(false);
    if (config.ConnectionLease) {
      std::lock_guard lock(m.mu_);
      conn->previousAttemptId = config.ConnectionLease->Attempt;
    }
    undo.renewalDone = std::make_shared<Event>();
    spawn(m.executor_, [](std::shared_ptr<ConnectionClient> client, Context ctx, Lease lease, CancelFn cancel,
                          std::shared_ptr<std::atomic<bool>> managed,
                          std::shared_ptr<Event> done) -> asio::awaitable<void> {
      std::function<void()> expired = [cancel] { cancel(); };
      co_await client->maintainConnection(std::move(ctx), std::move(lease), std::move(expired), std::move(managed));
      done->set();
    }(m.client_, a->ctx.ctx, config.ConnectionLease, conn->ctx.cancel, config.GatewayManaged, undo.renewalDone));

    m.reportStage(*conn, *a, "bootstrap_dns");
    auto net = co_await m.factory_(prep.ctx, config);
    if (!net) {
      err = net.error();
      break;
    }
    opened = std::move(*net);
  } while (false);

  if (!err && opened) {
    std::shared_ptr<NetworkSession> session = opened->session;
    a->network = session;
    {
      std::lock_guard lock(m.mu_);
      m.network_ = session;
    }
    // 1. The route-failure watcher.
    if (auto* source = dynamic_cast<routeFailureSource*>(session.get())) {
      if (auto failures = source->RouteFailures()) {
        std::weak_ptr<ConnectionManager> weakSelf = self;
        spawn(m.executor_, [](std::weak_ptr<ConnectionManager> weak, std::shared_ptr<Channel<Err>> queue,
                              Context ctx, std::uint64_t number, CancelFn cancel) -> asio::awaitable<void> {
          std::optional<Err> value;
          auto ended = co_await queue->receiveInto(ctx, value);
          if (ended) co_return;
          if (auto s = weak.lock()) s->failRouteRefresh(ctx, number, cancel);
        }(weakSelf, failures, a->ctx.ctx, conn->number, conn->ctx.cancel));
      }
    }
    // 2. The session device.
    undo.device = std::make_shared<sessionDevice>(std::move(opened->device), session, m.clock(),
                                                  config.OnCleanupTimeout);
    // 3, 4. Control requests and the tunnel's dials leave through the session's pinned sockets.
    tunnel::ClientDialFn controlDial = [session](const Context& ctx, std::string network,
                                                 std::string address) -> asio::awaitable<StreamResult> {
      co_return co_await session->ControlDial(ctx, std::move(network), std::move(address));
    };
    undo.undoControl = m.client_->protectControl(controlDial);
    config.DialContext = [session](const Context& ctx, std::string network,
                                   std::string address) -> asio::awaitable<StreamResult> {
      co_return co_await session->GatewayDial(ctx, std::move(network), std::move(address));
    };
    // 5. The multipath session's path changes.
    if (auto* modern = dynamic_cast<modernNetwork*>(session.get())) {
      config.ModernSession = true;
      config.NetworkChanges = modern->NetworkChanges();
      // The QUIC path leaves by the physical interface too, on a socket the session pins.
      std::weak_ptr<NetworkSession> quicSession = session;
      config.QUICSocket = [quicSession](const Context& ctx,
                                        std::string address) -> asio::awaitable<Result<tunnel::ClientQUICSocket>> {
        auto s = quicSession.lock();
        auto* mn = s ? dynamic_cast<modernNetwork*>(s.get()) : nullptr;
        if (!mn) co_return Err::make(errClosedPipe);
        auto pinned = co_await mn->QUICSocket(ctx, std::move(address));
        if (!pinned) co_return pinned.error();
        using udp = asio::ip::udp;
        udp::socket socket(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        socket.assign(udp::v4(), static_cast<udp::socket::native_handle_type>(pinned->socket.native()), ec);
        if (ec) co_return Err::fromCode(ec, "QUIC socket");
        (void)pinned->socket.release();  // the asio socket owns it now
        const auto remote = asio::ip::make_address_v4(pinned->remote.bytes4());
        co_return tunnel::ClientQUICSocket{std::move(socket), udp::endpoint(remote, pinned->port)};
      };
      std::weak_ptr<NetworkSession> weakSession = session;
      m.client_->setTunnelNetworkWake([weakSession] {
        if (auto s = weakSession.lock()) {
          if (auto* mn = dynamic_cast<modernNetwork*>(s.get())) mn->NotifyPathChange();
        }
      });
      undo.clearWake = [client = m.client_] { client->setTunnelNetworkWake(nullptr); };
    }
    // 6.
    if (auto* deadline = dynamic_cast<bootstrapDeadlineSource*>(session.get())) {
      config.OuterBootstrapDeadline = deadline->OuterBootstrapDeadline();
    }
    // 7. The rest of the callbacks; from here on the tunnel reports the stages.
    a->timings[a->stage] = millis(m.clock().now() - a->stageStart);
    m.bindCallbacks(conn, a, config);

    // 8, 9.
    Err ran = co_await m.run_(a->ctx.ctx, std::move(config), undo.device);
    std::lock_guard lock(m.mu_);
    if (!m.lastError_.empty()) {
      err = makeFailure(m.lastError_);
    } else if (!a->ctx.ctx.done()) {
      err = ran;
    }
  } else if (err && a->ctx.ctx.done()) {
    // A preparation cut short by a stop that named its reason (the start-up timeout, a failure
    // the manager saw) fails with that reason, as a stop while the tunnel runs does.
    std::lock_guard lock(m.mu_);
    if (!m.lastError_.empty()) err = makeFailure(m.lastError_);
  }

  // The clean-up, in order; a step whose set-up was never reached is skipped.
  if (undo.clearWake) undo.clearWake();
  if (undo.undoControl) undo.undoControl();
  if (undo.device) {
    auto device = undo.device;
    auto close = [device] { return device->Close(); };
    if (Err e = co_await runBlocking(close)) err = failureCausedBy(code::kNetworkRecoveryRequired, e);
  }
  a->ctx.cancel();
  if (undo.renewalDone) co_await undo.renewalDone->wait(Context());
  if (undo.endLease) co_await m.client_->endConnection(undo.lease);
  prep.cancel();
  a->ended->store(true);
  a->ctx.cancel();
  co_return err;
}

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
      if (state.zero() || state.Valid()) m.records_ = state;
    });
  };
  config.OnSessionEvent = [bound](const tunnel::ClientSessionEvent& event) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) {
      std::lock_guard lock(m.mu_);
      if (!m.currentLocked(*c) || at.ctx.ctx.done()) return;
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
      s->up_.fetch_add(up, std::memory_order_relaxed);
      s->down_.fetch_add(down, std::memory_order_relaxed);
      s->dropped_.fetch_add(dropped, std::memory_order_relaxed);
    }
  };
  config.OnProgress = [bound](const tunnel::SessionProgress& p) {
    bound([&](ConnectionManager& m, const std::shared_ptr<connection>& c, attempt& at) {
      StageTimings timings = p.Timings;
      for (const auto& [stage, ms] : at.timings) timings[stage] = ms;
      std::lock_guard lock(m.mu_);
      if (!m.currentLocked(*c) || at.ctx.ctx.done()) return;
      if (m.startupSpentLocked(*c, p.Stage)) return;
      m.progress_ = {p.Stage, millis(m.clock().now() - at.start), std::move(timings)};
      m.lastStage_ = p.Stage;
    });
  };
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

asio::awaitable<Err> ConnectionManager::readyContext(std::shared_ptr<connection> conn, std::shared_ptr<attempt> a,
                                                     Context ctx) {
  if (ctx.done()) co_return ctx.err();
  if (a->ctx.ctx.done()) co_return a->ctx.ctx.err();
  {
    std::lock_guard lock(mu_);
    if (conn->reauthorizing && !conn->reauthReachedWss && conn->reauthDeadline <= clock().now()) {
      lastError_ = std::string(code::kConnectionFailed);
      conn->ctx.cancel();
    } else {
      startupSpentLocked(*conn, "");
    }
  }
  if (a->ctx.ctx.done()) co_return a->ctx.ctx.err();

  const MonoTime begun = clock().now();
  onStartupEvent(*conn, *a, tunnel::StartupEvent(ctx, kCommitPhase, "begin", a->start, begun, {}, clock()));
  std::shared_ptr<NetworkSession> network = a->network;
  Err result = co_await network->Commit(ctx);
  if (!result && ctx.done()) result = ctx.err();
  tunnel::ClientStartupEvent row =
      tunnel::StartupEvent(ctx, kCommitPhase, result ? "failed" : "end", a->start, begun, result, clock());
  if (result && row.Category == "other") row.Category = "network_configuration_failed";
  onStartupEvent(*conn, *a, std::move(row));
  if (result) {
    if (ctx.done()) co_return ctx.err();
    {
      std::lock_guard lock(mu_);
      if (currentLocked(*conn)) lastStage_ = std::string(kCommitPhase);
    }
    co_return failureCausedBy(code::kNetworkConfigurationFailed, result, kCommitPhase);
  }
  if (ctx.done()) co_return ctx.err();
  co_return a->ctx.ctx.err();
}

void ConnectionManager::onMode(const std::shared_ptr<connection>& conn, attempt& a, path::Mode mode) {
  std::lock_guard lock(mu_);
  if (a.ctx.ctx.done() || !currentLocked(*conn)) return;
  if (conn->reauthorizing && !conn->reauthReachedWss && conn->reauthDeadline <= clock().now()) {
    lastError_ = std::string(code::kConnectionFailed);
    conn->ctx.cancel();
    return;
  }
  if (startupSpentLocked(*conn, "")) return;
  if (mode != path::Mode::Wss) {
    if (a.reachedWss) setStatusLocked(kStatusReconnecting);
    return;
  }
  setStatusLocked(kStatusConnected);
  a.reachedWss = true;
  conn->connectedOnce = true;
  conn->startup->stop();
  if (conn->reauthTimer) {
    conn->reauthReachedWss = true;
    clock().cancel(*conn->reauthTimer);
    conn->reauthTimer.reset();
  }
  a.failureStreak = 0;
  if (!a.readySignalled) {
    a.readySignalled = true;
    if (!conn->ready) {
      conn->ready = true;
      conn->wake.set();
    }
  }
}

void ConnectionManager::onError(const std::shared_ptr<connection>& conn, attempt& a, const Err& err) {
  std::lock_guard lock(mu_);
  if (a.ctx.ctx.done() || !currentLocked(*conn)) return;
  recordFailureLocked(err);
  bool stop = false;
  if (a.reachedWss) {
    if (!retryConnectionError(err, false) && ++a.failureStreak >= 3) stop = true;
  } else {
    ++a.startupErrors;
    if (explicitOffline(err)) conn->startup->reportOffline();
    stop = a.startupErrors > 3 || lastStage_ == kCommitPhase || !retryConnectionError(err, true);
    if (!stop) setStatusLocked(kStatusReconnecting);
  }
  if (stop) {
    lastError_ = std::string(code::kConnectionFailed);
    conn->ctx.cancel();
  }
}

}  // namespace kv::desktop
