#include "host/tunnel/dataplane/downlink.h"

#include <algorithm>

namespace kv::tunnel {

const ErrTag errClientPacketDeliveryStalled{"client packet delivery stalled"};
const ErrTag errDownlinkAccounting{"downlink accounting"};
const ErrTag errStartupDataCapacity{"startup data capacity"};

namespace {

// Batches a holder of the writer's role writes before it leaves the rest to the device task.
constexpr int kDeliverShare = 4;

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
  if (device_.load(std::memory_order_relaxed)) deviceWork_.notify();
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
  // With a device attached the caller writes it once the lock is released (deliver()).
  if (wakeLater || device_.load(std::memory_order_relaxed)) {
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
  if (device_.load(std::memory_order_acquire)) {
    deliver();
    return;
  }
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  if (wakeOwed_.load(std::memory_order_relaxed)) wakeOwedLocked(wakeups);
}

bool clientDownlink::tryEnqueue(int lane, outbound& packet) {
  if (lane < 0 || lane >= lanes_) return false;
  bool admitted = false;
  {
    bool fault = false;
    detail::Wakeups wakeups;
    std::lock_guard lock(mu_);
    admitted = admitLocked(lane, packet, false, fault, wakeups);
  }
  if (admitted) deliver();
  return admitted;
}

void clientDownlink::attachDevice(clientDeviceSink sink) {
  sink_ = std::make_unique<clientDeviceSink>(std::move(sink));
  device_.store(sink_.get(), std::memory_order_release);
  // What came before (start-up packets, records read before forwarding) goes out at once.
  deviceWork_.notify();
}

bool clientDownlink::pendingForDevice() const {
  std::lock_guard lock(mu_);
  return used_ > 0 || startupAt_ < startup_.size();
}

clientDownlink::writeOutcome clientDownlink::settleWrite(clientDeviceSink& sink, std::span<packetPayload> packets,
                                                       std::size_t size, const Result<std::size_t>& wrote,
                                                       std::span<const bool> taken) {
  auto releaseAll = [&] {
    for (auto& p : packets) p.release();
  };
  if (sink.ctx.done()) {
    releaseAll();
    return writeOutcome::stopped;
  }
  std::size_t expected = size;
  if (!taken.empty()) {
    expected = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (taken[i]) expected += packets[i].data.size();
    }
  }
  if (!wrote || *wrote < expected) {
    releaseAll();
    deviceFailed_.store(true, std::memory_order_relaxed);
    sink.failed(!wrote ? wrote.error() : Err::make(errShortWrite));
    return writeOutcome::stopped;
  }
  if (*wrote > 0 && sink.wrote) sink.wrote(*wrote);
  bool left = false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (taken.empty() || taken[i]) {
      packets[i].release();
    } else {
      carry_[carried_++] = std::move(packets[i]);
      left = true;
    }
  }
  return left ? writeOutcome::left : writeOutcome::idle;
}

clientDownlink::writeOutcome clientDownlink::writeCarry(clientDeviceSink& sink) {
  if (carried_ == 0) return writeOutcome::idle;
  const std::size_t n = std::exchange(carried_, 0);
  std::size_t size = 0;
  for (std::size_t i = 0; i < n; ++i) {
    writeSpans_[i] = carry_[i].data;
    size += carry_[i].data.size();
  }
  Result<std::size_t> wrote = std::size_t{0};
  if (!sink.ctx.done() && !deviceFailed_.load(std::memory_order_relaxed)) {
    beginWrite();
    wrote = sink.write(sink.ctx, std::span(writeSpans_).first(n));
    endWrite();
  }
  if (deviceFailed_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < n; ++i) carry_[i].release();
    return writeOutcome::stopped;
  }
  return settleWrite(sink, std::span(carry_).first(n), size, wrote, {});
}

clientDownlink::writeOutcome clientDownlink::writeBatches(clientDeviceSink& sink, int batches, bool wait) {
  for (int b = 0; b < batches; ++b) {
    if (deviceFailed_.load(std::memory_order_relaxed) || sink.ctx.done()) return writeOutcome::stopped;
    std::size_t n = 0;
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(mu_);
      // Everything queued by now is this holder's to write (or to hand on).
      wakeOwed_.store(false, std::memory_order_relaxed);
      while (n < writeBatch_.size() && takeLocked(writeBatch_[n], wakeups)) ++n;
    }
    if (n == 0) return writeOutcome::idle;
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
      writeSpans_[i] = writeBatch_[i].data;
      size += writeBatch_[i].data.size();
    }
    const auto packets = std::span(writeSpans_).first(n);
    const auto taken = std::span(written_).first(n);
    beginWrite();
    Result<std::size_t> wrote = std::size_t{0};
    if (wait) {
      wrote = sink.write(sink.ctx, packets);
    } else {
      std::fill(taken.begin(), taken.end(), false);
      if (sink.tryWrite) wrote = sink.tryWrite(packets, taken);
    }
    endWrite();
    const writeOutcome o = settleWrite(sink, std::span(writeBatch_).first(n), size, wrote,
                                       wait ? std::span<const bool>() : std::span<const bool>(taken));
    if (o != writeOutcome::idle) return o;
  }
  return pendingForDevice() ? writeOutcome::left : writeOutcome::idle;
}

void clientDownlink::handRoleOn() {
  writerRole_.store(kRoleHanded, std::memory_order_release);
  deviceWork_.notify();
}

void clientDownlink::deliver() {
  clientDeviceSink* sink = device_.load(std::memory_order_acquire);
  if (!sink) return;
  for (;;) {
    // The holder looks at the queues again after letting go (below), so packets queued while it
    // held the role are never left behind.
    int free = kRoleFree;
    if (!writerRole_.compare_exchange_strong(free, kRoleHeld, std::memory_order_acq_rel)) return;
    const writeOutcome done = writeBatches(*sink, kDeliverShare, false);
    if (done == writeOutcome::left) {
      handRoleOn();
      return;
    }
    writerRole_.store(kRoleFree, std::memory_order_release);
    if (done == writeOutcome::stopped || !pendingForDevice()) return;
  }
}

boost::asio::awaitable<void> clientDownlink::serveDevice(Context ctx) {
  clientDeviceSink* sink = nullptr;
  for (;;) {
    if (Err ended = co_await deviceWork_.wait(ctx)) break;
    sink = device_.load(std::memory_order_acquire);
    if (!sink) continue;
    for (;;) {
      int handed = kRoleHanded;
      int free = kRoleFree;
      if (!writerRole_.compare_exchange_strong(handed, kRoleHeld, std::memory_order_acq_rel) &&
          !writerRole_.compare_exchange_strong(free, kRoleHeld, std::memory_order_acq_rel)) {
        break;  // a reader holds it, and looks again once it lets go
      }
      writeOutcome done = writeCarry(*sink);
      while (done == writeOutcome::idle) {
        done = writeBatches(*sink, kDeliverShare, true);
        if (done == writeOutcome::left) done = writeOutcome::idle;  // this thread may go on
        if (done == writeOutcome::idle && !pendingForDevice()) break;
      }
      writerRole_.store(kRoleFree, std::memory_order_release);
      if (done == writeOutcome::stopped || !pendingForDevice()) break;
    }
  }
  // A carry the task never got to (the session ended) goes with the task.
  if (writerRole_.load(std::memory_order_acquire) == kRoleHanded) {
    for (std::size_t i = 0; i < carried_; ++i) carry_[i].release();
    carried_ = 0;
  }
}

boost::asio::awaitable<Err> clientDownlink::enqueue(Context ctx, int lane, outbound& packet, bool wakeLater) {
  if (lane < 0 || lane >= lanes_) co_return Err::make("downlink: no lane " + std::to_string(lane));
  laneWaiter w;
  bool waited = false;
  bool delivered = false;
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    const bool device = device_.load(std::memory_order_acquire) != nullptr;
    bool admitted = false;
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(mu_);
      bool fault = false;
      admitted = admitLocked(lane, packet, wakeLater, fault, wakeups);
      if (fault) co_return Err::make(errDownlinkAccounting);
      // Without room, and with a device attached, this reader first writes what is queued (unless
      // another thread is at it already): only the writer makes room.
      if (!admitted && !(device && !delivered)) {
        // The writer may be asleep beside packets it was not told of.
        if (!device && wakeOwed_.load(std::memory_order_relaxed)) wakeOwedLocked(wakeups);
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
    }
    if (admitted) {
      // A packet to go at once (not one of a read's batch) is written by its reader.
      if (!wakeLater && device) deliver();
      co_return Err();
    }
    if (device && !delivered) {
      delivered = true;
      deliver();
      continue;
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
  // A carry nobody wrote (the device task had ended) goes too.
  for (std::size_t i = 0; i < carried_; ++i) carry_[i].release();
  carried_ = 0;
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
