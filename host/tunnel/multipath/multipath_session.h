#pragma once
// The state every task of one multipath session shares, and the operations on it that the upgrade,
// the main loop, the lane tasks, flow routing and the rebuilds build on. Private to host/tunnel.
//
// Locking: `mu` guards the owner slots, the generations, the epoch, the pending requests and the
// worker context; it is never held while a data-plane lock is taken. The data plane's own order
// holds beside it: flow binding table, then lane admission, then downlink. `eventMu` is taken
// alone. Tasks hold the session by a shared pointer, so what they touch outlives them.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/sync.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/flow_binding.h"
#include "host/tunnel/dataplane/heartbeat.h"
#include "host/tunnel/dataplane/lane_admission.h"
#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/multipath/multipath.h"

namespace kv::tunnel {

// The holder of one slot's connections.
struct modernOwner {
  modernOwner() { alive_.fetch_add(1, std::memory_order_relaxed); }
  ~modernOwner() { alive_.fetch_sub(1, std::memory_order_relaxed); }
  modernOwner(const modernOwner&) = delete;
  modernOwner& operator=(const modernOwner&) = delete;

  std::vector<clientLane> lanes;  // one for a WebSocket slot, four streams for the pool
  WithCancel ctx;                 // a child of the session context
  Event done;                     // every reader and writer of the owner has ended
  std::uint64_t version = 0;
  bool quic = false;
  bool live() const { return !ctx.ctx.done(); }

  // Owners in this process, the stopped ones not yet let go among them: a leak shows here.
  static std::size_t alive() { return alive_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<std::size_t> alive_{0};
};
using ownerPtr = std::shared_ptr<modernOwner>;

struct modernControl {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;  // a private copy, zeroed once written or dropped
  std::function<void(MonoTime)> written;
};

struct modernRPC {
  ownerPtr owner;
  std::shared_ptr<Signal> reply;
};

struct modernFailure {
  int index = 0;
  ownerPtr owner;
  Err err;
};

struct jobResult {
  int index = 0;
  bool quic = false;
  std::uint64_t path = 0;
  Err err;
};

// What route() decided for one uplink packet.
struct routed {
  int lane = 0;
  recyclableServerEntry* binding = nullptr;  // its reference is taken; null for unbound traffic
  bool drop = false;                         // the packet's binding is frozen for retirement
};

class modernClient : public std::enable_shared_from_this<modernClient> {
 public:
  modernClient(const Context& caller, ClientConfig config, const clientLane& primary, parallelOffer offer,
               primaryResumeOffer resume, std::optional<quicProbeOffer> probe, boost::asio::any_io_executor ex,
               std::vector<boost::asio::any_io_executor> laneExecutors = {});
  ~modernClient();

  // Where the lane of `slot` runs: its rebuild (so its connection belongs there), reader and
  // writer, on a thread of its own for slots 1 to 3 where the run gave one, the QUIC pool's
  // connection of slot 3 as well as a WebSocket lane there; the primary and the session's own
  // tasks on `ex`.
  boost::asio::any_io_executor laneExecutor(int slot) const;
  // Where the QUIC pool's stream lane `n` runs, reader and writer: a thread of its own where the
  // run gave one (the inner TLS and records of each stream beside the connection's thread), else
  // with slot 3.
  boost::asio::any_io_executor poolLaneExecutor(int n) const;

  // ---- the session state ----
  WithCancel sess;  // the caller's context without its cancellation
  Context caller;
  ClientConfig cfg;
  Clock& clock;
  boost::asio::any_io_executor ex;
  std::vector<boost::asio::any_io_executor> laneExecutors;  // slots 1 to 3, then the pool's lanes
  wire::SessionId sid{};
  parallelOffer offer;
  primaryResumeOffer resume;
  std::optional<quicProbeOffer> probe;
  clientLane primary;
  std::array<std::uint8_t, 32> secret{};
  MonoTime began;
  std::mutex eventMu;
  std::atomic<std::uint64_t> path{0};
  uplinkSourceCheck source;
  IpAddr v4;
  IpAddr v6;  // the tunnel IPv6 address, checked only with EnableIPv6

  std::mutex mu;
  std::array<ownerPtr, kModernSlots> owners;
  std::array<std::uint64_t, kModernSlots> nextGeneration{1, 0, 0, 0};
  std::uint64_t epoch = 1;
  std::map<std::vector<std::uint8_t>, modernRPC> pending;
  CancelFn workerCancel;
  Context worker;

  std::array<std::unique_ptr<Channel<modernControl>>, kModernWriterLanes> controls;
  Channel<modernFailure> failures{kModernFailureQueue};
  std::unique_ptr<clientLaneAdmission> admission;
  std::unique_ptr<clientDownlink> down;
  serverRecyclableBindings flows;
  std::uint32_t routeCursor = 0;                             // [flows' lock]
  // Raised when a binding is retired or a slot changes: route() waits on it with no lane to use.
  Signal flowChanged;
  clientPrimaryHealth health;
  std::atomic<bool> promotionDrain{false};
  std::uint64_t promotionSerial = 0;  // [flows' lock]
  std::uint64_t promotionOwner = 0;   // [flows' lock]
  std::atomic<bool> cleanupReported{false};
  std::array<std::atomic<std::uint64_t>, kModernWriterLanes> up{};
  std::array<std::atomic<std::uint64_t>, kModernWriterLanes> received{};
  std::array<std::atomic<std::uint64_t>, kModernWriterLanes> bindings{};
  std::atomic<std::uint64_t> drops{0};
  std::atomic<std::uint64_t> frozenDrops{0};    // uplink packets of flows frozen for retirement
  std::atomic<std::uint64_t> deadLaneDrops{0};  // uplink packets that found their lane down and full
  std::atomic<std::uint64_t> uncertainWrites{0};
  WaitGroup jobs;

  // The main loop's wake-up: every source it waits for raises it.
  Signal wake;

  // ---- slots and owners (Part of the shared state) ----
  // Publishes lanes in a slot; none when the session has ended or the path moved on (the lanes
  // are closed then).
  ownerPtr publish(int slot, std::vector<clientLane> lanes, bool quic, std::uint64_t version,
                   std::optional<std::uint64_t> expectedPath);
  ownerPtr detach(int slot);
  // Cancels the owner, closes its lanes and waits for its tasks.
  boost::asio::awaitable<void> stop(ownerPtr owner);
  bool current(int slot, const ownerPtr& owner);
  bool currentFailure(int slot, const ownerPtr& owner);
  // The writer lanes that carry traffic: 0 to 3 while their slot's owner is live, 4 to 6 beside 3
  // while slot 3 is a live QUIC pool. activeLanesLocked() with `mu` held.
  std::array<bool, kModernWriterLanes> activeLanes();
  std::array<bool, kModernWriterLanes> activeLanesLocked() const;
  bool slotQuic(int slot);
  // Each writer lane's load, the longer of its downstream queue and its admitted packets not yet
  // written, and whether the device writer is writing; read under the admission's fair lock, then
  // the downlink's.
  struct laneLoads {
    std::array<int, kModernWriterLanes> load{};
    bool writing = false;
  };
  laneLoads loads();

  // ---- control records ----
  // Never waits: "client control queue full", or the context's cause once it ended.
  Err control(const Context& ctx, int lane, std::uint8_t kind, std::span<const std::uint8_t> payload,
              std::function<void(MonoTime)> written = {});
  boost::asio::awaitable<Err> rpc(const Context& ctx, std::span<const std::uint8_t> message);
  // A kind-3 record on the primary answering a pending request sent on `owner`.
  void answer(const ownerPtr& owner, std::span<const std::uint8_t> reply);
  boost::asio::awaitable<void> report(int slot, ownerPtr owner, Err err);
  void observeCleanup(std::string_view step, const std::function<void()>& fn);
  boost::asio::awaitable<void> observeCleanupAsync(std::string_view step,
                                                   const std::function<boost::asio::awaitable<void>()>& fn);
  // Detached owners are stopped under the watch as "transport_join".
  boost::asio::awaitable<void> stopObserved(ownerPtr owner);
  std::function<void(std::string_view)> cleanupObserver();
  // The writer of lane `lane` looks again (its control queue or its uplink queue changed).
  void wakeWriter(int lane);

  // ---- events ----
  void event(std::string_view name, int lane = 0, bool quic = false, std::uint32_t probe = 0,
             Duration elapsed = Duration::zero());

  // ---- lane tasks ----
  boost::asio::awaitable<void> read(ownerPtr owner, int slot, int writerLane, clientLane lane);
  boost::asio::awaitable<void> write(ownerPtr owner, int slot, int writerLane, clientLane lane);
  boost::asio::awaitable<void> uplink();
  // One device packet through the source check, the routing and the admission: false once the
  // session has ended (the packet is dropped).
  boost::asio::awaitable<bool> uplinkOne(packetPayload& packet);
  boost::asio::awaitable<Err> admit(int lane, outbound& packet);
  boost::asio::awaitable<void> writeDevice();
  boost::asio::awaitable<void> watchNetwork();

  // ---- flow routing and retirement ----
  boost::asio::awaitable<Result<routed>> route(const Context& ctx, std::span<const std::uint8_t> packet);
  void retireClosed();
  void retired(std::span<const std::uint8_t> reply, int slot);
  static int writerLaneOf(const recyclableServerEntry& e);

  // ---- rebuilds ----
  boost::asio::awaitable<Err> prepareLane(const Context& ctx, int slot, std::uint64_t generation);
  boost::asio::awaitable<Err> rebuildLane(const Context& ctx, int slot, bool quic, std::uint64_t atPath);
  bool laneThreeClear();
  // The promotion guard: a token while no binding of lane 3 is left and lanes 0 to 2 have room for
  // the flows that would otherwise go to the pool; none when refused.
  std::optional<std::uint64_t> beginPromotion();
  void endPromotion(std::uint64_t token);

  // ---- QUIC qualification: the main loop's; a primary resume writes `qualified` and
  // `nextProbe` under `mu` from the loop's own task ----
  bool qualified = false;
  MonoTime qualifiedAt{};
  MonoTime nextProbe{};  // zero: at once
  bool probing = false;
  std::vector<MonoTime> lastProbeStarts;
  Channel<Err> probeResults{1};

  // The primary's reader and the main loop test for the end of the caller's context.
  std::atomic<bool> callerEnded{false};
  std::atomic<bool> handoffRequested{false};
  Err handoffReason;  // [mu] what made the last request
  void requestHandoff(Err reason);

  // ---- primary handoff and its recovery window ----
  std::atomic<bool> progressPending{false};
  std::optional<MonoTime> progressUntil;  // [mu]
  MonoTime beginPrimaryRecovery(MonoTime now);
  // The new primary has shown progress: the window closes.
  void primaryProgress(const ownerPtr& owner, MonoTime now);
  bool primaryProgressExpired(MonoTime now);
  // Moves the primary onto a resumed connection, keeping its record sender and receiver.
  boost::asio::awaitable<Err> handoff(const Context& ctx, std::uint64_t atPath);

  // The device writer, its thread and the uplink task.
  std::shared_ptr<Device> device;
  Channel<packetPayload>* packets = nullptr;
  Channel<Err>* deviceErrors = nullptr;
  std::unique_ptr<deviceThread> deviceWriter;
  WaitGroup packetTasks;
  Event watcherDone;
  // One turn per rebuild that may open connections at a time.
  Channel<int> rebuildTurns{kRebuildTurns};
  Channel<jobResult> rebuildResults{4};
};

// The main loop with its start and cleanup, once the upgrade has succeeded.
boost::asio::awaitable<Err> runModernLoop(std::shared_ptr<modernClient> c);

}  // namespace kv::tunnel
