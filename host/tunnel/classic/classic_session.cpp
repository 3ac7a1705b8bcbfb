#include "host/tunnel/classic/classic_session.h"

#include <atomic>
#include <optional>
#include <vector>

#include "host/base/crypto.h"
#include "host/base/setup_steps.h"
#include "host/path/selector.h"
#include "host/tunnel/classic/lane_reader.h"
#include "host/tunnel/classic/pipelines.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/heartbeat.h"
#include "host/tunnel/dataplane/packets.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kRecordQueue = 32;  // the primary's records on their way to the session loop

// One classic session. Its tasks (lane readers, ticker, pipelines) point into it; it waits for all
// of them before it is destroyed.
class classicSession {
 public:
  explicit classicSession(const classicStart& s)
      : clock_(*s.config.clock), config_(s.config), io_(s.io), sess_(s.session), guard_(s.guard),
        phases_(s.phases), ex_(s.executor), primary_(s.primary), parallel_(s.parallel), alpn_(s.alpn),
        rekey_(s.rekey), sid_(s.sid) {}

  // The session's steps, each undone on the way out in the reverse order: the ticker, the seal
  // buffer, the uplink and the pipelines, the lane readers, the downlink, the lanes.
  asio::awaitable<Err> run() {
    SetupSteps steps([this](Stage stage) { return phases_.enter(stage); });
    auto call = [this](auto step) { return SetupSteps::call(*this, step); };
    auto undo = [this](auto step) { return SetupSteps::undo(*this, step); };
    // Named, not a braced list in the co_await expression, which g++ 12 cannot place in the frame.
    std::vector<SetupSteps::Step> sessionSteps{
        {.name = "lane_group", .run = call(&classicSession::groupPrimary), .undo = undo(&classicSession::closeLanes)},
        {.name = "parallel_lanes", .stage = Stage::ParallelAttach, .run = call(&classicSession::attachLanes),
         .when = parallel_.has_value()},
        {.name = "lane_commit", .run = call(&classicSession::commitLanes)},
        {.name = "downlink", .run = call(&classicSession::makeDownlink), .undo = undo(&classicSession::drainDownlink)},
        {.name = "early_records", .run = call(&classicSession::takeEarlyRecords)},
        {.name = "lane_readers", .run = call(&classicSession::startReaders), .undo = undo(&classicSession::joinReaders)},
        {.name = "uplink", .run = call(&classicSession::startUplinkDrop), .undo = undo(&classicSession::stopUplink)},
        {.name = "seal_buffer", .undo = undo(&classicSession::wipeSealBuffer)},
        {.name = "first_heartbeat", .stage = Stage::WssCommit, .run = call(&classicSession::firstHeartbeat)},
        {.name = "ticker", .run = call(&classicSession::startTicker), .undo = undo(&classicSession::joinTicker)},
        {.name = "session_loop", .run = call(&classicSession::loop)},
    };
    Err result = co_await steps.run(std::move(sessionSteps));
    sess_.cancel();
    co_await steps.close();
    co_return result;
  }

 private:
  // Where lane i's reader and writer run: with its connection, on its own thread beside the
  // primary's (the network thread).
  asio::any_io_executor laneExecutor(int i) const { return laneExecutorOf(io_.laneExecutors, i, ex_); }

  // ---- the steps ----

  Err groupPrimary() {
    group_ = std::make_shared<clientLaneGroup>(primary_);
    return {};
  }

  asio::awaitable<Err> attachLanes() {
    auto attached = co_await attachClientLanes(sess_.ctx, primary_, parallel_, rekey_, config_, io_.laneExecutors);
    if (!attached) co_return attached.error();
    group_ = attached->group;
    if (attached->fallback) phases_.note("parallel_fallback", 1);
    co_return Err();
  }

  asio::awaitable<Err> commitLanes() {
    auto early = co_await commitClientLanes(sess_.ctx, *group_, commitPool_);
    if (!early) co_return early.error();
    early_ = std::move(*early);
    reportRecordState();
    co_return Err();
  }

  Err makeDownlink() {
    const int lanes = group_->count();
    downlink_ = newClientDownlink(lanes, classicDownlinkCapacity(lanes), kDownlinkMinimum, clock_);
    check_.emplace(lanes, config_, sid_);
    return {};
  }

  // What came with the lanes' commit goes first.
  Err takeEarlyRecords() {
    for (incoming& in : early_) {
      auto ok = (*check_)(0, in.record, true);
      if (!ok) return ok.error();
      if (!*ok) continue;
      packetPayload p;
      p.data = in.record;
      static_cast<heldPacket&>(p) = std::move(static_cast<heldPacket&>(in));
      if (Err e = downlink_->appendStartup(p)) return e;
    }
    return {};
  }

  Err startReaders() {
    for (int i = 0; i < group_->count(); ++i) {
      laneReader r;
      r.ctx = sess_.ctx;
      r.cancel = sess_.cancel;
      r.lane = group_->lanes()[static_cast<std::size_t>(i)];
      r.index = i;
      r.records = &records_;
      r.errors = &laneErrors_;
      r.downlink = downlink_.get();
      r.check = &*check_;
      r.health = &health_;
      r.wake = &wake_;
      r.clock = &clock_;
      tasks_.readers.add();
      spawnOnLane(laneExecutor(i), ex_, [](laneReader reader, WaitGroup* done) -> asio::awaitable<void> {
        co_await readDecodedClientLane(std::move(reader));
        done->done();
      }(std::move(r), &tasks_.readers));
    }
    return {};
  }

  Err startUplinkDrop() {
    drain_ = withCancel(sess_.ctx);
    tasks_.drainer.add();
    spawn(ex_, dropUplink());
    return {};
  }

  asio::awaitable<Err> firstHeartbeat() { co_return co_await heartbeatStep(clock_.now()); }

  Err startTicker() {
    tasks_.ticker.add();
    spawn(ex_, ticker());
    return {};
  }

  asio::awaitable<Err> loop() {
    for (;;) {
      while (auto in = records_.tryReceive()) {
        if (Err e = co_await handleRecord(*in)) co_return e;
      }
      if (auto e = laneErrors_.tryReceive()) co_return *e;
      if (auto e = io_.deviceErrors->tryReceive()) co_return clientDeviceFailure(*e);
      if (sess_.ctx.done()) co_return sess_.ctx.cause();
      if (tickDue_.exchange(false)) {
        if (Err e = co_await tick()) co_return e;
      }
      reportTraffic();
      Err ended = co_await wake_.wait(sess_.ctx);
      if (ended) co_return sess_.ctx.cause();
    }
  }

  // ---- the undos ----

  asio::awaitable<void> joinTicker() { co_await tasks_.ticker.wait(Context()); }
  void wipeSealBuffer() { crypto::wipe(seal_); }
  // The uplink's drop task, then the pipelines, which the lanes' close lets go.
  asio::awaitable<void> stopUplink() {
    co_await tasks_.drainer.wait(Context());
    group_->close();
    if (!pipelines_) co_return;
    co_await pipelines_->join();
    deviceWriter_.reset();
    reportTraffic();
  }
  asio::awaitable<void> joinReaders() { co_await tasks_.readers.wait(Context()); }
  void drainDownlink() {
    while (records_.tryReceive()) {
    }
    downlink_->drain();
  }
  void closeLanes() {
    reportRecordState();
    group_->close();
  }

  // ---- the session's tasks ----

  // Packets read while the mode is "none" are dropped, not delayed. Once the gateway has
  // confirmed the path they wait in the packet queue while the owner commits the adapter; one
  // taken just as the confirmation came goes to the pipelines once they run, like the rest.
  asio::awaitable<void> dropUplink() {
    for (;;) {
      auto p = co_await io_.packets->receive(drain_.ctx);
      if (!p) break;
      if (switched_.load(std::memory_order_acquire)) {
        if (Err ended = co_await forwarding_.wait(sess_.ctx)) break;
        co_await pipelines_->forward(std::move(*p));
        break;
      }
    }
    tasks_.drainer.done();
  }

  asio::awaitable<void> ticker() {
    for (;;) {
      Err ended = co_await sleepFor(sess_.ctx, clock_, kSessionTick);
      if (ended) break;
      tickDue_.store(true);
      wake_.notify();
    }
    tasks_.ticker.done();
  }

  asio::awaitable<Err> handleRecord(incoming& in) {
    const MonoTime now = clock_.now();
    if (in.clientKind == wire::kKindControlReply) {
      auto ack = gatewayRenewalAck(config_.renewal.get(), in.record, now);
      if (ack.handled) co_return ack.err;
      health_.ack(in.record, now);
      co_return Err();
    }
    if (in.clientKind != wire::kKindSwitchAck) co_return Err();
    if (!selector_.Acknowledge(in.record, now)) co_return Err();
    in.release();
    // The mode is no longer "none": what the device reads from now on waits for the pipelines.
    switched_.store(true, std::memory_order_release);
    drain_.cancel();
    health_.clear();
    if (Err e = phases_.enter(Stage::NetworkCommit)) co_return e;
    if (config_.OnReadyContext) {
      if (Err e = co_await config_.OnReadyContext(sess_.ctx)) co_return e;
    } else if (config_.OnReady) {
      if (Err e = config_.OnReady()) co_return e;
    }
    co_return guard_.complete([this] { return startForwarding(); });
  }

  // Runs under the guard's lock, so it never runs once a phase budget has run out.
  Err startForwarding() {
    phases_.begin(Stage::Forwarding);
    if (!pipelines_) {
      deviceWriter_ = std::make_unique<deviceThread>();
      clientWSSPipelines::startArgs a;
      a.ctx = sess_.ctx;
      a.cancel = sess_.cancel;
      std::shared_ptr<contextPacketWriter> plain;
      auto* writer = dynamic_cast<contextPacketWriter*>(io_.device.get());
      if (!writer) {
        plain = std::make_shared<plainDeviceWriter>(*io_.device);
        writer = plain.get();
      }
      a.write = [device = io_.device, plain, writer](const Context& ctx,
                                                      std::span<const std::span<const std::uint8_t>> packets) {
        return writer->WriteBatchContext(ctx, packets);
      };
      a.packets = io_.packets;
      a.lanes = group_;
      std::optional<IpAddr> v6;
      if (config_.ExpectedIPv6.valid()) v6 = config_.ExpectedIPv6;
      a.source = uplinkSourceCheck(config_.ExpectedIP, config_.EnableIPv6, v6);
      a.downlink = downlink_.get();
      a.primary = &sid_;
      a.traffic = &wake_;
      a.clock = &clock_;
      a.executor = ex_;
      a.laneExecutors = io_.laneExecutors;
      a.deviceExecutor = deviceWriter_->executor();
      pipelines_ = clientWSSPipelines::start(std::move(a));
      forwarding_.set();
      drain_.cancel();
    }
    if (config_.OnMode) config_.OnMode(path::Mode::Wss);
    return {};
  }

  asio::awaitable<Err> tick() {
    const MonoTime now = clock_.now();
    if (config_.renewal) {
      auto record = config_.renewal->step(now);
      if (!record) co_return record.error();
      if (*record) {
        if (Err e = co_await sendControl(wire::kKindControl, **record)) co_return e;
      }
    }
    if (selector_.current() != path::Mode::None && health_.expired(now, downlink_->locallyBlocked())) {
      co_return newClientHeartbeatTimeoutError();
    }
    if (downlink_->stalled(now)) co_return Err::make(errClientPacketDeliveryStalled);
    if (config_.OnRecordState && (!lastRecordState_ || now - *lastRecordState_ >= kRecordStateInterval)) {
      reportRecordState();
    }
    if (Err e = co_await heartbeatStep(now)) co_return e;
    if (auto proposal = selector_.Tick(now)) {
      if (Err e = co_await sendControl(wire::kKindPathSwitch, *proposal)) co_return e;
    }
    co_return Err();
  }

  asio::awaitable<Err> heartbeatStep(MonoTime t) {
    if (lastHeartbeat_ && t - *lastHeartbeat_ < kClassicHeartbeatInterval) co_return Err();
    heartbeatToken token{};
    if (Err e = crypto::randomBytes(token)) co_return e;
    lastHeartbeat_ = t;
    health_.offer(token);
    if (pipelines_) co_return pipelines_->heartbeat(health_, token);
    Err e = co_await sendControl(wire::kKindControl, token);
    if (!e) health_.sent(clock_.now(), token);
    co_return e;
  }

  // Before forwarding the session task is the primary's only writer; afterwards every write goes
  // through the pipelines.
  asio::awaitable<Err> sendControl(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    if (pipelines_) co_return pipelines_->control(kind, payload);
    auto n = primary_.sender->SealInto(seal_, kind, payload);
    if (!n) co_return n.error();
    co_return co_await primary_.stream->Write(sess_.ctx, std::span<const std::uint8_t>(seal_.data(), *n));
  }

  void reportRecordState() {
    if (!config_.OnRecordState) return;
    lastRecordState_ = clock_.now();
    RecordState s;
    if (group_) {
      s.Channels = group_->count();
      for (int i = 0; i < s.Channels && i < kMaxReportedLanes; ++i) {
        const clientLane& l = group_->lanes()[static_cast<std::size_t>(i)];
        s.Lanes[static_cast<std::size_t>(i)] = {l.sender->Epoch(), l.receiver->Epoch(), l.sender->Remaining()};
      }
    }
    if (pipelines_) {
      s.AdmissionUsed = pipelines_->admissionUsed();
      s.AdmissionPeak = pipelines_->admissionPeak();
      s.AdmissionWaits = pipelines_->admissionWaits();
    }
    s.Protocol = alpn_;
    s.Enabled = rekey_;
    s.TxEpoch = primary_.sender->Epoch();
    s.RxEpoch = primary_.receiver->Epoch();
    s.TxRemaining = primary_.sender->Remaining();
    config_.OnRecordState(s);
  }

  void reportTraffic() {
    if (!pipelines_) return;
    const std::uint64_t up = pipelines_->takeUp();
    const std::uint64_t down = pipelines_->takeDown();
    const std::uint64_t dropped = pipelines_->takeDropped();
    if ((up != 0 || down != 0 || dropped != 0) && config_.OnTraffic) config_.OnTraffic(up, down, dropped);
  }


  // ---- the attempt's and the handshake's ----
  Clock& clock_;
  ClientConfig& config_;
  const sessionIO& io_;
  const WithCancel& sess_;
  handshakeGuard& guard_;
  sessionPhases& phases_;
  asio::any_io_executor ex_;
  const clientLane& primary_;
  const std::optional<parallelOffer>& parallel_;
  std::string alpn_;
  bool rekey_ = false;
  wire::SessionId sid_{};

  // Its tasks, each counted while it runs: the undos wait for them in turn, and one that never
  // started counts nothing.
  struct classicTasks {
    WaitGroup ticker;
    WaitGroup drainer;  // drops uplink packets until forwarding starts
    WaitGroup readers;  // one per lane
  };
  classicTasks tasks_;
  // The lanes and the downlink.
  std::shared_ptr<clientLaneGroup> group_;
  packetPool commitPool_{kRecordBufferSize};
  std::vector<incoming> early_;  // what came with the lanes' commit
  std::unique_ptr<clientDownlink> downlink_;
  std::optional<clientDownlinkCheck> check_;
  // What the session loop and its tasks share.
  clientPrimaryHealth health_;
  Channel<incoming> records_{kRecordQueue};
  Channel<Err> laneErrors_{1};
  Signal wake_;
  std::atomic<bool> tickDue_{false};
  WithCancel drain_;
  std::atomic<bool> switched_{false};  // the gateway confirmed the path
  Event forwarding_;                   // pipelines_ is set
  // The session loop's own.
  std::vector<std::uint8_t> seal_ = std::vector<std::uint8_t>(wire::kMaxRecord);
  path::Selector selector_;
  std::optional<MonoTime> lastHeartbeat_;
  std::optional<MonoTime> lastRecordState_;
  // Forwarding's: the pipelines and their device writer, declared last so that they go first.
  std::unique_ptr<deviceThread> deviceWriter_;
  std::shared_ptr<clientWSSPipelines> pipelines_;
};

}  // namespace

asio::awaitable<Err> runClassicSession(classicStart start) {
  classicSession session(start);
  co_return co_await session.run();
}

}  // namespace kv::tunnel
