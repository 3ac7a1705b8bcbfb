#pragma once
// The multipath session's flow binding table: a fixed set of 4096 binding slots, each pinning one
// TCP connection to one lane, and a key index over them. `capture` runs for every TCP packet in
// either direction: it finds the packet's binding, follows the connection's sequence numbers to
// learn when both sides have finished or a reset was accepted, and takes a reference on the
// binding for as long as the packet is in flight. The routing and retirement passes make, freeze
// and retire bindings through `lock()`.
//
// Locking: the table's mutex is the first lock of the data plane (then lane admission, then the
// downlink, then a downstream queue). The table itself never calls into another part of the data
// plane while holding it; under it, it reads only the clock's now(). A caller holding `lock()` may
// take the later locks in that order, and must not wait.
//
// Everything is sized at construction: no packet and no binding allocates.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/tunnel/dataplane/flow_key.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

inline constexpr std::size_t kFlowBindingSlots = 4096;

extern const ErrTag errFlowBindingCapacity;  // "flow binding capacity": every slot holds a live binding

// One binding. A packet holds it through its `flowReference` base, whose `refs` counts the packets
// in flight; they give it back from any task without the table's lock. `key`, `slot`,
// `generation`, `lane` and `poolChild` do not change while a packet holds the binding (a slot is
// reused only once its binding is retired and unreferenced), so a holder may read them without
// the lock; every other field belongs to the table's mutex.
struct recyclableServerEntry : flowReference {
  wssFlowKey key;
  std::uint16_t slot = 0;
  std::uint64_t generation = 0;  // 0 while the slot has never held a binding
  int lane = 0;
  int poolChild = 0;

  bool bound = false;  // the slot holds a binding, live, frozen or retired
  std::uint8_t fins = 0;  // bit 0: the device side's FIN is in order; bit 1: the remote side's
  bool reset = false;
  bool frozen = false;
  bool retired = false;
  MonoTime last{};  // when a FIN or reset last took effect, or a packet followed one
  // A packet passed since the retirement pass last looked, and since when the pass has seen none:
  // the pass tells a connection that vanished without FIN or reset by its silence, at the cost
  // of one flag per packet instead of a clock reading.
  bool active = false;
  MonoTime quietSince{};

  // Per direction: 0 the device side sending, 1 the remote side.
  std::array<std::uint32_t, 2> nextSequence{};
  std::array<bool, 2> sequenceKnown{};
  std::array<std::uint32_t, 2> pendingFIN{};  // just after a FIN seen ahead of the expected sequence
  std::array<bool, 2> pendingFINKnown{};

  // Both FINs in order, or a reset.
  bool closing() const { return reset || fins == 3; }

 private:
  friend class serverRecyclableBindings;
  std::uint64_t hash_ = 0;
};

class serverRecyclableBindings {
 public:
  // `clock` stamps `last` and must outlive the table.
  explicit serverRecyclableBindings(Clock& clock);
  serverRecyclableBindings(const serverRecyclableBindings&) = delete;
  serverRecyclableBindings& operator=(const serverRecyclableBindings&) = delete;

  struct captured {
    recyclableServerEntry* entry = nullptr;
    bool ok = false;
  };
  // (none, true) for a packet without a TCP flow key; (none, false), counted as stale, when the key
  // has no binding or it is frozen or retired; else the tracking is updated, a reference is taken
  // and (entry, true) returned. The caller hands the reference to the packet (its `flow`). Without
  // `countStale` a packet without a usable binding is not counted: the caller looks it up again
  // the slow way, which binds it or counts it.
  captured capture(std::span<const std::uint8_t> packet, bool outgoing, bool countStale = true);

  // TCP packets that found no usable binding.
  std::uint64_t stale() const { return stale_.load(std::memory_order_relaxed); }

  // The table's mutex held, with the operations that change bindings.
  class locked {
   public:
    // The binding of a key that is not retired, or none.
    recyclableServerEntry* find(const wssFlowKey& key);
    // A new binding in the lowest slot that is empty or holds a retired binding without
    // references, one generation on from that slot's last; the key of a live binding gets that
    // binding back. "flow binding capacity" when no slot is free.
    Result<recyclableServerEntry*> bind(const wssFlowKey& key, int lane, int poolChild);
    // Offered for retirement: its packets are refused from now on.
    void freeze(recyclableServerEntry& entry);
    // Retires a frozen binding that no packet holds: its key leaves the index and its slot may
    // take a new binding. False, and nothing changes, otherwise.
    bool retire(recyclableServerEntry& entry);
    recyclableServerEntry& slot(std::size_t i);
    // Bindings whose key is in the index (live or frozen).
    std::size_t size() const;

   private:
    friend class serverRecyclableBindings;
    explicit locked(serverRecyclableBindings& t) : t_(t), lock_(t.mu_) {}
    serverRecyclableBindings& t_;
    std::unique_lock<std::mutex> lock_;
  };
  locked lock() { return locked(*this); }

 private:
  static constexpr std::size_t kIndexSize = 2 * kFlowBindingSlots;  // at most half full
  static constexpr std::uint16_t kNoSlot = 0xffff;

  std::uint64_t hashOf(const wssFlowKey& key) const;
  recyclableServerEntry* findLocked(const wssFlowKey& key, std::uint64_t hash);
  void insertLocked(recyclableServerEntry& e);
  void eraseLocked(const recyclableServerEntry& e);
  void trackLocked(recyclableServerEntry& e, const tcpSegment& seg, bool outgoing);

  Clock& clock_;
  std::uint64_t seed_ = 0;
  std::mutex mu_;
  std::unique_ptr<recyclableServerEntry[]> slots_;
  std::unique_ptr<std::uint16_t[]> index_;  // open addressing, linear probing: a slot number or kNoSlot
  std::size_t indexed_ = 0;
  // One bit per slot that is empty or retired: reusable once unreferenced. Words keep the search
  // for the lowest such slot to 64 steps.
  std::array<std::uint64_t, kFlowBindingSlots / 64> reusable_{};
  std::atomic<std::uint64_t> stale_{0};
};

}  // namespace kv::tunnel
