#pragma once
// The classic session's lane pipelines, started once the gateway has confirmed the data path: an
// uplink dispatcher that checks each device packet's source, picks its lane by flow hash and
// passes it through the lane admission; one writer per lane that sends the control records the
// session gives it first and seals queued packets in batches, one frame-stream write per batch;
// and the one device writer that delivers the downlink's packets. Their first error ends the
// session; nothing in them is retried.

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

namespace kv::tunnel {

inline constexpr std::size_t kControlQueue = 32;  // control records waiting per lane

extern const ErrTag errControlQueueFull;  // "client control queue full"

// One control record for a lane writer; `written` is called with the write time.
struct clientControlRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  std::function<void(MonoTime)> written;
};

// Where the device writer writes each batch it takes from the downlink: the device's cancellable
// batch write (contextPacketWriter::WriteBatchContext), which may merge consecutive TCP segments
// of a flow; the bytes of all packets, or the first error.
using devicePacketWrite =
    std::function<Result<std::size_t>(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets)>;

class clientWSSPipelines {
 public:
  struct startArgs {
    Context ctx;
    CancelFn cancel;
    devicePacketWrite write;
    Channel<packetPayload>* packets = nullptr;  // the device reader's queue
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
    // The device writer's: its writes block, so it runs on a thread of its own, which the caller
    // keeps until join() has returned and ends before it lets go of the pipelines.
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
  // One uplink packet the way the dispatcher takes it: the source check, its flow's lane, the
  // admission. An error (the session ended) has ended the session and dropped the packet.
  boost::asio::awaitable<Err> forward(packetPayload packet);

  // Payload bytes moved, and uplink packets dropped for a full lane, since the last call; the
  // session takes them when `traffic` fires.
  std::uint64_t takeUp() { return up_.exchange(0, std::memory_order_acq_rel); }
  std::uint64_t takeDown() { return down_.exchange(0, std::memory_order_acq_rel); }
  std::uint64_t takeDropped() { return dropped_.exchange(0, std::memory_order_acq_rel); }

  std::int64_t admissionUsed() const { return admission_->used(); }
  std::int64_t admissionPeak() const { return admission_->peak(); }
  std::int64_t admissionWaits() const { return admission_->waits(); }

  // After the session context ended: waits for the uplink side and the device writer, then wipes
  // and drops the control records left.
  boost::asio::awaitable<void> join();

 private:
  explicit clientWSSPipelines(startArgs args);

  Err queueControl(int lane, std::uint8_t kind, std::span<const std::uint8_t> payload,
                   std::function<void(MonoTime)> written);
  boost::asio::awaitable<void> dispatch(std::shared_ptr<clientWSSPipelines> self);
  boost::asio::awaitable<void> writeLane(std::shared_ptr<clientWSSPipelines> self, int lane);
  boost::asio::awaitable<void> writeDevice(std::shared_ptr<clientWSSPipelines> self);
  boost::asio::awaitable<Err> sendControl(int lane, clientControlRecord& record, std::vector<std::uint8_t>& scratch);
  void countTraffic(std::atomic<std::uint64_t>& counter, std::uint64_t n);

  startArgs args_;
  std::unique_ptr<clientLaneAdmission> admission_;
  std::vector<std::unique_ptr<Channel<clientControlRecord>>> controls_;
  wssFlowHashSeed seed_;
  Context::HookId closeHook_ = 0;
  Event txDone_;
  Event rxDone_;
  WaitGroup writers_;
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace kv::tunnel
