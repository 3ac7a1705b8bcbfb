#pragma once
// The downlink: the queues between the lane readers and the single device writer, in both
// sessions. Each lane has its own queue; the queues share one capacity with a small guaranteed
// share per lane, so one fast lane cannot fill it all; packets that arrived before forwarding
// began are delivered first; the device writer serves the lanes in rotation; and a device write
// that makes no progress for 5 seconds is detected, so the session can end instead of hanging.
//
// Locking: one mutex guards the start-up list, `used`, `cursor`, the queues' contents as the
// downlink sees them and the parked tasks. It comes after the flow binding table and the lane
// admission and before the downstream queues in the tunnel's lock order; the downlink never takes
// the admission's lock. Waiting tasks are claimed under it and their resumption is posted after it
// is unlocked, as are released packets.
//
// Storage is made with the downlink. Enqueue and take allocate nothing, waiting or not: a waiting
// task parks in its own frame, and one clock timer, set now and then for the earliest wait limit
// of the parked readers, times every reader's 5 seconds (it is scheduled about once per limit
// while readers keep waiting, and is the one allocation of the waits).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/tunnel/dataplane/downstream_queue.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

inline constexpr auto kDownlinkWaitLimit = std::chrono::seconds(5);  // a lane reader's wait for room
inline constexpr auto kDeviceStallLimit = std::chrono::seconds(5);   // one device write without progress
inline constexpr std::size_t kStartupPackets = 128;                  // data records held before forwarding
inline constexpr int kDownlinkMinimum = 8;                            // guaranteed share per lane
// Packets the device writer takes at once, so that a flight of one TCP flow can go to the device
// as one merged segment; no more than a lane reader's pool keeps idle, so a batch handed back at
// once is kept, not freed and made again.
inline constexpr std::size_t kDeviceWriteBatch = 64;
inline constexpr std::size_t kMultipathDownlinkCapacity = 504;
// The classic session's shared capacity for `lanes` lanes (510 with one, 508 with three).
constexpr std::size_t classicDownlinkCapacity(int lanes) { return static_cast<std::size_t>(511 - lanes); }

extern const ErrTag errClientPacketDeliveryStalled;  // "client packet delivery stalled"
extern const ErrTag errDownlinkAccounting;           // "downlink accounting"
extern const ErrTag errStartupDataCapacity;          // "startup data capacity"

class clientDownlink {
 public:
  // `lanes` >= 1; `minimum` becomes min(capacity / lanes, minimum). `clock` times the enqueue
  // waits and must outlive the downlink.
  clientDownlink(int lanes, std::size_t capacity, std::size_t minimum, Clock& clock);
  ~clientDownlink();
  clientDownlink(const clientDownlink&) = delete;
  clientDownlink& operator=(const clientDownlink&) = delete;

  // Appends a packet received before forwarding began; delivered, in order, before any lane
  // packet. The session does this before any lane reader or the device writer runs. At most 128:
  // beyond that "startup data capacity" and the packet stays with the caller.
  Err appendStartup(packetPayload& packet);

  // Queues one received data packet (payload, owner and flow set by the reader) on lane `lane`,
  // waiting for room at most 5 s from the first time it had to wait; every take wakes one waiting
  // reader of every lane to look again. On success the downlink has taken the packet over; on
  // failure ("client packet delivery stalled", the context's cause, a lane out of range) it stays
  // in `packet` for the caller to release. `packet` must outlive the call.
  //
  // With `wakeLater`, a device writer waiting for packets is not woken for this one: the reader
  // has more at hand and calls wakeWriter() once it has none, so that the writer takes the batch
  // in one go (a wake-up per packet costs the writer's thread a switch and the device a write per
  // packet). An enqueue that has to wait for room wakes the writer first.
  boost::asio::awaitable<Err> enqueue(Context ctx, int lane, outbound& packet, bool wakeLater = false);
  // The same without waiting: false when there is no room (or the lane is out of range).
  bool tryEnqueue(int lane, outbound& packet);
  // Wakes the device writer for packets queued with `wakeLater`, if any are still unannounced.
  void wakeWriter();

  // The next packet for the device: start-up packets first, then the lanes in rotation. Waits
  // while there is none; the context's cause when it ends first. The caller becomes its holder.
  boost::asio::awaitable<Result<packetPayload>> take(Context ctx);
  bool tryTake(packetPayload& out);
  // Up to out.size() packets in the order take gives them, under one lock, waiting only while
  // there is none: how many. The caller becomes the holder of each.
  boost::asio::awaitable<Result<std::size_t>> takeBatch(Context ctx, std::span<packetPayload> out);

  // The device writer brackets every device write with these.
  void beginWrite() { writing_.store(true, std::memory_order_release); }
  void endWrite() {
    writing_.store(false, std::memory_order_release);
    completed_.fetch_add(1, std::memory_order_acq_rel);
  }
  bool writing() const { return writing_.load(std::memory_order_acquire); }
  std::uint64_t completed() const { return completed_.load(std::memory_order_acquire); }

  // True while a device write is in progress, packets wait in the lane queues, or start-up packets
  // remain undelivered: a slow device must not be taken for a dead gateway.
  bool locallyBlocked() const;
  // The stall detector, called by the session loop alone on each of its ticks: true once the same
  // device write has been in progress at every tick for 5 s. A writer that keeps completing
  // writes moves the baseline on.
  bool stalled(MonoTime now);
  // Once, when the session ends: releases every undelivered start-up packet and every queued one.
  void drain();

  int lanes() const { return lanes_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t minimum() const { return minimum_; }
  std::size_t depth(int lane) const { return queues_[static_cast<std::size_t>(lane)]->depth(); }

  // Runs `fn()` under the downlink's lock, for the multipath promotion check that reads the lane
  // depths and the writing flag consistently; `fn` may take only a queue's lock and must not wait.
  template <class F>
  decltype(auto) withLock(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn();
  }

 private:
  struct limitWatch;
  struct laneWaiter;

  bool admitLocked(int lane, outbound& packet, bool wakeLater, bool& accountingFault, detail::Wakeups& wakeups);
  void wakeOwedLocked(detail::Wakeups& wakeups);
  bool takeLocked(packetPayload& out, detail::Wakeups& wakeups);
  // A take made room: one parked reader of every lane looks again.
  void raiseSpaceLocked(detail::Wakeups& wakeups);
  // Wakes, as stalled, the parked readers whose limit has passed; the earliest limit left.
  std::optional<MonoTime> expireReaders(MonoTime now);

  const int lanes_;
  const std::size_t capacity_;
  const std::size_t minimum_;
  Clock& clock_;
  std::vector<std::unique_ptr<downstreamQueue>> queues_;

  mutable std::mutex mu_;
  std::vector<packetPayload> startup_;
  std::size_t startupAt_ = 0;
  std::size_t used_ = 0;
  int cursor_ = 0;
  // Parked tasks: the device writer waiting for a packet (`ready`) and, per lane, the readers
  // waiting for room (`space`). A task checks and parks under the lock, and every raise happens
  // under it, so no raise a task needs can pass it by; a raise with nobody parked has nothing to
  // keep.
  detail::WaiterList ready_;
  // Packets were queued without waking the writer; set under the lock, read without it first.
  std::atomic<bool> wakeOwed_{false};
  std::vector<detail::WaiterList> space_;
  std::shared_ptr<limitWatch> watch_;

  std::atomic<bool> writing_{false};
  std::atomic<std::uint64_t> completed_{0};
  // Touched only by the session loop's stalled().
  std::uint64_t observed_ = 0;
  std::optional<MonoTime> baseline_;
};

std::unique_ptr<clientDownlink> newClientDownlink(int lanes, std::size_t capacity, std::size_t minimum, Clock& clock);

// Hands one opened record from a lane reader to the classic session's loop, waiting at most
// `waitLimit` for room ("client packet delivery stalled"); the context's error when it ends first.
// The record is handed over in every case: on failure it has already been released. Only a full
// queue starts a timer.
boost::asio::awaitable<Err> queueClientRecord(Context ctx, Channel<incoming>& queue, Clock& clock, Duration waitLimit,
                                              incoming record);

}  // namespace kv::tunnel
