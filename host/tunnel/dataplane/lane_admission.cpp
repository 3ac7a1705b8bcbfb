#include "host/tunnel/dataplane/lane_admission.h"

#include <algorithm>

namespace kv::tunnel {

const ErrTag errLaneAdmissionAccounting{"lane admission accounting"};

namespace {

int owedBy(int reserve, int outstanding) { return std::max(0, reserve - outstanding); }

}  // namespace

clientLaneAdmission::clientLaneAdmission(int lanes, int total, int reserve, int lookahead)
    : lanes_(std::max(lanes, 1)),
      limit_(std::max(total - std::max(lookahead, 0), 1)),
      reserve_(std::clamp(reserve, 0, limit_ / lanes_)),
      lookahead_(std::max(lookahead, 0)),
      outstanding_(static_cast<std::size_t>(lanes_), 0),
      pending_(static_cast<std::size_t>(lanes_)) {
  // Each queue holds the whole credit, more than `limit`, so an admitted packet is never refused.
  auto queueCapacity = static_cast<std::size_t>(std::max(total, limit_));
  for (int i = 0; i < lanes_; ++i) {
    auto q = newDownstreamQueue(queueCapacity);
    q->setAckPriority(true);
    queues_.push_back(std::move(q));
    // A ring as large as the whole lookahead: one lane may hold every deferred packet.
    pending_[static_cast<std::size_t>(i)].ring.resize(static_cast<std::size_t>(lookahead_));
  }
  owed_ = lanes_ * reserve_;
}

std::unique_ptr<clientLaneAdmission> newFairClientLaneAdmission(int lanes, int total, int reserve, int lookahead) {
  return std::make_unique<clientLaneAdmission>(lanes, total, reserve, lookahead);
}

void clientLaneAdmission::addOutstandingLocked(int lane, int delta) {
  int& o = outstanding_[static_cast<std::size_t>(lane)];
  owed_ -= owedBy(reserve_, o);
  o += delta;
  owed_ += owedBy(reserve_, o);
  admitted_ += delta;
}

// Lane i has room while the admitted packets leave enough of `limit` for every other lane's
// unused reserve.
bool clientLaneAdmission::hasRoomLocked(int lane) const {
  int owedToOthers = owed_ - owedBy(reserve_, outstanding_[static_cast<std::size_t>(lane)]);
  return admitted_ < limit_ - owedToOthers;
}

bool clientLaneAdmission::pushFairLocked(int lane, outbound& packet) {
  packet.writerLane = lane + 1;
  if (!queues_[static_cast<std::size_t>(lane)]->push(packet).accepted) {
    packet.writerLane = 0;
    return false;
  }
  addOutstandingLocked(lane, 1);
  return true;
}

// `used` changes only under the lock; readers outside it only load it, so no atomic
// read-modify-write is needed on the packet path.
void clientLaneAdmission::countHeld() {
  std::int64_t u = used_.load(std::memory_order_relaxed) + 1;
  used_.store(u, std::memory_order_relaxed);
  if (u > peak_.load(std::memory_order_relaxed)) peak_.store(u, std::memory_order_relaxed);
}

clientLaneAdmission::admitResult clientLaneAdmission::admitLocked(int lane, outbound& packet) {
  clientDeferred& d = pending_[static_cast<std::size_t>(lane)];
  // A lane with deferred packets never lets a newer one pass them: its packets leave in order.
  if (d.size == 0 && hasRoomLocked(lane)) {
    if (!pushFairLocked(lane, packet)) return admitResult::fault;
    countHeld();
    return admitResult::admitted;
  }
  if (deferred_ < lookahead_) {
    d.ring[(d.head + d.size) % d.ring.size()] = std::move(packet);
    ++d.size;
    ++deferred_;
    countHeld();
    return admitResult::deferred;
  }
  return admitResult::full;
}

clientLaneAdmission::admitResult clientLaneAdmission::tryEnqueue(int lane, outbound& packet) {
  if (lane < 0 || lane >= lanes_) return admitResult::fault;
  std::lock_guard lock(mu_);
  return admitLocked(lane, packet);
}

boost::asio::awaitable<Err> clientLaneAdmission::enqueue(Context ctx, int lane, outbound& packet) {
  if (lane < 0 || lane >= lanes_) co_return Err::make("lane admission: no lane " + std::to_string(lane));
  detail::ParkedWaiter w;
  bool waited = false;
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    {
      std::lock_guard lock(mu_);
      switch (admitLocked(lane, packet)) {
        case admitResult::admitted:
        case admitResult::deferred:
          co_return Err();
        case admitResult::fault:
          co_return Err::make(errLaneAdmissionAccounting);
        case admitResult::full:
          break;
      }
      if (!waited) waits_.fetch_add(1, std::memory_order_relaxed);
      waited = true;
      w.park(changed_);
    }
    co_await w.sleep(ctx);
    std::lock_guard lock(mu_);
    w.leave();
  }
}

bool clientLaneAdmission::heldAtMostLocked(int perLane) const {
  for (int i = 0; i < lanes_; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (outstanding_[at] + static_cast<int>(pending_[at].size) > perLane) return false;
  }
  return true;
}

int clientLaneAdmission::held(int lane) const {
  if (lane < 0 || lane >= lanes_) return 0;
  const auto at = static_cast<std::size_t>(lane);
  std::lock_guard lock(mu_);
  return outstanding_[at] + static_cast<int>(pending_[at].size);
}

boost::asio::awaitable<Err> clientLaneAdmission::waitHeldAtMost(Context ctx, int perLane) {
  detail::ParkedWaiter w;
  for (;;) {
    if (ctx.done()) co_return ctx.cause();
    {
      std::lock_guard lock(mu_);
      if (heldAtMostLocked(perLane)) co_return Err();
      w.park(changed_);
    }
    co_await w.sleep(ctx);
    std::lock_guard lock(mu_);
    w.leave();
  }
}

void clientLaneAdmission::promoteLocked() {
  // Each pass gives every lane at most one deferred packet, starting one lane further each time,
  // so lanes with deferred packets share freed room in rotation.
  for (;;) {
    bool promoted = false;
    for (int i = 0; i < lanes_ && deferred_ > 0; ++i) {
      int a = (cursor_ + i) % lanes_;
      clientDeferred& d = pending_[static_cast<std::size_t>(a)];
      if (d.size == 0 || !hasRoomLocked(a)) continue;
      // A refused push leaves the packet at the head of its ring; nothing is lost.
      if (!pushFairLocked(a, d.ring[d.head])) continue;
      d.head = (d.head + 1) % d.ring.size();
      --d.size;
      --deferred_;
      promoted = true;
    }
    cursor_ = (cursor_ + 1) % lanes_;
    if (!promoted) return;
  }
}

void clientLaneAdmission::release(std::span<outbound> batch) {
  for (auto& p : batch) p.release();
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  for (auto& p : batch) {
    int k = p.writerLane - 1;
    p.writerLane = 0;
    if (k < 0 || k >= lanes_ || outstanding_[static_cast<std::size_t>(k)] <= 0) {
      violations_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    addOutstandingLocked(k, -1);
    used_.store(used_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    promoteLocked();
  }
  changed_.wakeAll(&wakeups);
}

void clientLaneAdmission::drain() {
  // Taken out under the lock, released after it: releasing touches the buffers' pools and the
  // flow bindings, which are not ours to call into while holding the lock.
  std::vector<outbound> out;
  out.reserve(static_cast<std::size_t>(used_.load(std::memory_order_relaxed)) + 1);
  {
    detail::Wakeups wakeups;
    std::lock_guard lock(mu_);
    for (auto& q : queues_) {
      outbound p;
      while (q->pop(p)) out.push_back(std::move(p));
    }
    for (auto& d : pending_) {
      for (; d.size > 0; --d.size) {
        out.push_back(std::move(d.ring[d.head]));
        d.head = (d.head + 1) % d.ring.size();
      }
      d.head = 0;
    }
    std::fill(outstanding_.begin(), outstanding_.end(), 0);
    owed_ = lanes_ * reserve_;
    admitted_ = 0;
    deferred_ = 0;
    used_.store(0, std::memory_order_relaxed);
    changed_.wakeAll(&wakeups);
  }
  out.clear();
}

}  // namespace kv::tunnel
