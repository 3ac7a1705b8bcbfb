#include "host/tunnel/entry/session.h"

#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/net/websocket.h"
#include "host/transport/keys.h"
#include "host/tunnel/classic/classic_session.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/end_hook.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/startup/startup_trace.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/client/welcome_check.h"
#include "host/tunnel/multipath/multipath.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

// One session attempt: the handshake, then the classic or the multipath session.
class sessionRun {
 public:
  sessionRun(const Context& parent, sessionIO io, ClientConfig config)
      : clock_(*config.clock), config_(std::move(config)), io_(std::move(io)), sess_(withCancel(parent)),
        guard_(sess_.ctx, sess_.cancel, clock_), phases_(config_, guard_, clock_) {}

  asio::awaitable<Err> run() {
    ex_ = unstranded(co_await asio::this_coro::executor);
    Err result = co_await handshake();
    link_.close();
    if (guard_.stop()) result = Err::make(errDeadlineExceeded);
    phases_.report();
    sess_.cancel();
    co_return result;
  }

 private:
  // ---- the handshake ----

  asio::awaitable<Err> handshake() {
    if (config_.OnRecordState) config_.OnRecordState(RecordState{});
    if (config_.OnStartupEvent) {
      const MonoTime start = phases_.start();
      config_.OnStartupEvent(startup::StartupEvent(sess_.ctx, "primary_handshake", "begin", start, start, {}, clock_));
    }
    if (Err e = phases_.enter(Stage::OuterWss)) co_return e;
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

    if (Err e = phases_.enter(Stage::InnerTls)) co_return e;
    // A multipath session may carry the WebSocket past this session's context; it ends only by
    // being closed.
    const Context bound = config_.ModernSession ? Context() : sess_.ctx;
    auto messages = link_.conn->webSocket().byteStream(bound);
    WithCancel inner = withTimeout(sess_.ctx, clock_, stageBudget(Stage::InnerTls));
    auto tls = co_await net::tlsClient(inner.ctx, std::move(messages), *config_.InnerTLS,
                                       config_.InnerTLS->serverName);
    inner.cancel();
    if (!tls) co_return tls.error();
    link_.tls = std::shared_ptr<net::TlsStream>(std::move(*tls));
    link_.conn->setTls(link_.tls);

    if (Err e = phases_.enter(Stage::GatewayWelcome)) co_return e;
    link_.stream = std::make_shared<transport::Stream>(link_.tls, clock_);
    link_.stream->EnableBufferedReads();
    const MonoTime welcomeStart = clock_.now();
    WithCancel welcomeRead;
    if (config_.OnProgress) welcomeRead = withTimeout(sess_.ctx, clock_, stageBudget(Stage::GatewayWelcome));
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
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    classicStart classic{sess_, guard_, phases_, config_, io_, ex_, primary_, welcome_.parallel_wss, alpn_, rekey_, sid_};
    co_return co_await runClassicSession(classic);
  }

  // ---- the whole attempt's ----
  Clock& clock_;
  ClientConfig config_;
  sessionIO io_;
  WithCancel sess_;
  handshakeGuard guard_;
  asio::any_io_executor ex_;
  sessionPhases phases_;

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
};

}  // namespace

asio::awaitable<Err> runClientSession(const Context& ctx, sessionIO io, ClientConfig config) {
  sessionRun run(ctx, std::move(io), std::move(config));
  co_return co_await run.run();
}

}  // namespace kv::tunnel
