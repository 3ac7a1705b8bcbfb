#pragma once
// The classic session's lane pipelines, started once the gateway has confirmed the data path: the
// uplink dispatch, which checks each device packet's source, picks its lane by flow hash and passes
// it through the lane admission; one writer per lane that sends the control records the session
// gives it first and seals queued packets in batches, one frame-stream write per batch; and the
// device: the downlink's packets are written by the lane readers that queued them, or by the
// device task they leave the rest to. Their first error ends the session; nothing in them is
// retried.
//
// The dispatch runs on the device reader's thread (the pipelines are the uplink port's consumer),
// and so do the writes of the lanes it may write itself (the primary's): a batch the lane's
// connection takes at once leaves from there, with no hop to the lane's thread. A lane's writer
// task does what must wait: a batch the connection did not take whole, control records, batches
// queued while it writes. The two take turns through the lane's seat, never writing at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/sync.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/flow_key.h"
#include "host/tunnel/dataplane/heartbeat.h"
#include "host/tunnel/dataplane/lane_admission.h"
#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/dataplane/uplink_port.h"

namespace kv::tunnel {

inline constexpr std::size_t kControlQueue = 32;  // control records waiting per lane

extern const ErrTag errControlQueueFull;  // "client control queue full"

// One control record for a lane writer; `written` is called with the write time.
struct clientControlRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  std::function<void(MonoTime)> written;
};

class clientWSSPipelines final : public uplinkConsumer {
 public:
  struct startArgs {
    Context ctx;
    CancelFn cancel;
    devicePacketWrite write;
    devicePacketTryWrite tryWrite;  // the device's write that never waits (may be empty)
    std::shared_ptr<clientLaneGroup> lanes;
    uplinkSourceCheck source;
    clientDownlink* downlink = nullptr;
    const wire::SessionId* primary = nullptr;  // the flow hash key
    Signal* traffic = nullptr;                 // raised when a byte counter becomes non-zero
    Clock* clock = nullptr;
    boost::asio::any_io_executor executor;  // the I/O threads'
    // Where each lane's writer runs, beside the lane's reader and connection: lane i >= 1 on
    // laneExecutors[i - 1]; the primary, and a lane without one, on `executor`.
    std::vector<boost::asio::any_io_executor> laneExecutors;
    // The device task's (what a lane reader that wrote its share to the device leaves to it): its
    // writes may block, so it runs on a thread of its own, which the caller keeps until join() has
    // returned and ends before it lets go of the pipelines.
    boost::asio::any_io_executor deviceExecutor;
  };

  // Starts the tasks. When the context ends, every lane of the group is closed. Everything the
  // arguments point to must outlive join().
  static std::shared_ptr<clientWSSPipelines> start(startArgs args);
  ~clientWSSPipelines();

  // Kind 2 goes to every lane, one copy each (stopping at the first refusal); other kinds to the
  // primary only. Never waits: "client control queue full", or the session's cause once it ended.
  Err control(std::uint8_t kind, std::span<const std::uint8_t> payload);
  // The heartbeat token on every lane; the primary's copy reports its write time to `health`.
  Err heartbeat(clientPrimaryHealth& health, const heartbeatToken& token);
  // Ends the session with `err`, unless it has ended already.
  void fail(Err err);
  // The device reader's batches, on its thread: each packet through the source check to its flow's
  // lane and the admission, then what the lanes it writes itself can send at once. False once the
  // session has ended.
  boost::asio::awaitable<bool> forwardBatch(std::span<packetPayload> batch) override;

  // Payload bytes moved, and uplink packets dropped for a full lane, since the last call; the
  // session takes them when `traffic` fires.
  std::uint64_t takeUp() { return up_.exchange(0, std::memory_order_acq_rel); }
  std::uint64_t takeDown() { return down_.exchange(0, std::memory_order_acq_rel); }
  std::uint64_t takeDropped() { return dropped_.exchange(0, std::memory_order_acq_rel); }

  std::int64_t admissionUsed() const { return admission_->used(); }
  std::int64_t admissionPeak() const { return admission_->peak(); }
  std::int64_t admissionWaits() const { return admission_->waits(); }

  // After the session context ended, and after the uplink port let go of the pipelines: waits for
  // the lane writers and the device task, releases what the admission still holds, then wipes and
  // drops the control records left.
  boost::asio::awaitable<void> join();

 private:
  // Where a lane's writes are made from: its writer task, or the dispatch on the device reader's
  // thread for a lane it writes itself. The role is free, held, or handed to the writer task, which
  // takes it from there; the holder alone uses the rest.
  struct laneSeat {
    enum : int { kFree = 0, kHeld = 1, kHanded = 2 };
    std::atomic<int> role{kFree};
    bool owed = false;     // a write the connection has taken but not yet sent whole
    std::size_t held = 0;  // sealed records in `area` that no write has taken yet
    std::uint64_t heldBytes = 0;
    std::vector<std::uint8_t> area = std::vector<std::uint8_t>(kSealArea);
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kSealArea);
    std::array<outbound, kBatchPackets> batch{};
  };
  static constexpr std::size_t kSealArea = 16384;

  explicit clientWSSPipelines(startArgs args);

  Err queueControl(int lane, std::uint8_t kind, std::span<const std::uint8_t> payload,
                   std::function<void(MonoTime)> written);
  // One packet to its lane (the source check, the flow hash, the admission); false once the session
  // has ended (an admission error ends it).
  boost::asio::awaitable<bool> forward(packetPayload& packet);
  // The dispatch's own write of `lane`: while it can take the seat, what the connection takes at
  // once; what must wait goes to the lane's writer task.
  void writeNow(int lane);
  // Seals the next batch of the lane's queue into the seat's area: the packets taken (released by
  // the caller once written), and the error of a seal that failed.
  Err sealBatch(int lane, laneSeat& seat, std::size_t& taken);
  boost::asio::awaitable<void> writeLane(std::shared_ptr<clientWSSPipelines> self, int lane);
  boost::asio::awaitable<void> writeDevice(std::shared_ptr<clientWSSPipelines> self);
  boost::asio::awaitable<Err> sendControl(int lane, clientControlRecord& record, std::vector<std::uint8_t>& scratch);
  void countTraffic(std::atomic<std::uint64_t>& counter, std::uint64_t n);
  bool laneHasWork(int lane);

  startArgs args_;
  std::vector<std::unique_ptr<laneSeat>> seats_;
  int inlineLanes_ = 1;  // lanes 0 .. inlineLanes_ - 1 are written by the dispatch itself
  std::unique_ptr<clientLaneAdmission> admission_;
  std::vector<std::unique_ptr<Channel<clientControlRecord>>> controls_;
  wssFlowHashSeed seed_;
  Context::HookId closeHook_ = 0;
  Event rxDone_;
  WaitGroup writers_;
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace kv::tunnel
