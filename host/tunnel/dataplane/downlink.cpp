#include "host/tunnel/dataplane/downlink.h"

#include <algorithm>

namespace kv::tunnel {

const ErrTag errClientPacketDeliveryStalled{"client packet delivery stalled"};
const ErrTag errDownlinkAccounting{"downlink accounting"};
const ErrTag errStartupDataCapacity{"startup data capacity"};

namespace {

packetPayload payloadOf(outbound&& o) {
  packetPayload p;
  p.data = o.payload;
  o.payload = {};
  static_cast<heldPacket&>(p) = std::move(static_cast<heldPacket&>(o));
  return p;
}

}  // namespace

// A reader parked for room, with the limit of its call (set at the call's first wait).
struct clientDownlink::laneWaiter : detail::ParkedWaiter {
  MonoTime limit{};
  bool expired = false;
};

// The one clock timer behind every reader's wait limit, armed for the earliest limit of the
// parked readers. Shared with the timer's callback, so that a timer firing as the downlink goes
// away finds it gone. Lock order: `mu`, then the downlink's (taken only while expiring readers);
// the downlink never takes `mu` while holding its own, and the clock is called with neither held.
struct clientDownlink::limitWatch {
  explicit limitWatch(clientDownlink& d) : owner(&d), clock(d.clock_) {}

  std::mutex mu;
  clientDownlink* owner;  // none once the downlink is gone
  Clock& clock;
  std::optional<MonoTime> armedAt;
  Clock::TimerId timer = 0;
  std::uint64_t generation = 0;  // moves on with every timer set, so a replaced one does nothing

  // Makes sure a timer is due at `at` or earlier.
  static void need(const std::shared_ptr<limitWatch>& w, MonoTime at) {
    Clock::TimerId replaced = 0;
    std::uint64_t mine = 0;
    {
      std::lock_guard lock(w->mu);
      if (!w->owner || (w->armedAt && *w->armedAt <= at)) return;
      replaced = w->timer;
      w->timer = 0;
      w->armedAt = at;
      mine = ++w->generation;
    }
    if (replaced) w->clock.cancel(replaced);
    Clock::TimerId id = w->clock.schedule(at, [w, mine] { fire(w, mine); });
    {
      std::lock_guard lock(w->mu);
      if (w->generation == mine && w->armedAt) {
        w->timer = id;
        return;
      }
    }
    w->clock.cancel(id);  // fired already, or replaced meanwhile
  }

  static void fire(const std::shared_ptr<limitWatch>& w, std::uint64_t mine) {
    std::optional<MonoTime> next;
    {
      std::lock_guard lock(w->mu);
      if (!w->owner || w->generation != mine) return;
      w->armedAt.reset();
      w->timer = 0;
      next = w->owner->expireReaders(w->clock.now());
    }
    if (next) need(w, *next);
  }
};

clientDownlink::clientDownlink(int lanes, std::size_t capacity, std::size_t minimum, Clock& clock)
    : lanes_(std::max(lanes, 1)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      minimum_(std::min(capacity_ / static_cast<std::size_t>(lanes_), minimum)),
      clock_(clock),
      space_(static_cast<std::size_t>(lanes_)),
      watch_(std::make_shared<limitWatch>(*this)) {
  for (int i = 0; i < lanes_; ++i) {
    // Each queue could take the whole shared capacity, so the accounting alone decides.
    auto q = newDownstreamQueue(capacity_);
    q->setAckPriority(true);
    queues_.push_back(std::move(q));
  }
  startup_.reserve(kStartupPackets);
}

clientDownlink::~clientDownlink() {
  Clock::TimerId timer = 0;
  {
    std::lock_guard lock(watch_->mu);  // waits out a timer that is expiring readers right now
    watch_->owner = nullptr;
    timer = watch_->timer;
    watch_->timer = 0;
  }
  if (timer) clock_.cancel(timer);
}

std::unique_ptr<clientDownlink> newClientDownlink(int lanes, std::size_t capacity, std::size_t minimum, Clock& clock) {
  return std::make_unique<clientDownlink>(lanes, capacity, minimum, clock);
}

Err clientDownlink::appendStartup(packetPayload& packet) {
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  if (startup_.size() >= kStartupPackets) return Err::make(errStartupDataCapacity);
  startup_.push_back(std::move(packet));
  ready_.wakeOne(&wakeups);
  return {};
}

bool clientDownlink::admitLocked(int lane, outbound& packet, bool wakeLater, bool& accountingFault,
                                 detail::Wakeups& wakeups) {
  // Room owed to the other lanes: what each is short of its guaranteed share.
  std::size_t owed = 0;
  for (int j = 0; j < lanes_; ++j) {
    if (j == lane) continue;
    std::size_t d = queues_[static_cast<std::size_t>(j)]->depth();
    if (d < minimum_) owed += minimum_ - d;
  }
  std::size_t held = used_ + (startup_.size() - startupAt_);
  if (owed >= capacity_ || held >= capacity_ - owed) return false;
  packet.kind = wire::kKindData;
  if (!queues_[static_cast<std::size_t>(lane)]->push(packet).accepted) {
    accountingFault = true;
    return false;
  }
  ++used_;
  if (wakeLater) {
    wakeOwed_.store(true, std::memory_order_relaxed);
  } else {
    wakeOwedLocked(wakeups);
  }
  return true;
}

void clientDownlink::wakeOwedLocked(detail::Wakeups& wakeups) {
  wakeOwed_.store(false, std::memory_order_relaxed);
  ready_.wakeOne(&wakeups);
}

void clientDownlink::wakeWriter() {
  if (!wakeOwed_.load(std::memory_order_relaxed)) return;
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  if (wakeOwed_.load(std::memory_order_relaxed)) wakeOwedLocked(wakeups);
}

bool clientDownlink::tryEnqueue(int lane, outbound& packet) {
  if (lane < 0 || lane >= lanes_) return false;
  bool fault = false;
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  return admitLocked(lane, packet, false, fault, wakeups);
}

boost::asio::awaitable<Err> clientDownlink::enqueue(Context ctx, int lane, outbound& packet, bool wakeLater) {
  if (lane < 0 || lane >= lanes_) co_return Err::make("downlink: no lane " + std::to_string(lane));
  laneWaiter w;
  bool waited = false;
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(mu_);
      bool fault = false;
      if (admitLocked(lane, packet, wakeLater, fault, wakeups)) co_return Err();
      if (fault) co_return Err::make(errDownlinkAccounting);
      // The writer may be asleep beside packets it was not told of; only it makes room.
      if (wakeOwed_.load(std::memory_order_relaxed)) wakeOwedLocked(wakeups);
      MonoTime now = clock_.now();
      if (!waited) {
        // The limit runs from the call's first wait; later waits of the same call keep it.
        waited = true;
        w.limit = now + kDownlinkWaitLimit;
      }
      if (now >= w.limit) co_return Err::make(errClientPacketDeliveryStalled);
      w.expired = false;
      w.park(space_[static_cast<std::size_t>(lane)]);
    }
    limitWatch::need(watch_, w.limit);
    co_await w.sleep(ctx);
    bool expired = false;
    {
      std::lock_guard lock(mu_);
      w.leave();
      expired = w.expired;
    }
    if (expired) co_return ctx.done() ? ctx.cause() : Err::make(errClientPacketDeliveryStalled);
  }
}

std::optional<MonoTime> clientDownlink::expireReaders(MonoTime now) {
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  std::optional<MonoTime> next;
  for (auto& readers : space_) {
    readers.wakeIf(wakeups, [&](detail::ParkedWaiter& p) {
      auto& r = static_cast<laneWaiter&>(p);
      if (r.limit <= now) return r.expired = true;
      if (!next || r.limit < *next) next = r.limit;
      return false;
    });
  }
  return next;
}

bool clientDownlink::takeLocked(packetPayload& out, detail::Wakeups& wakeups) {
  if (startupAt_ < startup_.size()) {
    out = std::move(startup_[startupAt_++]);
    if (startupAt_ == startup_.size()) {
      startup_.clear();  // keeps its storage
      startupAt_ = 0;
    }
    raiseSpaceLocked(wakeups);
    return true;
  }
  outbound o;
  for (int k = 0; k < lanes_; ++k) {
    int lane = (cursor_ + k) % lanes_;
    downstreamQueue& q = *queues_[static_cast<std::size_t>(lane)];
    // Pushes to the lane queues happen only under our lock, so a depth of 0 is exact here.
    if (q.depth() != 0 && q.pop(o)) {
      --used_;
      cursor_ = (lane + 1) % lanes_;
      out = payloadOf(std::move(o));
      raiseSpaceLocked(wakeups);
      return true;
    }
  }
  return false;
}

void clientDownlink::raiseSpaceLocked(detail::Wakeups& wakeups) {
  for (auto& readers : space_) readers.wakeOne(&wakeups);
}

bool clientDownlink::tryTake(packetPayload& out) {
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  return takeLocked(out, wakeups);
}

boost::asio::awaitable<Result<packetPayload>> clientDownlink::take(Context ctx) {
  detail::ParkedWaiter w;
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(mu_);
      packetPayload out;
      if (takeLocked(out, wakeups)) co_return std::move(out);
      w.park(ready_);
    }
    co_await w.sleep(ctx);
    std::lock_guard lock(mu_);
    w.leave();
  }
}

boost::asio::awaitable<Result<std::size_t>> clientDownlink::takeBatch(Context ctx, std::span<packetPayload> out) {
  detail::ParkedWaiter w;
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(mu_);
      std::size_t n = 0;
      while (n < out.size() && takeLocked(out[n], wakeups)) ++n;
      if (n > 0) co_return n;
      w.park(ready_);
    }
    co_await w.sleep(ctx);
    std::lock_guard lock(mu_);
    w.leave();
  }
}

bool clientDownlink::locallyBlocked() const {
  if (writing()) return true;
  std::lock_guard lock(mu_);
  return used_ > 0 || startupAt_ < startup_.size();
}

bool clientDownlink::stalled(MonoTime now) {
  // The write flag first: a write that ends and a next one that starts between the two reads must
  // show up as progress, not leave the old count as the baseline.
  const bool busy = writing();
  std::uint64_t done = completed();
  if (!busy) {
    baseline_.reset();
    observed_ = done;
    return false;
  }
  if (!baseline_ || done != observed_) {
    baseline_ = now;
    observed_ = done;
  }
  return now - *baseline_ >= kDeviceStallLimit;
}

void clientDownlink::drain() {
  std::vector<packetPayload> startup;
  std::vector<outbound> queued;
  {
    detail::Wakeups wakeups;
    std::lock_guard lock(mu_);
    queued.reserve(used_);
    startup.swap(startup_);  // the delivered ones are empty already
    startupAt_ = 0;
    for (auto& q : queues_) {
      outbound o;
      while (q->pop(o)) queued.push_back(std::move(o));
    }
    used_ = 0;
    startup_.reserve(kStartupPackets);
    raiseSpaceLocked(wakeups);
  }
  // Released here, outside the lock.
}

boost::asio::awaitable<Err> queueClientRecord(Context ctx, Channel<incoming>& queue, Clock& clock, Duration waitLimit,
                                              incoming record) {
  if (ctx.done()) co_return ctx.err();
  if (queue.tryOffer(record)) co_return Err();
  WithCancel timed = withTimeout(ctx, clock, waitLimit);
  Err e = co_await queue.send(timed.ctx, std::move(record));
  timed.cancel();
  if (!e) co_return Err();
  if (ctx.done()) co_return ctx.err();
  if (is(e, errChannelClosed)) co_return e;
  co_return Err::make(errClientPacketDeliveryStalled);
}

}  // namespace kv::tunnel
