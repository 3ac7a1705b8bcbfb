#pragma once
// The lane admission between the task that reads the device and the lane writers. It bounds the
// uplink packets held for all lanes together, keeps a reserve of room for every lane so that one
// busy lane cannot starve the others, lets a bounded number of packets wait in per-lane deferral
// rings when there is no room, and admits those in rotation across the lanes as room comes free.
// A packet that can be neither admitted nor deferred makes the uplink task wait: that is how
// back-pressure reaches the device reader.
//
// Locking: one mutex guards the fair state. It comes after the flow binding table and before the
// downlink and the downstream queues in the tunnel's lock order: pushing to a lane queue takes the
// queue's lock inside it, and withFairLock lets the multipath promotion check take the downlink's
// lock inside it. Nothing else is called while it is held; parked enqueue calls are woken and
// packets released after it is unlocked.
//
// Storage is made with the admission (one queue and one deferral ring per lane); admission,
// deferral, promotion and release allocate nothing, nor does a wait (the waiting task parks in its
// own frame).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/sync.h"
#include "host/tunnel/dataplane/downstream_queue.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

// The values both sessions build their admission with.
inline constexpr int kAdmissionTotalCredit = 992;
inline constexpr int kAdmissionReserve = 8;     // packets held back for each lane
inline constexpr int kAdmissionLookahead = 32;  // packets that may wait in deferral rings
inline constexpr int kMultipathWriterLanes = 7;

// A lane queue refused a packet the accounting had room for: cannot happen while every queue
// holds at least `limit` packets, and reported rather than lost if it ever does.
extern const ErrTag errLaneAdmissionAccounting;  // "lane admission accounting"

// What the multipath promotion check reads under the admission's lock.
struct clientFairLoads {
  std::span<const int> outstanding;  // per lane: admitted and not yet released
  int reserve = 0;
};

class clientLaneAdmission {
 public:
  enum class admitResult { admitted, deferred, full, fault };

  // `lanes` >= 1; `limit` = total - lookahead (at least 1); `reserve` = min(limit / lanes, reserve).
  clientLaneAdmission(int lanes, int total, int reserve, int lookahead);
  clientLaneAdmission(const clientLaneAdmission&) = delete;
  clientLaneAdmission& operator=(const clientLaneAdmission&) = delete;

  // Admits or defers one uplink packet for `lane`, waiting while neither is possible. On success
  // the admission has taken the packet over; on failure (the context's cause when it ends first,
  // an error for a lane out of range) the packet stays in `packet` for the caller to release.
  // `packet` must stay alive until the call completes.
  boost::asio::awaitable<Err> enqueue(Context ctx, int lane, outbound& packet);
  // The same without waiting: `full` when the packet would have to wait (it stays with the
  // caller and no wait is counted).
  admitResult tryEnqueue(int lane, outbound& packet);
  // Called by a lane writer once it has written or dropped a packet it popped: releases the
  // packet (buffer and flow reference), gives its slot back and promotes deferred packets. The
  // packet is left empty and unmarked, so releasing it again counts as a violation, not a slot.
  void release(outbound& packet) { release(std::span<outbound>(&packet, 1)); }
  void release(outbound&& packet) { release(packet); }
  // A written batch at once: the same as releasing each packet in turn, under one lock.
  void release(std::span<outbound> batch);
  // Waits until no lane holds more than `perLane` packets (admitted or deferred), or the context
  // ends (its cause). The uplink task waits here before it takes more from the device: what the
  // lanes cannot send at once then waits in the sending programs' own sockets, not behind a packet
  // that comes later (a ping under a saturating upload).
  boost::asio::awaitable<Err> waitHeldAtMost(Context ctx, int perLane);
  // Once, after the uplink task and the lane writers have stopped: releases every packet still in
  // a lane queue or a deferral ring and resets the counts (cursor, peak and waits keep theirs).
  void drain();
  // The packets `lane` holds (admitted or deferred, not yet released); 0 for a lane out of range.
  int held(int lane) const;

  // The lane writers pop their own queue directly, without the admission's lock.
  downstreamQueue& queue(int lane) { return *queues_[static_cast<std::size_t>(lane)]; }
  int lanes() const { return lanes_; }
  int limit() const { return limit_; }
  int reserve() const { return reserve_; }
  int lookahead() const { return lookahead_; }

  // Packets held (admitted or deferred, not yet released), their peak, and the enqueue calls
  // that had to wait at least once.
  std::int64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::int64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::int64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  // Releases that named no admitted packet (a lane out of range, or more releases than packets).
  std::uint64_t violations() const { return violations_.load(std::memory_order_relaxed); }

  // Runs `fn(const clientFairLoads&)` under the admission's lock. `fn` may take only locks that
  // come later in the tunnel's order (the downlink's, a queue's) and must not wait.
  template <class F>
  decltype(auto) withFairLock(F&& fn) const {
    std::lock_guard lock(mu_);
    clientFairLoads loads{std::span<const int>(outstanding_), reserve_};
    return fn(static_cast<const clientFairLoads&>(loads));
  }

 private:
  // One lane's deferred packets, oldest at `head`.
  struct clientDeferred {
    std::vector<outbound> ring;
    std::size_t head = 0;
    std::size_t size = 0;
  };

  admitResult admitLocked(int lane, outbound& packet);
  bool hasRoomLocked(int lane) const;
  bool heldAtMostLocked(int perLane) const;
  bool pushFairLocked(int lane, outbound& packet);
  void addOutstandingLocked(int lane, int delta);
  void promoteLocked();
  void countHeld();

  const int lanes_;
  const int limit_;
  const int reserve_;
  const int lookahead_;
  std::vector<std::unique_ptr<downstreamQueue>> queues_;

  mutable std::mutex mu_;
  int admitted_ = 0;
  int deferred_ = 0;
  int cursor_ = 0;
  int owed_ = 0;  // sum over all lanes of (reserve - outstanding) where positive
  std::vector<int> outstanding_;
  std::vector<clientDeferred> pending_;
  // `changed`: the enqueue calls parked for room. Every release wakes them all to look again; they
  // check and park under the lock that every release takes, so none can miss one.
  detail::WaiterList changed_;

  std::atomic<std::int64_t> used_{0};
  std::atomic<std::int64_t> peak_{0};
  std::atomic<std::int64_t> waits_{0};
  std::atomic<std::uint64_t> violations_{0};
};

std::unique_ptr<clientLaneAdmission> newFairClientLaneAdmission(int lanes, int total, int reserve, int lookahead);

}  // namespace kv::tunnel
