#include "host/tunnel/downlink.h"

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

clientDownlink::clientDownlink(int lanes, std::size_t capacity, std::size_t minimum, Clock& clock)
    : lanes_(std::max(lanes, 1)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      minimum_(std::min(capacity_ / static_cast<std::size_t>(lanes_), minimum)),
      clock_(clock) {
  for (int i = 0; i < lanes_; ++i) {
    // Each queue could take the whole shared capacity, so the accounting alone decides.
    auto q = newDownstreamQueue(capacity_);
    q->setAckPriority(true);
    queues_.push_back(std::move(q));
    space_.push_back(std::make_unique<Signal>());
  }
  startup_.reserve(kStartupPackets);
}

std::unique_ptr<clientDownlink> newClientDownlink(int lanes, std::size_t capacity, std::size_t minimum, Clock& clock) {
  return std::make_unique<clientDownlink>(lanes, capacity, minimum, clock);
}

Err clientDownlink::appendStartup(packetPayload& packet) {
  {
    std::lock_guard lock(mu_);
    if (startup_.size() >= kStartupPackets) return Err::make(errStartupDataCapacity);
    startup_.push_back(std::move(packet));
  }
  ready_.notify();
  return {};
}

bool clientDownlink::admitLocked(int lane, outbound& packet, bool& accountingFault) {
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
  return true;
}

bool clientDownlink::tryEnqueue(int lane, outbound& packet) {
  if (lane < 0 || lane >= lanes_) return false;
  bool fault = false;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (!admitLocked(lane, packet, fault)) return false;
    notify = takeWaiters_ > 0;
  }
  if (notify) ready_.notify();
  return true;
}

boost::asio::awaitable<Err> clientDownlink::enqueue(Context ctx, int lane, outbound& packet) {
  if (lane < 0 || lane >= lanes_) co_return Err::make("downlink: no lane " + std::to_string(lane));
  std::optional<MonoTime> deadline;  // set at the first wait and kept for the whole call
  Err result;
  for (;;) {
    if (ctx.done()) {
      result = ctx.cause();
      break;
    }
    bool fault = false;
    bool admitted = false;
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      admitted = admitLocked(lane, packet, fault);
      if (admitted) {
        notify = takeWaiters_ > 0;
      } else if (!fault && !deadline) {
        ++spaceWaiters_;
      }
    }
    if (notify) ready_.notify();
    if (admitted) break;
    if (fault) {
      result = Err::make(errDownlinkAccounting);
      break;
    }
    if (!deadline) deadline = clock_.now() + kDownlinkWaitLimit;
    if (clock_.now() >= *deadline) {
      result = Err::make(errClientPacketDeliveryStalled);
      break;
    }
    WithCancel timed = withDeadline(ctx, clock_, *deadline);
    Err e = co_await space_[static_cast<std::size_t>(lane)]->wait(timed.ctx);
    timed.cancel();
    if (!e) continue;
    if (ctx.done()) {
      result = ctx.cause();
    } else {
      result = Err::make(errClientPacketDeliveryStalled);
    }
    break;
  }
  if (deadline) {
    std::lock_guard lock(mu_);
    --spaceWaiters_;
  }
  co_return result;
}

bool clientDownlink::takeLocked(packetPayload& out) {
  if (startupAt_ < startup_.size()) {
    out = std::move(startup_[startupAt_++]);
    if (startupAt_ == startup_.size()) {
      startup_.clear();  // keeps its storage
      startupAt_ = 0;
    }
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
      return true;
    }
  }
  return false;
}

void clientDownlink::wakeAfterTake(bool notify) {
  if (!notify) return;
  for (auto& s : space_) s->notify();
}

bool clientDownlink::tryTake(packetPayload& out) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (!takeLocked(out)) return false;
    notify = spaceWaiters_ > 0;
  }
  wakeAfterTake(notify);
  return true;
}

boost::asio::awaitable<Result<packetPayload>> clientDownlink::take(Context ctx) {
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    packetPayload out;
    bool found = false;
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      found = takeLocked(out);
      if (found) {
        notify = spaceWaiters_ > 0;
      } else {
        // Registered under the lock before sleeping, so an enqueue after this sees it and raises.
        ++takeWaiters_;
      }
    }
    if (found) {
      wakeAfterTake(notify);
      co_return std::move(out);
    }
    Err e = co_await ready_.wait(ctx);
    {
      std::lock_guard lock(mu_);
      --takeWaiters_;
    }
    if (e) co_return ctx.cause();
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
  }
  wakeAfterTake(true);
  // Released here, outside the lock.
}

boost::asio::awaitable<Err> queueClientRecord(Context ctx, Channel<incoming>& queue, Clock& clock, Duration waitLimit,
                                              incoming record) {
  if (ctx.done()) co_return ctx.err();
  WithCancel timed = withTimeout(ctx, clock, waitLimit);
  Err e = co_await queue.send(timed.ctx, std::move(record));
  timed.cancel();
  if (!e) co_return Err();
  if (ctx.done()) co_return ctx.err();
  if (is(e, errChannelClosed)) co_return e;
  co_return Err::make(errClientPacketDeliveryStalled);
}

}  // namespace kv::tunnel
