#pragma once
// Reference-counted packet buffers of the data plane. Each reader task owns a pool of fixed-size
// buffers; whoever consumes a packet last gives its buffer back from any task. A released buffer is
// zero-filled before it is offered to its pool, which keeps at most 1088 idle. Steady traffic
// allocates nothing: a get allocates only when no buffer is idle (one block holds a buffer and its
// bytes), and a release frees only the buffer it cannot keep.

#include "host/wire/record.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kv::tunnel {

inline constexpr std::size_t kDevicePacketSize = 1280;  // the tunnel MTU
inline constexpr std::size_t kRecordBufferSize = 1328;  // the largest sealed record
// As many as a pool can have out at once under load, so that the swings of bursts come and go
// without the heap: the device reader's pool feeds the lane admission (992 packets of credit) and
// three batches of 32 before it (the uplink queue, the batch its task holds, the reader's own); a
// lane reader's feeds the downlink (about 500). A pool only ever keeps buffers it once needed all
// at the same time.
inline constexpr std::size_t kIdleBuffersKept = 1088;

class packetPool;
struct packetPoolState;

// What a packet holds of its flow binding: the binding's count of packets in flight. The binding
// table owns the entry; a packet only takes and gives back one reference.
struct flowReference {
  std::atomic<std::int64_t> refs{0};
  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  // Never lets the count fall below zero; a release without a reference is counted as a fault.
  void releaseRef();
};

// Its bytes follow it in the same block of memory.
class alignas(16) packetBuffer {
 public:
  std::span<std::uint8_t> data() { return {reinterpret_cast<std::uint8_t*>(this + 1), size_}; }
  std::size_t size() const { return size_; }
  std::int32_t refs() const { return refs_.load(std::memory_order_acquire); }

  // Decrements the count; at zero, zero-fills the bytes and offers the buffer to its pool, or
  // frees it when the pool keeps 1088 idle already or has gone away. Accepts no buffer.
  static void release(packetBuffer* b);

 private:
  friend class packetPool;
  friend struct packetPoolState;
  packetBuffer(std::size_t size, std::shared_ptr<packetPoolState> pool) : size_(size), pool_(std::move(pool)) {}
  ~packetBuffer() = default;
  // One allocation: the buffer and its zeroed bytes.
  static packetBuffer* make(std::size_t size, std::shared_ptr<packetPoolState> pool);
  static void destroy(packetBuffer* b);

  const std::size_t size_;
  std::shared_ptr<packetPoolState> pool_;
  std::atomic<std::int32_t> refs_{0};
};

// A packet's hold on its bytes and its flow: the pooled buffer that holds them, or bytes of its own
// when the packet was too large for the pool, and the flow reference, if any. Released exactly
// once, explicitly or when dropped; moving hands the hold on.
class heldPacket {
 public:
  heldPacket() = default;
  heldPacket(heldPacket&& o) noexcept { take(o); }
  heldPacket& operator=(heldPacket&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  heldPacket(const heldPacket&) = delete;
  heldPacket& operator=(const heldPacket&) = delete;
  ~heldPacket() { release(); }

  // Gives back the buffer (or wipes the bytes of its own) and then the flow reference.
  void release();

  packetBuffer* owner = nullptr;
  flowReference* flow = nullptr;

 protected:
  // Moving a vector keeps its storage, so byte views into it stay valid when the hold moves.
  std::span<std::uint8_t> adopt(std::vector<std::uint8_t> bytes) {
    own_ = std::move(bytes);
    return {own_.data(), own_.size()};
  }

 private:
  void take(heldPacket& o) noexcept;
  std::vector<std::uint8_t> own_;
};

// One packet handed from task to task.
class packetPayload final : public heldPacket {
 public:
  packetPayload() = default;
  packetPayload(packetPayload&&) noexcept = default;
  packetPayload& operator=(packetPayload&&) noexcept = default;

  std::span<std::uint8_t> data;

 private:
  friend class packetPool;
};

// One packet waiting in a lane or downstream queue.
class outbound final : public heldPacket {
 public:
  outbound() = default;
  outbound(outbound&&) noexcept = default;
  outbound& operator=(outbound&&) noexcept = default;
  // Takes over a packet read from the device; the hold moves with it.
  static outbound from(packetPayload&& p, std::uint8_t kind = wire::kKindData);

  int writerLane = 0;     // 1 + the lane queue it was admitted to; 0 elsewhere
  std::uint8_t kind = wire::kKindData;  // the record kind it will be sealed as
  std::span<std::uint8_t> payload;
};

// One received record on its way to the classic session's loop.
class incoming final : public heldPacket {
 public:
  incoming() = default;
  incoming(incoming&&) noexcept = default;
  incoming& operator=(incoming&&) noexcept = default;
  // A record read into `buffer` (which it now holds), or bytes of its own when `buffer` is null.
  static incoming read(packetBuffer* buffer, std::span<std::uint8_t> bytes, std::vector<std::uint8_t> own = {});

  int clientIndex = 0;          // lane it arrived on; 0 = primary
  bool clientDecoded = false;   // `record` already holds the plaintext
  bool clientPreCommit = false;  // a data record received before the lanes were committed
  std::uint8_t clientKind = 0;
  std::span<std::uint8_t> record;
};

class packetPool {
 public:
  explicit packetPool(std::size_t size);
  ~packetPool();
  packetPool(const packetPool&) = delete;
  packetPool& operator=(const packetPool&) = delete;

  // An idle buffer, or a new one when none is idle; its count is 1. Never fails, never waits.
  packetBuffer* get();
  // The bytes in a pooled buffer, or an owner-less copy when they are larger than the pool's size.
  packetPayload copy(std::span<const std::uint8_t> bytes);

  std::size_t size() const;
  std::size_t idle() const;
  // Releases that would have taken a count below zero (none on any path of the system).
  std::uint64_t violations() const;

 private:
  std::shared_ptr<packetPoolState> state_;
};

// Flow references given back more often than taken, across the process.
std::uint64_t flowReleaseViolations();

}  // namespace kv::tunnel
