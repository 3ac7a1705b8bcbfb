// The multipath session's main loop: the one place that decides about lanes. It ticks every
// 200 ms (primary health, gateway renewal, downlink stall, heartbeats, retirement, rebuilds,
// traffic, a snapshot), takes lane failures and rebuild results, and takes the session down in a
// fixed order when it ends. Also the WebSocket lane rebuild with its back-off.

#include <algorithm>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/tunnel/multipath_session.h"
#include "host/tunnel/pipelines.h"
#include "host/tunnel/renewal.h"
#include "host/tunnel/run_client.h"

namespace kv::tunnel {

namespace asio = boost::asio;

// One coroutine owns the lane bookkeeping, and the other tasks reach it through queues and flags:
// they store the item first and then notify one wake signal. After each handled item the loop
// starts again at the top, so the order of its checks is their priority and an ended session is
// noticed first. Rebuilds run as tasks of their own, which prepare a slot, open a lane, commit it,
// publish it and queue a result. A handoff of the primary cancels and joins those tasks before it
// moves the path, then starts them afresh. Cleanup joins every task before it frees what that task
// uses.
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

// Replaces the lane in one slot: the old owner is stopped before the new generation is prepared,
// opened and committed. An error leaves the slot empty, and onRebuild() sets the time of the next
// try.
asio::awaitable<Err> modernClient::rebuildLane(const Context& ctx, int slot, bool quic, std::uint64_t atPath) {
  if (ctx.done()) co_return ctx.cause();
  // The pool's promotion and dial arrive with the QUIC path; until then every rebuild is a
  // WebSocket lane.
  (void)quic;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    // Each try takes a new number under the lock, and prepare, open, commit and publish all carry
    // it, which tells this try apart from an earlier one for the same slot.
    generation = ++nextGeneration[static_cast<std::size_t>(slot)];
  }
  if (auto old = detach(slot)) {
    co_await stopObserved(std::move(old));
  }
  if (Err e = co_await prepareLane(ctx, slot, generation)) co_return e;
  auto lane = co_await openClientLane(sess.ctx, ctx, offer, slot, generation, cfg, sid);
  if (!lane) co_return lane.error();
  std::vector<clientLane> lanes{std::move(*lane)};
  auto closeCandidate = [&] {
    observeCleanup("candidate_close", [&lanes] {
      for (auto& l : lanes) l.close();
    });
  };
  const auto commit = laneControl(slot, true, generation);
  if (Err e = co_await rpc(ctx, commit)) {
    closeCandidate();
    co_return e;
  }
  // The commit suspends, and a handoff may cancel this job or move the path meanwhile. A lane
  // opened for the old path must not be published on the new one, so both are checked again here.
  if (!ctx.done() && path.load() == atPath) {
    if (publish(slot, std::move(lanes), false, generation, atPath)) {
      event("auxiliary_ready", slot, false);
      co_return Err();
    }
    co_return Err::make(errCanceled);
  }
  closeCandidate();
  co_return Err::make(errCanceled);
}

namespace {

// Doubles from one second and stops at sixteen: attempts 1, 2, 3, 4 and 5 give 1, 2, 4, 8 and 16
// s, and 9 still gives 16 s. Attempts must be at least 1, since 0 would shift by a negative count.
Duration retryDelay(int attempts) {
  const int shift = std::min(attempts - 1, 4);
  return std::chrono::seconds(1) * (1 << shift);
}

// The main loop's own state.
struct loopState {
  std::array<MonoTime, kModernSlots> retryAt{};  // zero: at once
  std::array<int, kModernSlots> attempts{};
  // Set by startRebuild() and cleared when the result is taken or a handoff discards it; while
  // set, the slot gets no second job.
  std::array<bool, kModernSlots> rebuilding{};
  // Empty means a heartbeat is due at the next tick, which is how a finished handoff asks for one.
  std::optional<MonoTime> lastHeartbeat;
  std::optional<MonoTime> lastRetire;
  // Totals as of the last tick; OnTraffic gets the difference, so 1000 then 1500 bytes reports
  // 500.
  std::uint64_t reportedUp = 0;
  std::uint64_t reportedDown = 0;
};

// The state here needs no lock because the loop's coroutine alone touches it; spawned tasks get
// the client and shared flags, not this object.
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
    // Counted before the two tasks are spawned, so that the join in cleanup() cannot pass before
    // they have begun.
    c.packetTasks.add(2);
    c.deviceWriter = std::make_unique<deviceThread>();
    // The client goes in as a parameter because a coroutine's frame keeps its parameters, while a
    // lambda's captures would die with the temporary lambda.
    spawn(c.ex, [](std::shared_ptr<modernClient> cc) -> asio::awaitable<void> { co_await cc->uplink(); }(c_));
    spawn(c.deviceWriter->executor(),
          [](std::shared_ptr<modernClient> cc) -> asio::awaitable<void> { co_await cc->writeDevice(); }(c_));
    // Each hook's lock may give it the last reference once the loop has been woken; the work it
    // holds keeps the network thread's io_context alive until that reference is gone.
    sessHook_ = c.sess.ctx.onEnd([weak = std::weak_ptr<modernClient>(c_), work = trackedWork(c.ex)] {
      if (auto cc = weak.lock()) cc->wake.notify();
    });
    callerHook_ = c.caller.onEnd([weak = std::weak_ptr<modernClient>(c_), work = trackedWork(c.ex)] {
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
        // Stored before the wake-up, or the loop could wake, find nothing due and sleep again.
        // Being a flag, several ticks missed during a long step collapse into one.
        due->store(true);
        cc->wake.notify();
      }
      done->set();
    }(c_, tickDue_, tickerDone_));
    startRebuild(1, false);
    startRebuild(2, false);
  }

  asio::awaitable<Err> loop() {
    modernClient& c = *c_;
    for (;;) {
      if (c.sess.ctx.done()) co_return c.sess.ctx.cause();
      // Checked before the queues, so that a caller's stop is not delayed by pending lane work;
      // the gateway is told first, while the session still runs.
      if (c.callerEnded.load() || c.caller.done()) {
        co_await stopPrimary();
        co_return c.caller.cause();
      }
      if (auto e = c.deviceErrors->tryReceive()) co_return clientDeviceFailure(*e);
      if (auto f = c.failures.tryReceive()) {
        onFailure(*f);
        continue;
      }
      if (auto r = c.rebuildResults.tryReceive()) {
        onRebuild(*r);
        continue;
      }
      // Cleared before the handoff runs, so that a request raised during it, such as its own
      // retry, is kept for the next pass.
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
      // Three outcomes: an error ends the session, an empty result means nothing is due, and a
      // record is queued on the primary.
      auto record = c.cfg.renewal->step(now);
      if (!record) {
        c.event("gateway_renewal_failed");
        co_return record.error();
      }
      if (*record) {
        if (c.sess.ctx.done()) co_return c.sess.ctx.cause();
        Err queued = c.control(c.sess.ctx, 0, wire::kKindControl, **record);
        c.cfg.renewal->submitted(now, !queued);
        // A full control queue is tolerated: the renewal has just been told that the record was
        // not queued, and the session goes on. Other queueing errors end it.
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
    // Returns without an error, since a silent primary is first given a handoff; the rest of the
    // tick is skipped, so no heartbeat is queued on the lane about to be replaced.
    if (c.health.expired(now, c.down->locallyBlocked())) {
      c.requestHandoff(newClientHeartbeatTimeoutError());
      co_return Err();
    }
    // No new token is offered while one is pending, so the answer awaited is not displaced by a
    // later heartbeat.
    if ((!state_.lastHeartbeat || now - *state_.lastHeartbeat >= kMultipathHeartbeatInterval) && !c.health.pending()) {
      heartbeatToken token{};
      if (Err e = crypto::randomBytes(token)) co_return e;
      c.health.offer(token);
      clientPrimaryHealth* health = &c.health;
      (void)c.control(c.sess.ctx, 0, wire::kKindControl, token,
                      [health, token](MonoTime t) { health->sent(t, token); });
      const auto live = c.liveSlots();
      const bool pool = c.slotQuic(3);
      for (int w = 1; w < kModernWriterLanes; ++w) {
        // Writer lanes from 3 up share slot 3's liveness, and those from 4 up also need it to be
        // QUIC. Lane 5, for example, looks at live[3] and is skipped when pool is false.
        if (!live[static_cast<std::size_t>(std::min(w, 3))] || (w >= 4 && !pool)) continue;
        (void)c.control(c.sess.ctx, w, wire::kKindControl, token);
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
      c.cfg.OnTraffic(up - state_.reportedUp, down - state_.reportedDown);
    }
    state_.reportedUp = up;
    state_.reportedDown = down;
    c.event("snapshot");
    co_return Err();
  }

  void schedule(MonoTime now) {
    const auto live = c_->liveSlots();
    // Starts at 1 because the primary in slot 0 is moved by a handoff, not rebuilt.
    for (int s = 1; s < kModernSlots; ++s) {
      const auto i = static_cast<std::size_t>(s);
      if (!live[i] && !state_.rebuilding[i] && now >= state_.retryAt[i]) startRebuild(s, false);
    }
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
    // The limit also covers the wait for a turn, so a job queued behind others has less time left
    // to build its lane.
    WithCancel job = withTimeout(worker, clock_, kRebuildLimit);
    // Remembered at the start, so that a result which arrives after the path has moved can be
    // recognised as stale.
    const std::uint64_t atPath = c.path.load();
    c.jobs.add();
    spawn(c.ex, [](std::shared_ptr<modernClient> cc, WithCancel j, int s, bool q, std::uint64_t p) -> asio::awaitable<void> {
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
      // Comes after the result is sent, so whoever has joined the jobs can empty the result queue
      // without one arriving later.
      cc->jobs.done();
    }(c_, job, slot, quic, atPath));
  }

  void onRebuild(const jobResult& r) {
    modernClient& c = *c_;
    const auto i = static_cast<std::size_t>(r.index);
    // Cleared before the path check; otherwise a stale result would leave the slot marked busy and
    // schedule() would pass it over.
    state_.rebuilding[i] = false;
    if (r.path != c.path.load()) return;
    if (!r.err) {
      state_.attempts[i] = 0;
      state_.retryAt[i] = {};
      return;
    }
    const int n = ++state_.attempts[i];
    state_.retryAt[i] = clock_.now() + retryDelay(n);
    c.event("auxiliary_retry", r.index, r.quic);
  }

  // A handoff request: the primary moves within the recovery window, auxiliary work restarts
  // once it has. An error ends the session.
  asio::awaitable<Err> onHandoff() {
    modernClient& c = *c_;
    // A retry while progress is still pending keeps the first deadline, so repeated attempts
    // cannot stretch the recovery window.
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
    // The function is a named local because the coroutine reads its capture through it, so it must
    // live until the await below ends.
    const std::function<asio::awaitable<void>()> rebuilds = [cc = c_]() -> asio::awaitable<void> {
      co_await cc->jobs.wait(Context());
    };
    co_await c.observeCleanupAsync("rebuild_join", rebuilds);
    // These results come from the jobs just cancelled; taken as failures they would add back-off
    // to slots that are about to start afresh.
    while (c.rebuildResults.tryReceive()) {
    }
    state_.rebuilding = {};
    const Context worker = replaceWorker(*windowEnd_);
    Err e = co_await c.handoff(worker, c.path.load());
    if (c.callerEnded.load() || c.caller.done()) {
      co_await stopPrimary();
      co_return c.caller.cause();
    }
    if (e) {
      if (c.sess.ctx.done()) co_return c.sess.ctx.cause();
      if (is(e, errPrimaryResumeUnavailable) || clock_.now() >= *windowEnd_) co_return e;
      if (Err ended = co_await sleepFor(c.sess.ctx, clock_, kHandoffRetryPause)) co_return c.sess.ctx.cause();
      c.requestHandoff(e);
      co_return Err();
    }
    // The handoff's worker ends with the recovery window, which would cut off the new rebuilds, so
    // they get one bound to the session alone.
    replaceWorker(std::nullopt);
    for (int s = 1; s < kModernSlots; ++s) {
      state_.retryAt[static_cast<std::size_t>(s)] = {};
      state_.attempts[static_cast<std::size_t>(s)] = 0;
      startRebuild(s, false);
    }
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
    // A failure may be reported by an owner that has since been replaced; acting on it would take
    // down its healthy successor.
    if (!c.currentFailure(f.index, f.owner)) return;
    if (f.index == 0) {
      c.requestHandoff(f.err);
      return;
    }
    auto old = c.detach(f.index);
    // Stopping runs in a task of its own so that the loop is not held up; the owner is kept here
    // for cleanup() to wait on.
    pendingStops_.push_back(old);
    spawn(c.ex, [](std::shared_ptr<modernClient> cc, ownerPtr o) -> asio::awaitable<void> {
      co_await cc->stopObserved(std::move(o));
    }(c_, old));
    if (f.index == 3) c.promotionDrain.store(false);
    state_.retryAt[static_cast<std::size_t>(f.index)] = {};
  }

  asio::awaitable<void> stopPrimary() {
    modernClient& c = *c_;
    // Shared with the callback, which may still run after the wait below has timed out.
    auto written = std::make_shared<Event>();
    Err queued = c.control(c.sess.ctx, 0, wire::kKindControl, asBytes(kPrimaryStop),
                           [written](MonoTime) { written->set(); });
    if (queued) co_return;
    // Built on a fresh context because the caller's has already ended and would cut the wait short
    // at once.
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
    // Joined before the slots are emptied, since a rebuild still running could publish a lane into
    // a slot already detached.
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
    // The device writer's coroutine runs on the thread that the next step destroys, so it must
    // have finished first.
    co_await c.observeCleanupAsync("device_join", packetTasks);
    c.deviceWriter.reset();
    c.admission->drain();
    c.down->drain();
    crypto::wipe(c.secret);
    // Control records still queued will not be sent, and their bodies are wiped rather than just
    // released.
    for (auto& q : c.controls) {
      while (auto r = q->tryReceive()) crypto::wipe(r->body);
    }
    while (c.rebuildResults.tryReceive()) {
    }
    c.event("closed");
    c.sess.ctx.removeOnEnd(sessHook_);
    c.caller.removeOnEnd(callerHook_);
    c.sess.cancel();
  }

  std::shared_ptr<modernClient> c_;
  Clock& clock_;
  loopState state_;
  std::shared_ptr<std::atomic<bool>> tickDue_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Event> tickerDone_;
  std::vector<ownerPtr> pendingStops_;
  std::optional<MonoTime> windowEnd_;  // of the recovery window the loop last opened
  Context::HookId sessHook_ = 0;
  Context::HookId callerHook_ = 0;
};

}  // namespace

asio::awaitable<Err> runModernLoop(std::shared_ptr<modernClient> c) {
  // The loop object lives in this coroutine's frame, which lasts until run() has finished its
  // cleanup.
  modernLoop loop(std::move(c));
  co_return co_await loop.run();
}

}  // namespace kv::tunnel
