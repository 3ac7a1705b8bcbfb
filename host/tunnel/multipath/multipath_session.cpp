/*
 * Holds each slot's connections in a shared owner, runs a reader and a writer task for every lane
 * of it, and carries control requests and failure reports between those tasks and the rest of the
 * session. An owner is published into a slot, serves until it is cancelled or detached, and counts
 * as finished once its last lane task has returned. Requests queue for a lane's writer, and a
 * reply finds its waiting caller by its bytes and by the owner it was sent on. Slow closes and
 * joins run under a watch that can end the whole session.
 */
#include "host/tunnel/multipath/multipath_session.h"

#include <algorithm>
#include <cstring>

#include "host/base/crypto.h"
#include "host/tunnel/classic/pipelines.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/client/renewal.h"

namespace kv::tunnel {

const ErrTag errModernWriterRequired{"modern session requires cancellable packet writer"};
const ErrTag errPrimaryResumeRejected{"primary resume rejected"};
const ErrTag errDuplicateControl{"duplicate control operation"};
const ErrTag errQUICPromotionBindings{"QUIC promotion still has WSS bindings"};

namespace asio = boost::asio;

// The initialisers depend on the members' declaration order: cfg takes over the configuration
// before clock binds to the clock inside it, and the start time, the downlink and the flow table
// then use that clock.
modernClient::modernClient(const Context& callerCtx, ClientConfig config, const clientLane& primaryLane,
                           parallelOffer parallel, primaryResumeOffer resumeOffer, std::optional<quicProbeOffer> quic,
                           asio::any_io_executor executor, std::vector<asio::any_io_executor> lanes)
    : sess(withCancel(Context())),
      caller(callerCtx),
      cfg(std::move(config)),
      clock(*cfg.clock),
      ex(std::move(executor)),
      laneExecutors(std::move(lanes)),
      sid(primaryLane.sid),
      offer(std::move(parallel)),
      resume(std::move(resumeOffer)),
      probe(std::move(quic)),
      primary(primaryLane),
      began(clock.now()),
      admission(newFairClientLaneAdmission(kModernWriterLanes, kAdmissionTotalCredit, kAdmissionReserve,
                                           kAdmissionLookahead)),
      down(newClientDownlink(kModernWriterLanes, kMultipathDownlinkCapacity, kDownlinkMinimum, clock)),
      flows(clock) {
  std::optional<IpAddr> six;
  if (cfg.ExpectedIPv6.valid()) six = cfg.ExpectedIPv6;
  source = uplinkSourceCheck(cfg.ExpectedIP, cfg.EnableIPv6, six);
  v4 = cfg.ExpectedIP;
  // Without a configured IPv6 address the session uses the one derived from its IPv4 address.
  v6 = six ? *six : IPv6Lease(cfg.ExpectedIP);
  for (auto& q : controls) q = std::make_unique<Channel<modernControl>>(kModernControlQueue);
  // Fills the channel with its turns up front; a rebuild can only take a turn that is already in
  // it.
  for (int i = 0; i < kRebuildTurns; ++i) rebuildTurns.trySend(i);
  for (int i = 0; i < kModernWriterLanes; ++i) admission->queue(i).setAckPriority(true);
}

modernClient::~modernClient() { crypto::wipe(secret); }

asio::any_io_executor modernClient::laneExecutor(int slot) const { return laneExecutorOf(laneExecutors, slot, ex); }

// The executors of slots 1 to 3 come first in the list, so stream 0 of the pool is found at index
// kModernSlots - 1. A shorter list falls back to the last slot's executor.
asio::any_io_executor modernClient::poolLaneExecutor(int n) const {
  const auto at = static_cast<std::size_t>(kModernSlots - 1 + n);
  return at < laneExecutors.size() ? laneExecutors[at] : laneExecutor(kModernSlots - 1);
}

// Returns null when refused. The slot's previous pointer is simply replaced, not stopped, so an
// earlier owner has to be detached and stopped by the caller.
ownerPtr modernClient::publish(int slot, std::vector<clientLane> lanes, bool quic, std::uint64_t version,
                               std::optional<std::uint64_t> expectedPath) {
  auto owner = std::make_shared<modernOwner>();
  owner->lanes = std::move(lanes);
  owner->ctx = withCancel(sess.ctx);
  owner->version = version;
  owner->quic = quic;
  bool refused = false;
  {
    std::lock_guard lock(mu);
    // Tested under the same lock as the store, so detach() and the slot look-ups see either no new
    // owner or a fully filled one. A path number that has changed means the lanes were built for
    // an earlier path.
    refused = sess.ctx.done() || (expectedPath && *expectedPath != path.load());
    if (!refused) owners[static_cast<std::size_t>(slot)] = owner;
  }
  if (refused) {
    owner->ctx.cancel();
    observeCleanup("candidate_close", [owner] {
      for (auto& l : owner->lanes) l.close();
    });
    // No lane task will ever run for this owner, so done is set here; otherwise a wait on it would
    // never return.
    owner->done.set();
    return nullptr;
  }
  flowChanged.notify();
  auto self = shared_from_this();
  spawn(ex, [](std::shared_ptr<modernClient> c, ownerPtr o, int s) -> asio::awaitable<void> {
    WaitGroup tasks;
    for (std::size_t i = 0; i < o->lanes.size(); ++i) {
      // The pool's streams 0 to 3 serve writer lanes 3 to 6, while all of them still report under
      // the one slot. A WebSocket lane uses its slot number.
      const int w = o->quic ? static_cast<int>(i) + 3 : s;
      const auto at = o->quic ? c->poolLaneExecutor(static_cast<int>(i)) : c->laneExecutor(s);
      // Counted before either task is spawned, so one that ends at once cannot bring the count to
      // zero early.
      tasks.add(2);
      spawnOnLane(at, c->ex, [](std::shared_ptr<modernClient> cc, ownerPtr oo, int ss, int ww, clientLane l,
                                WaitGroup* g) -> asio::awaitable<void> {
        co_await cc->read(oo, ss, ww, std::move(l));
        g->done();
      }(c, o, s, w, o->lanes[i], &tasks));
      spawnOnLane(at, c->ex, [](std::shared_ptr<modernClient> cc, ownerPtr oo, int ss, int ww, clientLane l,
                                WaitGroup* g) -> asio::awaitable<void> {
        co_await cc->write(oo, ss, ww, std::move(l));
        g->done();
      }(c, o, s, w, o->lanes[i], &tasks));
    }
    // The lane tasks hold a bare pointer to the WaitGroup in this coroutine's frame. Waiting on a
    // context that never ends keeps the frame alive until the last of them is through.
    co_await tasks.wait(Context());
    o->done.set();
  }(self, owner, slot));
  return owner;
}

// Only empties the slot: the owner's tasks keep running until the returned pointer is passed to
// stop(). Null if the slot was empty.
ownerPtr modernClient::detach(int slot) {
  ownerPtr o;
  {
    std::lock_guard lock(mu);
    o = std::move(owners[static_cast<std::size_t>(slot)]);
    owners[static_cast<std::size_t>(slot)].reset();
  }
  flowChanged.notify();
  return o;
}

// Must not be awaited from one of the owner's own readers or writers: done is set only after they
// return, so the wait would never end. The wait itself cannot be cancelled.
asio::awaitable<void> modernClient::stop(ownerPtr owner) {
  if (!owner) co_return;
  owner->ctx.cancel();
  for (auto& l : owner->lanes) {
    if (l.close) l.close();
  }
  co_await owner->done.wait(Context());
}

bool modernClient::current(int slot, const ownerPtr& owner) {
  std::lock_guard lock(mu);
  return owners[static_cast<std::size_t>(slot)] == owner && owner->live();
}

// Compares identity only, because report() cancels the owner before queueing its failure and
// current() would then say no.
bool modernClient::currentFailure(int slot, const ownerPtr& owner) {
  std::lock_guard lock(mu);
  return owners[static_cast<std::size_t>(slot)] == owner;
}

std::array<bool, kModernWriterLanes> modernClient::activeLanes() {
  std::lock_guard lock(mu);
  return activeLanesLocked();
}

std::array<bool, kModernWriterLanes> modernClient::activeLanesLocked() const {
  std::array<bool, kModernWriterLanes> active{};
  for (int s = 0; s < kModernSlots; ++s) {
    const auto& o = owners[static_cast<std::size_t>(s)];
    if (!o || !o->live()) continue;
    active[static_cast<std::size_t>(s)] = true;
    // A live pool in slot 3 with only slot 0 beside it gives lanes 0, 3, 4, 5 and 6.
    if (s == 3 && o->quic) active[4] = active[5] = active[6] = true;
  }
  return active;
}

modernClient::laneLoads modernClient::loads() {
  laneLoads l;
  // The locks nest in the data plane's order. route() calls this with the flow table already
  // locked, so nothing in here may take that lock.
  admission->withFairLock([&](const clientFairLoads& f) {
    down->withLock([&] {
      for (int i = 0; i < kModernWriterLanes; ++i) {
        const auto w = static_cast<std::size_t>(i);
        // A lane with 5 packets queued downstream and 2 admitted but unwritten has load 5, not 7.
        l.load[w] = std::max(static_cast<int>(down->depth(i)), f.outstanding[w]);
      }
      l.writing = down->writing();
    });
  });
  return l;
}

bool modernClient::slotQuic(int slot) {
  std::lock_guard lock(mu);
  const auto& o = owners[static_cast<std::size_t>(slot)];
  return o && o->live() && o->quic;
}

void modernClient::wakeWriter(int lane) {
  admission->queue(lane).ready().notify();
  // A WebSocket lane in slot 3 serves the pool's writer lanes as well.
  if (lane > 3) admission->queue(3).ready().notify();
}

// The payload is copied, so the caller's buffer may go once this returns. On a full queue the copy
// is zeroed and `written` is not called.
Err modernClient::control(const Context& ctx, int lane, std::uint8_t kind, std::span<const std::uint8_t> payload,
                          std::function<void(MonoTime)> written) {
  if (ctx.done()) return ctx.cause();
  modernControl r;
  r.kind = kind;
  r.body.assign(payload.begin(), payload.end());
  r.written = std::move(written);
  if (!controls[static_cast<std::size_t>(lane)]->tryOffer(r)) {
    crypto::wipe(r.body);
    return Err::make(errControlQueueFull);
  }
  wakeWriter(lane);
  return {};
}

// A reply repeats the request's bytes, so the whole message is the key and two identical requests
// cannot wait at once.
asio::awaitable<Err> modernClient::rpc(const Context& ctx, std::span<const std::uint8_t> message) {
  const std::vector<std::uint8_t> key(message.begin(), message.end());
  ownerPtr owner;
  auto reply = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu);
    owner = owners[0];
    if (!owner || !owner->live()) co_return Err::make(errClosedPipe);
    if (pending.count(key)) co_return Err::make(errDuplicateControl);
    // Registered before the message is queued, so that even an immediate reply finds its entry.
    pending[key] = modernRPC{owner, reply};
  }
  Err result = control(ctx, 0, wire::kKindControl, message);
  if (!result) {
    WithCancel wait = withCancel(ctx);
    // The reply can only come on this owner's connection, so the wait also ends with the owner,
    // not just with the caller's context.
    ScopedHook ownerEnded(owner->ctx.ctx, [cancel = wait.cancel] { cancel(); });
    Err ended = co_await reply->wait(wait.ctx);
    wait.cancel();
    if (ended) result = ctx.done() ? ctx.cause() : Err::make(errClosedPipe);
  }
  std::lock_guard lock(mu);
  // Reached on success and failure alike, so the same message can be sent again. A refused
  // duplicate returns earlier and leaves the first request's entry alone.
  pending.erase(key);
  co_return result;
}

// The owner must match too: the same bytes arriving on another connection do not complete the
// request. Replies nobody waits for are ignored.
void modernClient::answer(const ownerPtr& owner, std::span<const std::uint8_t> reply) {
  const std::vector<std::uint8_t> key(reply.begin(), reply.end());
  std::lock_guard lock(mu);
  auto it = pending.find(key);
  if (it != pending.end() && it->second.owner == owner) it->second.reply->notify();
}

asio::awaitable<void> modernClient::report(int slot, ownerPtr owner, Err err) {
  // When one lane task fails, the others of that owner usually fail after it; once the owner is
  // cancelled their reports end here.
  if (!owner->live()) co_return;
  owner->ctx.cancel();
  observeCleanup("transport_close", [owner] {
    for (auto& l : owner->lanes) {
      if (l.close) l.close();
    }
  });
  modernFailure f{slot, std::move(owner), std::move(err)};
  // Waits for room in the failure queue, but only as long as the session lasts.
  Err sent = co_await failures.send(sess.ctx, std::move(f));
  if (!sent) wake.notify();
}

void modernClient::observeCleanup(std::string_view step, const std::function<void()>& fn) {
  observeClientCleanupAfter(clock, kCleanupWatchLimit, step, fn, cleanupObserver());
}

std::function<void(std::string_view)> modernClient::cleanupObserver() {
  // A weak pointer, since the observer may outlive the session and must not keep it alive. Only
  // the first overrun cancels the session and calls the hook.
  std::weak_ptr<modernClient> self = weak_from_this();
  return [self](std::string_view overran) {
    auto c = self.lock();
    if (!c || c->cleanupReported.exchange(true)) return;
    c->sess.cancel(Err::make(errCleanupPending));
    c->wake.notify();
    if (c->cfg.OnCleanupTimeout) c->cfg.OnCleanupTimeout(overran);
  };
}

// Every argument of the awaited call is moved from a named local: g++ 12 destroys the argument
// objects of a co_await expression twice, which only an emptied object survives.
asio::awaitable<void> modernClient::observeCleanupAsync(std::string_view step,
                                                         const std::function<asio::awaitable<void>()>& fn) {
  std::string name(step);
  std::function<asio::awaitable<void>()> cleanup = fn;
  std::function<void(std::string_view)> observer = cleanupObserver();
  co_await observeClientCleanupAfterAsync(clock, kCleanupWatchLimit, std::move(name), std::move(cleanup),
                                          std::move(observer));
}

asio::awaitable<void> modernClient::stopObserved(ownerPtr owner) {
  std::string name("transport_join");
  std::function<asio::awaitable<void>()> join = [this, owner]() -> asio::awaitable<void> { co_await stop(owner); };
  std::function<void(std::string_view)> observer = cleanupObserver();
  co_await observeClientCleanupAfterAsync(clock, kCleanupWatchLimit, std::move(name), std::move(join),
                                          std::move(observer));
}

void modernClient::requestHandoff(Err reason) {
  {
    std::lock_guard lock(mu);
    // The first reason is kept until it is cleared, and it is stored before the flag is raised, so
    // whoever sees the flag finds the reason.
    if (!handoffReason) handoffReason = std::move(reason);
  }
  handoffRequested.store(true);
  wake.notify();
}

void modernClient::event(std::string_view name, int lane, bool quic, std::uint32_t probeNumber, Duration elapsed) {
  if (!cfg.OnSessionEvent) return;
  ClientSessionEvent e;
  if (cfg.renewal) e.Renewal = cfg.renewal->snapshot();
  // A snapshot skips the walk over every binding slot and leaves the flow counts at their
  // defaults. The table's lock is released before `mu` is taken.
  if (name != "snapshot") {
    auto t = flows.lock();
    for (std::size_t i = 0; i < kFlowBindingSlots; ++i) {
      const recyclableServerEntry& b = t.slot(i);
      if (!b.bound || b.retired) continue;
      // Closing and frozen flows are counted within the live ones, not beside them. The clamp
      // keeps the index inside the four per-slot counters.
      const auto l = static_cast<std::size_t>(std::clamp(b.lane, 0, 3));
      e.FlowLive[l]++;
      if (b.closing()) e.FlowClosing[l]++;
      if (b.frozen) e.FlowFrozen[l]++;
      e.FlowRefs[l] += b.refs.load(std::memory_order_relaxed);
    }
  }
  e.UncertainWrites = uncertainWrites.load();
  e.AtUS = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - began).count();
  {
    std::lock_guard lock(mu);
    // Read together with the epoch under one lock, so the two belong to the same moment.
    e.Active = activeLanesLocked();
    e.Epoch = epoch;
  }
  e.Phase = std::string(name);
  e.Lane = lane;
  e.QUIC = quic;
  e.Probe = probeNumber;
  e.ElapsedUS = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  for (int w = 0; w < kModernWriterLanes; ++w) {
    e.Up[static_cast<std::size_t>(w)] = up[static_cast<std::size_t>(w)].load();
    e.Down[static_cast<std::size_t>(w)] = received[static_cast<std::size_t>(w)].load();
    e.Bindings[static_cast<std::size_t>(w)] = bindings[static_cast<std::size_t>(w)].load();
  }
  e.Drops = drops.load();
  // Events reach the callback one at a time. It must not raise another event itself, because this
  // mutex is not recursive.
  std::lock_guard lock(eventMu);
  cfg.OnSessionEvent(e);
}

}  // namespace kv::tunnel
