/*
 * Hands packet bytes from task to task in reusable, counted buffers. A buffer leaves get() with a
 * count of 1, travels in a heldPacket, and is wiped at the release that ends its count, then kept
 * idle or freed. Pool and buffers share one packetPoolState, so either may outlive the other; its
 * mutex covers only the idle stack and the closed mark.
 */
#include "host/tunnel/dataplane/packet_buffer.h"

#include "host/base/secure_zero.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kv::tunnel {

namespace {

std::atomic<std::uint64_t> gFlowViolations{0};

// Decrements only while the count is above zero.
template <class T>
bool decrementAboveZero(std::atomic<T>& count, T& after) {
  // Comparing before subtracting settles two releases that race on a count of 1: one takes it to
  // 0, the other reloads 0 and fails, where a plain subtraction would leave -1.
  T cur = count.load(std::memory_order_relaxed);
  do {
    if (cur <= 0) return false;
  } while (!count.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  after = cur - 1;
  return true;
}

}  // namespace

// Shared by the pool and every buffer it made, so a buffer released after its reader's pool is
// gone is simply freed.
struct packetPoolState {
  explicit packetPoolState(std::size_t n) : size(n) {}
  const std::size_t size;
  std::mutex mu;
  std::array<packetBuffer*, kIdleBuffersKept> idle{};
  std::size_t count = 0;
  bool closed = false;
  std::atomic<std::uint64_t> violations{0};

  // True when the pool kept it.
  bool offer(packetBuffer* b) {
    std::lock_guard lock(mu);
    if (closed || count == idle.size()) return false;
    idle[count++] = b;
    return true;
  }
};

void flowReference::releaseRef() {
  std::int64_t after = 0;
  if (!decrementAboveZero(refs, after)) gFlowViolations.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t flowReleaseViolations() { return gFlowViolations.load(std::memory_order_relaxed); }

packetBuffer* packetBuffer::make(std::size_t size, std::shared_ptr<packetPoolState> pool) {
  void* block = ::operator new(sizeof(packetBuffer) + size, std::align_val_t{alignof(packetBuffer)});
  auto* b = new (block) packetBuffer(size, std::move(pool));
  std::memset(b->data().data(), 0, size);
  return b;
}

void packetBuffer::destroy(packetBuffer* b) {
  b->~packetBuffer();
  ::operator delete(b, std::align_val_t{alignof(packetBuffer)});
}

void packetBuffer::release(packetBuffer* b) {
  if (!b) return;
  std::int32_t after = 0;
  if (!decrementAboveZero(b->refs_, after)) {
    b->pool_->violations.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (after > 0) return;
  // Cleared before it is offered, so no task can take it while the old bytes are still there.
  secureZero(b->data());
  // After a successful offer another task may already have the buffer, so it is not touched again.
  // On refusal offer() has unlocked before destroy() runs, as the buffer may hold the last share
  // of the state with that mutex.
  if (!b->pool_->offer(b)) destroy(b);
}

void heldPacket::release() {
  // Emptied before anything is given back, so a second release finds nothing to do.
  packetBuffer* b = owner;
  flowReference* f = flow;
  owner = nullptr;
  flow = nullptr;
  packetBuffer::release(b);
  if (!own_.empty()) {
    secureZero(own_);
    own_.clear();
    own_.shrink_to_fit();
  }
  if (f) f->releaseRef();
}

// Overwrites the target's owner and flow without releasing them, so the target must hold nothing
// by then.
void heldPacket::take(heldPacket& o) noexcept {
  owner = o.owner;
  flow = o.flow;
  own_ = std::move(o.own_);
  o.owner = nullptr;
  o.flow = nullptr;
  o.own_.clear();
}

outbound outbound::from(packetPayload&& p, std::uint8_t kind) {
  outbound out;
  out.payload = p.data;
  // The view is not part of the hold: it is copied by hand and cleared here, or the source would
  // still point at bytes it gave away.
  p.data = {};
  static_cast<heldPacket&>(out) = std::move(static_cast<heldPacket&>(p));
  out.kind = kind;
  return out;
}

incoming incoming::read(packetBuffer* buffer, std::span<std::uint8_t> bytes, std::vector<std::uint8_t> own) {
  incoming in;
  in.owner = buffer;
  in.record = own.empty() ? bytes : in.adopt(std::move(own));
  return in;
}

packetPool::packetPool(std::size_t size) : state_(std::make_shared<packetPoolState>(size)) {}

packetPool::~packetPool() {
  std::array<packetBuffer*, kIdleBuffersKept> idle{};
  std::size_t n = 0;
  {
    std::lock_guard lock(state_->mu);
    // Closing and emptying under one lock means a buffer released meanwhile is either in this list
    // or refused by offer(), not lost between them.
    state_->closed = true;
    idle = state_->idle;
    n = state_->count;
    state_->count = 0;
  }
  for (std::size_t i = 0; i < n; ++i) packetBuffer::destroy(idle[i]);
}

packetBuffer* packetPool::get() {
  packetBuffer* b = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->count > 0) b = state_->idle[--state_->count];
  }
  if (!b) b = packetBuffer::make(state_->size, state_);
  b->refs_.store(1, std::memory_order_release);
  return b;
}

packetPayload packetPool::copy(std::span<const std::uint8_t> bytes) {
  packetPayload p;
  // With a pool size of 1280, 1280 bytes still fit a buffer and 1281 go to a vector.
  if (bytes.size() > state_->size) {
    p.data = p.adopt(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return p;
  }
  p.owner = get();
  if (!bytes.empty()) std::memcpy(p.owner->data().data(), bytes.data(), bytes.size());
  p.data = p.owner->data().first(bytes.size());
  return p;
}

std::size_t packetPool::size() const { return state_->size; }

std::size_t packetPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

std::uint64_t packetPool::violations() const { return state_->violations.load(std::memory_order_relaxed); }

}  // namespace kv::tunnel
