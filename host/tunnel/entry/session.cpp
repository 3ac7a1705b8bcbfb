#include "host/tunnel/entry/session.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/net/websocket.h"
#include "host/path/selector.h"
#include "host/transport/keys.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/classic/lane_reader.h"
#include "host/tunnel/classic/pipelines.h"
#include "host/tunnel/client/end_hook.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/client/startup_trace.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/client/welcome_check.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/heartbeat.h"
#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/multipath/multipath.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kRecordQueue = 32;  // the primary's records on their way to the session loop

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// One session attempt. Its tasks (lane readers, ticker, pipelines) point into it; it waits for all of
// them before it is destroyed.
class sessionRun {
 public:
  sessionRun(const Context& parent, sessionIO io, ClientConfig config)
      : clock_(*config.clock), config_(std::move(config)), io_(std::move(io)), sess_(withCancel(parent)),
        guard_(sess_.ctx, sess_.cancel, clock_), start_(clock_.now()) {}

  asio::awaitable<Err> run() {
    ex_ = unstranded(co_await asio::this_coro::executor);
    Err result = co_await handshake();
    link_.close();
    if (guard_.stop()) result = Err::make(errDeadlineExceeded);
    reportProgress();
    sess_.cancel();
    co_return result;
  }

 private:
  // Where lane i's reader and writer run: with its connection, on its own thread beside the
  // primary's (the network thread).
  asio::any_io_executor laneExecutor(int i) const { return laneExecutorOf(io_.laneExecutors, i, ex_); }

  // ---- phases ----

  Duration budgetOf(std::string_view phase) const {
    if (phase == "parallel_attach") return kParallelAttachBudget;
    if (!config_.OnProgress) return Duration::zero();
    if (phase == "outer_wss") return kOuterWssBudget;
    if (phase == "inner_tls") return kInnerTlsBudget;
    if (phase == "gateway_welcome") return kWelcomeBudget;
    if (phase == "wss_commit") return kWssCommitBudget;
    if (phase == "network_commit") return kNetworkCommitBudget;
    return Duration::zero();
  }

  void closePhase(MonoTime now) {
    if (!phase_.empty()) timings_[phase_] = millis(now - phaseStart_);
  }

  Err enterPhase(std::string_view name) {
    if (Err e = guard_.enter(budgetOf(name))) return e;
    const MonoTime now = clock_.now();
    closePhase(now);
    phase_ = std::string(name);
    phaseStart_ = now;
    reportProgress();
    return {};
  }

  void reportProgress() {
    if (!config_.OnProgress) return;
    const MonoTime now = clock_.now();
    SessionProgress p;
    p.Stage = phase_;
    p.ElapsedMS = millis(now - start_);
    p.Timings = timings_;
    if (!phase_.empty()) p.Timings[phase_] = millis(now - phaseStart_);
    config_.OnProgress(p);
  }

  // ---- the handshake ----

  asio::awaitable<Err> handshake() {
    if (config_.OnRecordState) config_.OnRecordState(RecordState{});
    if (config_.OnStartupEvent) {
      config_.OnStartupEvent(StartupEvent(sess_.ctx, "primary_handshake", "begin", start_, start_, {}, clock_));
    }
    if (Err e = enterPhase("outer_wss")) co_return e;
    link_.http = clientHTTPTransport(config_);
    MonoTime dialBy = clock_.now() + kOuterDialLimit;
    if (config_.OuterBootstrapDeadline && *config_.OuterBootstrapDeadline < dialBy) {
      dialBy = *config_.OuterBootstrapDeadline;
    }
    net::WebSocketOptions options;
    options.headers.add("X-Veltrand-Continuous", "1");
    options.readLimit = kMaxWebSocketMessage;
    WithCancel dial = withDeadline(sess_.ctx, clock_, dialBy);
    auto ws = co_await net::dialWebSocket(dial.ctx, *link_.http, config_.URL, options);
    dial.cancel();
    if (!ws) co_return ws.error();
    link_.conn = std::make_shared<laneTransport>(link_.http, std::move(*ws));
    link_.closeOnEnd.arm(sess_.ctx, [conn = link_.conn] { conn->close(); });

    if (Err e = enterPhase("inner_tls")) co_return e;
    // A multipath session may carry the WebSocket past this session's context; it ends only by
    // being closed.
    const Context bound = config_.ModernSession ? Context() : sess_.ctx;
    auto messages = link_.conn->webSocket().byteStream(bound);
    WithCancel inner = withTimeout(sess_.ctx, clock_, kInnerTlsBudget);
    auto tls = co_await net::tlsClient(inner.ctx, std::move(messages), *config_.InnerTLS,
                                       config_.InnerTLS->serverName);
    inner.cancel();
    if (!tls) co_return tls.error();
    link_.tls = std::shared_ptr<net::TlsStream>(std::move(*tls));
    link_.conn->setTls(link_.tls);

    if (Err e = enterPhase("gateway_welcome")) co_return e;
    link_.stream = std::make_shared<transport::Stream>(link_.tls, clock_);
    link_.stream->EnableBufferedReads();
    const MonoTime welcomeStart = clock_.now();
    WithCancel welcomeRead;
    if (config_.OnProgress) welcomeRead = withTimeout(sess_.ctx, clock_, kWelcomeBudget);
    std::vector<std::uint8_t> buffer(transport::kMaxFrame);
    auto frame = co_await link_.stream->ReadInto(config_.OnProgress ? welcomeRead.ctx : sess_.ctx, buffer);
    welcomeRead.cancel();
    if (!frame) co_return frame.error();
    auto decoded = decodeWelcome(frame->bytes);
    // The Welcome's text holds the resume secret.
    crypto::wipe(buffer);
    link_.stream->WipeHandledBytes();
    if (!decoded) co_return decoded.error();
    welcome_ = std::move(*decoded);

    alpn_ = link_.tls->alpn();
    auto checked = checkClientWelcome(welcome_, config_, alpn_, welcomeStart, clock_);
    if (!checked) co_return checked.error();
    config_.renewal = checked->renewal;
    if (config_.GatewayManaged) config_.GatewayManaged->store(config_.renewal != nullptr);
    rekey_ = checked->rekey;
    sid_ = checked->sid;
    auto keys = transport::Keys(*link_.tls, sid_);
    if (!keys) co_return keys.error();
    auto sender = wire::NewSender(keys->clientToServer, sid_, 1, rekey_);
    if (!sender) co_return sender.error();
    auto receiver = wire::NewReceiver(keys->serverToClient, sid_, 1, rekey_, clock_);
    if (!receiver) co_return receiver.error();

    primary_.stream = link_.stream;
    primary_.sender = std::shared_ptr<wire::Sender>(std::move(*sender));
    primary_.receiver = std::shared_ptr<wire::Receiver>(std::move(*receiver));
    primary_.sid = sid_;
    primary_.close = [conn = link_.conn] { conn->close(); };

    if (config_.ModernSession && modernOffer(welcome_.parallel_wss, welcome_.primary_resume, rekey_)) {
      if (Err e = guard_.complete({})) co_return e;
      if (!link_.closeOnEnd.disarm()) co_return Err::make(errCanceled);
      co_return co_await runModernClient(sess_.ctx, io_.device, io_.packets, io_.deviceErrors, primary_,
                                         *welcome_.parallel_wss, std::move(*welcome_.primary_resume), welcome_.quic_probe,
                                         config_, io_.laneExecutors);
    }
    co_return co_await classic();
  }

  // ---- the classic session ----

  asio::awaitable<Err> classic() {
    Err result = co_await classicRun();
    // In this order: stop the ticker, wipe the seal buffer, stop the pipelines, stop the readers,
    // drain the downlink, report the record state, close the lanes.
    sess_.cancel();
    co_await tasks_.ticker.wait(Context());
    crypto::wipe(seal_);
    co_await tasks_.drainer.wait(Context());
    if (group_) group_->close();
    if (pipelines_) {
      co_await pipelines_->join();
      deviceWriter_.reset();
      reportTraffic();
    }
    co_await tasks_.readers.wait(Context());
    while (records_.tryReceive()) {
    }
    if (downlink_) downlink_->drain();
    reportRecordState();
    if (group_) group_->close();
    co_return result;
  }

  asio::awaitable<Err> classicRun() {
    group_ = std::make_shared<clientLaneGroup>(primary_);
    if (welcome_.parallel_wss) {
      if (Err e = enterPhase("parallel_attach")) co_return e;
      auto attached =
          co_await attachClientLanes(sess_.ctx, primary_, welcome_.parallel_wss, rekey_, config_, io_.laneExecutors);
      if (!attached) co_return attached.error();
      group_ = attached->group;
      if (attached->fallback) timings_["parallel_fallback"] = 1;
    }
    packetPool commitPool(kRecordBufferSize);
    auto early = co_await commitClientLanes(sess_.ctx, *group_, commitPool);
    if (!early) co_return early.error();
    reportRecordState();

    const int lanes = group_->count();
    downlink_ = newClientDownlink(lanes, classicDownlinkCapacity(lanes), kDownlinkMinimum, clock_);
    check_.emplace(lanes, config_, sid_);
    for (incoming& in : *early) {
      auto ok = (*check_)(0, in.record, true);
      if (!ok) co_return ok.error();
      if (!*ok) continue;
      packetPayload p;
      p.data = in.record;
      static_cast<heldPacket&>(p) = std::move(static_cast<heldPacket&>(in));
      if (Err e = downlink_->appendStartup(p)) co_return e;
    }

    for (int i = 0; i < lanes; ++i) {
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

    drain_ = withCancel(sess_.ctx);
    tasks_.drainer.add();
    spawn(ex_, dropUplink());

    if (Err e = enterPhase("wss_commit")) co_return e;
    if (Err e = co_await heartbeatStep(clock_.now())) co_return e;
    tasks_.ticker.add();
    spawn(ex_, ticker());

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
    if (Err e = enterPhase("network_commit")) co_return e;
    if (config_.OnReadyContext) {
      if (Err e = co_await config_.OnReadyContext(sess_.ctx)) co_return e;
    } else if (config_.OnReady) {
      if (Err e = config_.OnReady()) co_return e;
    }
    co_return guard_.complete([this] { return startForwarding(); });
  }

  // Runs under the guard's lock, so it never runs once a phase budget has run out.
  Err startForwarding() {
    const MonoTime now = clock_.now();
    closePhase(now);
    phase_ = "forwarding";
    phaseStart_ = now;
    reportProgress();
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

  // ---- the whole attempt's ----
  Clock& clock_;
  ClientConfig config_;
  sessionIO io_;
  WithCancel sess_;
  handshakeGuard guard_;
  asio::any_io_executor ex_;
  // The progress report: the attempt's start, the phase under way and the time each closed one took.
  MonoTime start_;
  std::string phase_;
  MonoTime phaseStart_{};
  std::map<std::string, std::int64_t> timings_;

  // ---- the handshake's ----
  // The primary's connection as the handshake builds it; run() closes it whatever ended the attempt.
  struct primaryConnection {
    std::shared_ptr<net::Transport> http;
    std::shared_ptr<laneTransport> conn;
    endHook closeOnEnd;  // the session's end closes the WebSocket, until a multipath session takes it
    std::shared_ptr<net::TlsStream> tls;
    std::shared_ptr<transport::Stream> stream;

    // In this order: the inner TLS, the end hook, the WebSocket, the idle HTTP connections.
    void close() {
      if (tls) tls->close();
      closeOnEnd.disarm();
      if (conn) conn->close();
      if (http) http->closeIdleConnections();
    }
  };
  primaryConnection link_;
  // What the Welcome settled: the primary lane with its record keys.
  Welcome welcome_;
  std::string alpn_;
  bool rekey_ = false;
  wire::SessionId sid_{};
  clientLane primary_;

  // ---- the classic session's ----
  // Its tasks, each counted while it runs: classic() waits for them in turn, and one that never
  // started counts nothing.
  struct classicTasks {
    WaitGroup ticker;
    WaitGroup drainer;  // drops uplink packets until forwarding starts
    WaitGroup readers;  // one per lane
  };
  classicTasks tasks_;
  // The lanes and the downlink.
  std::shared_ptr<clientLaneGroup> group_;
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

asio::awaitable<Err> runClientSession(const Context& ctx, sessionIO io, ClientConfig config) {
  sessionRun run(ctx, std::move(io), std::move(config));
  co_return co_await run.run();
}

}  // namespace kv::tunnel
