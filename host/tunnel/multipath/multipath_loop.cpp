// The multipath session's main loop: the one place that decides about lanes. It ticks every
// 200 ms (primary health, gateway renewal, downlink stall, heartbeats, retirement, rebuilds,
// traffic, a snapshot), takes lane failures, rebuild and qualification results, and takes the
// session down in a fixed order when it ends. Also the lane rebuild with its back-off, and the
// QUIC qualification schedule that moves slot 3 onto the pool of QUIC streams.

#include <algorithm>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/tunnel/classic/pipelines.h"
#include "host/tunnel/client/end_hook.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/multipath/multipath_session.h"
#include "host/tunnel/quic/quic_pool.h"
#include "host/tunnel/quic/quic_probe.h"

namespace kv::tunnel {

namespace asio = boost::asio;

asio::awaitable<Err> modernClient::prepareLane(const Context& ctx, int slot, std::uint64_t generation) {
  const auto message = laneControl(slot, false, generation);
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    WithCancel attempt = withTimeout(ctx, clock, kPrepareTry);
    Err e = co_await rpc(attempt.ctx, message);
    attempt.cancel();
    if (!e) co_return Err();
    if (Err ended = co_await sleepFor(ctx, clock, kPreparePause)) co_return ctx.cause();
  }
}

asio::awaitable<Err> modernClient::rebuildLane(const Context& ctx, int slot, bool quic, std::uint64_t atPath) {
  if (ctx.done()) co_return ctx.cause();
  std::uint64_t token = 0;
  if (quic) {
    auto accepted = beginPromotion();
    if (!accepted) co_return Err::make(errQUICPromotionBindings);
    token = *accepted;
  }
  // While the promotion runs no new flow goes to lanes 3 to 6; its end lets them in again.
  struct promotionEnd {
    modernClient& c;
    std::uint64_t token;
    ~promotionEnd() { c.endPromotion(token); }
  } ending{*this, token};
  std::uint64_t generation = 0;
  std::uint64_t atEpoch = 0;
  {
    std::lock_guard lock(mu);
    generation = ++nextGeneration[static_cast<std::size_t>(slot)];
    atEpoch = epoch;
  }
  if (auto old = detach(slot)) {
    co_await stopObserved(std::move(old));
  }
  Err prepared = co_await prepareLane(ctx, slot, generation);
  if (prepared) co_return prepared;
  std::vector<clientLane> lanes;
  if (quic) {
    const quicProbeOffer* quicOffer = probe ? &*probe : nullptr;
    auto pool = co_await openClientQUICPool(ctx, sess.ctx, offer, quicOffer, generation, atEpoch, cfg, sid);
    if (!pool) co_return pool.error();
    lanes = std::move(*pool);
  } else {
    auto lane = co_await openClientLane(sess.ctx, ctx, offer, slot, generation, cfg, sid);
    if (!lane) co_return lane.error();
    lanes.push_back(std::move(*lane));
  }
  auto closeCandidate = [&] {
    observeCleanup("candidate_close", [&lanes] {
      for (auto& l : lanes) l.close();
    });
  };
  const auto commit = laneControl(slot, true, generation);
  Err committed = co_await rpc(ctx, commit);
  if (committed) {
    closeCandidate();
    co_return committed;
  }
  if (!ctx.done() && path.load() == atPath) {
    if (publish(slot, std::move(lanes), quic, generation, atPath)) {
      event("auxiliary_ready", slot, quic);
      co_return Err();
    }
    co_return Err::make(errCanceled);
  }
  closeCandidate();
  co_return Err::make(errCanceled);
}

namespace {

Duration retryDelay(int attempts) {
  const int shift = std::min(attempts - 1, 4);
  return std::chrono::seconds(1) * (1 << shift);
}

// The main loop's own state.
struct loopState {
  std::array<MonoTime, kModernSlots> retryAt{};  // zero: at once
  std::array<int, kModernSlots> attempts{};
  std::array<bool, kModernSlots> rebuilding{};
  std::optional<MonoTime> lastHeartbeat;
  std::optional<MonoTime> lastRetire;
  std::uint64_t reportedUp = 0;
  std::uint64_t reportedDown = 0;
  bool blocked = false;  // the previous tick found the promotion held up by slot 3's bindings
};

class modernLoop {
 public:
  explicit modernLoop(std::shared_ptr<modernClient> c) : c_(std::move(c)), clock_(c_->clock) {}

  asio::awaitable<Err> run() {
    start();
    Err result = co_await loop();
    co_await cleanup();
    co_return result;
  }

 private:
  void start() {
    modernClient& c = *c_;
    c.packetTasks.add(2);
    c.deviceWriter = std::make_unique<deviceThread>();
    spawn(c.ex, [](std::shared_ptr<modernClient> cc) -> asio::awaitable<void> { co_await cc->uplink(); }(c_));
    spawn(c.deviceWriter->executor(),
          [](std::shared_ptr<modernClient> cc) -> asio::awaitable<void> { co_await cc->writeDevice(); }(c_));
    // Each hook's lock may give it the last reference once the loop has been woken; the work it
    // holds keeps the network thread's io_context alive until that reference is gone.
    sessHook_.arm(c.sess.ctx, [weak = std::weak_ptr<modernClient>(c_), work = trackedWork(c.ex)] {
      if (auto cc = weak.lock()) cc->wake.notify();
    });
    callerHook_.arm(c.caller, [weak = std::weak_ptr<modernClient>(c_), work = trackedWork(c.ex)] {
      if (auto cc = weak.lock()) {
        cc->callerEnded.store(true);
        cc->wake.notify();
      }
    });
    {
      WithCancel w = withCancel(c.sess.ctx);
      std::lock_guard lock(c.mu);
      c.worker = w.ctx;
      c.workerCancel = w.cancel;
    }
    spawn(c.ex, [](std::shared_ptr<modernClient> cc) -> asio::awaitable<void> { co_await cc->watchNetwork(); }(c_));
    tickerDone_ = std::make_shared<Event>();
    spawn(c.ex, [](std::shared_ptr<modernClient> cc, std::shared_ptr<std::atomic<bool>> due,
                   std::shared_ptr<Event> done) -> asio::awaitable<void> {
      for (;;) {
        if (Err ended = co_await sleepFor(cc->sess.ctx, cc->clock, kModernTick)) break;
        due->store(true);
        cc->wake.notify();
      }
      done->set();
    }(c_, tickDue_, tickerDone_));
    startRebuild(1, false);
    startRebuild(2, false);
  }

  // Each pass acts on the first ready source of eight, in this fixed order, and then looks again
  // from the top: the session's end, the caller's end, a device error, a lane failure, a QUIC
  // qualification result, a rebuild result, a handoff request, the tick. The endings come first,
  // so that nothing more is started for a session that is over; the events before the tick, so
  // that the tick's checks and scheduling see the slots as the events left them. Only when none is
  // ready does the loop wait for the wake-up that each of them raises.
  asio::awaitable<Err> loop() {
    modernClient& c = *c_;
    for (;;) {
      if (c.sess.ctx.done()) co_return c.sess.ctx.cause();
      if (c.callerEnded.load() || c.caller.done()) {
        co_await stopPrimary();
        co_return c.caller.cause();
      }
      if (auto e = c.deviceErrors->tryReceive()) co_return clientDeviceFailure(*e);
      if (auto f = c.failures.tryReceive()) {
        onFailure(*f);
        continue;
      }
      if (auto q = c.probeResults.tryReceive()) {
        onQualified(*q);
        continue;
      }
      if (auto r = c.rebuildResults.tryReceive()) {
        onRebuild(*r);
        continue;
      }
      if (c.handoffRequested.exchange(false)) {
        if (Err e = co_await onHandoff()) co_return e;
        continue;
      }
      if (tickDue_->exchange(false)) {
        if (Err e = co_await tick()) co_return e;
        continue;
      }
      if (Err ended = co_await c.wake.wait(c.sess.ctx)) continue;
    }
  }

  asio::awaitable<Err> tick() {
    modernClient& c = *c_;
    const MonoTime now = clock_.now();
    if (c.cfg.renewal) {
      auto record = c.cfg.renewal->step(now);
      if (!record) {
        c.event("gateway_renewal_failed");
        co_return record.error();
      }
      if (*record) {
        if (c.sess.ctx.done()) co_return c.sess.ctx.cause();
        Err queued = c.control(c.sess.ctx, 0, wire::kKindControl, **record);
        c.cfg.renewal->submitted(now, !queued);
        if (queued && !is(queued, errControlQueueFull)) {
          c.event("gateway_renewal_failed");
          co_return queued;
        }
      }
    }
    if (c.down->stalled(now)) co_return Err::make(errClientPacketDeliveryStalled);
    if (c.primaryProgressExpired(now)) {
      c.event("primary_no_progress_timeout");
      co_return newClientHeartbeatTimeoutError();
    }
    if (c.health.expired(now, c.down->locallyBlocked())) {
      c.requestHandoff(newClientHeartbeatTimeoutError());
      co_return Err();
    }
    if ((!state_.lastHeartbeat || now - *state_.lastHeartbeat >= kMultipathHeartbeatInterval) && !c.health.pending()) {
      heartbeatToken token{};
      if (Err e = crypto::randomBytes(token)) co_return e;
      c.health.offer(token);
      clientPrimaryHealth* health = &c.health;
      (void)c.control(c.sess.ctx, 0, wire::kKindControl, token,
                      [health, token](MonoTime t) { health->sent(t, token); });
      const auto active = c.activeLanes();
      for (int w = 1; w < kModernWriterLanes; ++w) {
        if (active[static_cast<std::size_t>(w)]) (void)c.control(c.sess.ctx, w, wire::kKindControl, token);
      }
      state_.lastHeartbeat = now;
    }
    if (!state_.lastRetire || now - *state_.lastRetire >= kRetireInterval) {
      c.retireClosed();
      state_.lastRetire = now;
    }
    schedule(now);
    std::uint64_t up = 0, down = 0;
    for (int w = 0; w < kModernWriterLanes; ++w) {
      up += c.up[static_cast<std::size_t>(w)].load();
      down += c.received[static_cast<std::size_t>(w)].load();
    }
    if (c.cfg.OnTraffic && (up != state_.reportedUp || down != state_.reportedDown)) {
      // This session's drops have counters of their own in its events.
      c.cfg.OnTraffic(up - state_.reportedUp, down - state_.reportedDown, 0);
    }
    state_.reportedUp = up;
    state_.reportedDown = down;
    c.event("snapshot");
    co_return Err();
  }

  void schedule(MonoTime now) {
    modernClient& c = *c_;
    const auto active = c.activeLanes();
    for (int s = 1; s < 3; ++s) {
      const auto i = static_cast<std::size_t>(s);
      if (!active[i] && !state_.rebuilding[i] && now >= state_.retryAt[i]) startRebuild(s, false);
    }
    const bool pool = c.slotQuic(3);
    if (c.qualified && now - c.qualifiedAt >= kProbeInterval && !pool) setQualified(false);
    if (c.probe && c.probe->stream_pool == kQUICPoolKind && c.cfg.QUICSocket && !c.probing && !c.qualified &&
        now >= c.nextProbe) {
      startProbe(now);
    }
    if (c.qualified && now >= state_.retryAt[3]) c.promotionDrain.store(true);
    const bool clear = c.laneThreeClear();
    const bool blocked = c.qualified && !clear;
    if (blocked && !pool && !state_.blocked) c.event("quic_blocked_wss3_bindings", 3, false);
    state_.blocked = blocked;
    if (c.qualified && clear && !state_.rebuilding[3]) {
      if (!pool && now >= state_.retryAt[3]) startRebuild(3, true);
    } else if (!active[3] && !state_.rebuilding[3] && now >= state_.retryAt[3] && !c.probing) {
      startRebuild(3, false);
    }
  }

  void setQualified(bool q) {
    std::lock_guard lock(c_->mu);
    c_->qualified = q;
  }

  void setNextProbe(MonoTime at) {
    std::lock_guard lock(c_->mu);
    c_->nextProbe = at;
  }

  // Starts a qualification unless the budget after a resume is spent.
  void startProbe(MonoTime now) {
    modernClient& c = *c_;
    std::uint64_t epoch = 0;
    Context worker;
    {
      std::lock_guard lock(c.mu);
      epoch = c.epoch;
      worker = c.worker;
    }
    if (epoch > 1) {
      auto& starts = c.lastProbeStarts;
      std::erase_if(starts, [&](MonoTime t) { return now - t >= kProbeInterval; });
      if (starts.size() >= kProbeBudget) {
        setNextProbe(*std::min_element(starts.begin(), starts.end()) + kProbeInterval);
        c.event("quic_probe_budget", 3, false);
        return;
      }
      starts.push_back(now);
    }
    c.probing = true;
    setNextProbe(now + kProbeInterval);
    WithCancel job = withTimeout(worker, clock_, kQualifyLimit);
    c.jobs.add();
    spawn(c.ex, [](std::shared_ptr<modernClient> cc, WithCancel j, std::uint64_t at) -> asio::awaitable<void> {
      std::weak_ptr<modernClient> weak = cc;
      quicProbeObserver observer = [weak](std::uint32_t n, Duration elapsed) {
        if (auto s = weak.lock()) s->event("quic_echo", 3, true, n, elapsed);
      };
      const quicProbeOffer* offer = &*cc->probe;
      Err result = co_await qualifyClientQUIC(j.ctx, offer, at, std::move(observer), cc->cfg, cc->sid);
      cc->probeResults.trySend(std::move(result));
      cc->wake.notify();
      j.cancel();
      cc->jobs.done();
    }(c_, job, epoch));
  }

  void onQualified(const Err& result) {
    modernClient& c = *c_;
    c.probing = false;
    if (result) {
      setQualified(false);
      c.promotionDrain.store(false);
      c.event("quic_probe_failed", 3, true);
      return;
    }
    {
      std::lock_guard lock(c.mu);
      c.qualified = true;
      c.qualifiedAt = clock_.now();
    }
    c.event("quic_qualified", 3, true);
  }

  void startRebuild(int slot, bool quic) {
    modernClient& c = *c_;
    const auto i = static_cast<std::size_t>(slot);
    if (state_.rebuilding[i]) return;
    state_.rebuilding[i] = true;
    Context worker;
    {
      std::lock_guard lock(c.mu);
      worker = c.worker;
    }
    WithCancel job = withTimeout(worker, clock_, kRebuildLimit);
    const std::uint64_t atPath = c.path.load();
    c.jobs.add();
    spawnOnLane(c.laneExecutor(slot), c.ex, [](std::shared_ptr<modernClient> cc, WithCancel j, int s, bool q,
                                                      std::uint64_t p) -> asio::awaitable<void> {
      jobResult result{s, q, p, {}};
      auto turn = co_await cc->rebuildTurns.receive(j.ctx);
      if (!turn) {
        result.err = j.ctx.cause();
      } else {
        result.err = co_await cc->rebuildLane(j.ctx, s, q, p);
        cc->rebuildTurns.trySend(*turn);
      }
      cc->rebuildResults.trySend(std::move(result));
      cc->wake.notify();
      j.cancel();
      cc->jobs.done();
    }(c_, job, slot, quic, atPath));
  }

  void onRebuild(const jobResult& r) {
    modernClient& c = *c_;
    const auto i = static_cast<std::size_t>(r.index);
    state_.rebuilding[i] = false;
    if (r.path != c.path.load()) return;
    // The guard's refusal is no failure: a later tick tries again, without back-off.
    if (is(r.err, errQUICPromotionBindings)) return;
    if (!r.err) {
      state_.attempts[i] = 0;
      state_.retryAt[i] = {};
      return;
    }
    const int n = ++state_.attempts[i];
    const MonoTime now = clock_.now();
    state_.retryAt[i] = now + retryDelay(n);
    if (r.index == 3 && r.quic) {
      // The old lane is gone already: a WebSocket lane takes slot 3 at once, QUIC is tried again
      // after a new qualification.
      setQualified(false);
      setNextProbe(now + kProbeInterval);
      state_.retryAt[3] = {};
    }
    c.event("auxiliary_retry", r.index, r.quic);
  }

  // A handoff request: the primary moves within the recovery window, auxiliary work restarts
  // once it has. An error ends the session.
  asio::awaitable<Err> onHandoff() {
    modernClient& c = *c_;
    // A gateway drops the primary of a session whose authorization ran out, and keeps nothing to
    // resume: the lapse ends the session as itself, so the owner can authorize anew.
    if (c.cfg.renewal) {
      Err lapsed = c.cfg.renewal->expired(clock_.now());
      if (lapsed) co_return lapsed;
    }
    if (!windowEnd_ || !c.progressPending.load()) {
      windowEnd_ = c.beginPrimaryRecovery(clock_.now());
      if (c.cfg.OnMode) c.cfg.OnMode(path::Mode::None);
    }
    if (clock_.now() >= *windowEnd_) {
      c.event("primary_no_progress_timeout");
      co_return newClientHeartbeatTimeoutError();
    }
    c.promotionDrain.store(false);
    {
      std::lock_guard lock(c.mu);
      c.workerCancel();
    }
    const std::function<asio::awaitable<void>()> rebuilds = [cc = c_]() -> asio::awaitable<void> {
      co_await cc->jobs.wait(Context());
    };
    co_await c.observeCleanupAsync("rebuild_join", rebuilds);
    while (c.rebuildResults.tryReceive()) {
    }
    state_.rebuilding = {};
    // A qualification still running has ended with the worker context: its result goes unused.
    while (c.probeResults.tryReceive()) {
    }
    c.probing = false;
    const Context worker = replaceWorker(*windowEnd_);
    Err e = co_await c.handoff(worker, c.path.load());
    if (c.callerEnded.load() || c.caller.done()) {
      co_await stopPrimary();
      co_return c.caller.cause();
    }
    if (e) {
      if (c.sess.ctx.done()) co_return c.sess.ctx.cause();
      // The gateway's authorization may have run out while the resume was under way (its end
      // and ours are readings of two clocks): then that, not the refusal it caused, ends the run.
      if (c.cfg.renewal) {
        Err lapsed = c.cfg.renewal->expired(clock_.now());
        if (lapsed) co_return lapsed;
      }
      if (is(e, errPrimaryResumeUnavailable)) co_return e;
      // The window's end ends the session as itself, whatever the attempt was doing then: one
      // cut short by it has only the window's deadline to tell, one that failed by itself its
      // refusal, and the owner learns that the primary could not be recovered in time either way.
      if (clock_.now() >= *windowEnd_) {
        c.event("primary_no_progress_timeout");
        co_return newClientHeartbeatTimeoutError();
      }
      if (Err ended = co_await sleepFor(c.sess.ctx, clock_, kHandoffRetryPause)) co_return c.sess.ctx.cause();
      c.requestHandoff(e);
      co_return Err();
    }
    replaceWorker(std::nullopt);
    for (int s = 1; s < kModernSlots; ++s) {
      state_.retryAt[static_cast<std::size_t>(s)] = {};
      state_.attempts[static_cast<std::size_t>(s)] = 0;
      startRebuild(s, false);
    }
    if (c.probe && c.probe->route_probe == kQUICEpochRouteProbe) setNextProbe(MonoTime{});
    state_.lastHeartbeat.reset();
    co_return Err();
  }

  // A new worker context for rebuilds and probes, ending at `end` when given.
  Context replaceWorker(std::optional<MonoTime> end) {
    modernClient& c = *c_;
    WithCancel w = end ? withDeadline(c.sess.ctx, clock_, *end) : withCancel(c.sess.ctx);
    std::lock_guard lock(c.mu);
    c.workerCancel();
    c.worker = w.ctx;
    c.workerCancel = w.cancel;
    return w.ctx;
  }

  void onFailure(modernFailure& f) {
    modernClient& c = *c_;
    if (!c.currentFailure(f.index, f.owner)) return;
    if (f.index == 0) {
      c.requestHandoff(f.err);
      return;
    }
    auto old = c.detach(f.index);
    // Only owners still stopping are kept for the cleanup to wait for: on a flaky network lanes
    // fail all session long, and each one kept would hold its connections' buffers until the end.
    std::erase_if(pendingStops_, [](const ownerPtr& o) { return o->done.isSet(); });
    pendingStops_.push_back(old);
    spawn(c.ex, [](std::shared_ptr<modernClient> cc, ownerPtr o) -> asio::awaitable<void> {
      co_await cc->stopObserved(std::move(o));
    }(c_, old));
    if (f.index == 3) {
      setQualified(false);
      c.promotionDrain.store(false);
      setNextProbe(clock_.now() + kProbeInterval);
    }
    state_.retryAt[static_cast<std::size_t>(f.index)] = {};
  }

  asio::awaitable<void> stopPrimary() {
    modernClient& c = *c_;
    auto written = std::make_shared<Event>();
    Err queued = c.control(c.sess.ctx, 0, wire::kKindControl, asBytes(kPrimaryStop),
                           [written](MonoTime) { written->set(); });
    if (queued) co_return;
    WithCancel limit = withTimeout(Context(), clock_, kPrimaryStopWait);
    (void)co_await written->wait(limit.ctx);
    limit.cancel();
  }

  asio::awaitable<void> cleanup() {
    modernClient& c = *c_;
    c.sess.cancel();
    co_await tickerDone_->wait(Context());
    co_await c.watcherDone.wait(Context());
    c.sess.cancel();
    {
      std::lock_guard lock(c.mu);
      c.workerCancel();
    }
    const std::function<asio::awaitable<void>()> rebuilds = [cc = c_]() -> asio::awaitable<void> {
      co_await cc->jobs.wait(Context());
    };
    co_await c.observeCleanupAsync("rebuild_join", rebuilds);
    for (int s = 0; s < kModernSlots; ++s) {
      auto o = c.detach(s);
      if (!o) continue;
      co_await c.stopObserved(std::move(o));
    }
    // Owners a failure detached are stopped by tasks of their own; their lanes are closed.
    for (auto& o : pendingStops_) co_await o->done.wait(Context());
    const std::function<asio::awaitable<void>()> packetTasks = [cc = c_]() -> asio::awaitable<void> {
      co_await cc->packetTasks.wait(Context());
    };
    co_await c.observeCleanupAsync("device_join", packetTasks);
    c.deviceWriter.reset();
    c.admission->drain();
    c.down->drain();
    crypto::wipe(c.secret);
    for (auto& q : c.controls) {
      while (auto r = q->tryReceive()) crypto::wipe(r->body);
    }
    while (c.rebuildResults.tryReceive()) {
    }
    c.event("closed");
    sessHook_.disarm();
    callerHook_.disarm();
    c.sess.cancel();
  }

  std::shared_ptr<modernClient> c_;
  Clock& clock_;
  loopState state_;
  std::shared_ptr<std::atomic<bool>> tickDue_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Event> tickerDone_;
  std::vector<ownerPtr> pendingStops_;
  std::optional<MonoTime> windowEnd_;  // of the recovery window the loop last opened
  endHook sessHook_;
  endHook callerHook_;
};

}  // namespace

asio::awaitable<Err> runModernLoop(std::shared_ptr<modernClient> c) {
  modernLoop loop(std::move(c));
  co_return co_await loop.run();
}

}  // namespace kv::tunnel
