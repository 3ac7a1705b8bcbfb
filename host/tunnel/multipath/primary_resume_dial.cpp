// Primary resume over the network: the candidate's dial and inner handshake, the binding to its
// inner TLS connection, and the four-message exchange.
#include <atomic>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "host/base/crypto.h"
#include "host/net/tls.h"
#include "host/net/websocket.h"
#include "host/transport/keys.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/multipath/multipath.h"
#include "host/tunnel/multipath/primary_resume.h"

namespace kv::tunnel {

namespace asio = boost::asio;

// Brings up a fresh connection for a lost primary and proves over it that the session is the same
// one. prepareClientPrimary dials the resume URL, runs the inner TLS handshake and returns a
// stream with the close that ends it. commitClientPrimary then derives the binding from that TLS
// connection and exchanges request, answer, confirmation and acknowledgement in that order. During
// the handshake and the exchange a hook on the context closes the connection, and a hook that has
// fired turns even a completed step into a failure.
Result<resumeBinding> primaryResumeTLSBinding(const TlsConnection& tls, const wire::SessionId& sid) {
  // A resumed inner session has no verified chain; that alone is reason to refuse, since the
  // binding must tie the exchange to a gateway that proved itself on this connection.
  if (tls.protocolVersion() != static_cast<int>(net::TlsVersion::Tls13) || tls.alpn() != transport::kAlpnV3 ||
      tls.verifiedChain().empty()) {
    return Err::make(errPrimaryResumeRejected);
  }
  // The session id goes in as the export's context, so another session on the same connection
  // would get a different binding.
  auto exported = tls.exportKeyingMaterial(kResumeExporterLabel, sid, 32);
  if (!exported) return exported.error();
  resumeBinding b{};
  if (exported->size() != b.size()) return Err::make(errPrimaryResumeRejected);
  std::copy(exported->begin(), exported->end(), b.begin());
  crypto::wipe(*exported);
  return b;
}

Result<std::string> resumeURL(const std::string& tunnelURL) {
  auto parsed = boost::urls::parse_uri(tunnelURL);
  if (!parsed) return Err::make("invalid tunnel URL");
  boost::urls::url u(*parsed);
  std::string path(u.path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now: /tunnel// becomes /tunnel/resume, and an empty path or a
  // lone / becomes /resume.
  u.set_path(path + "/resume");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

asio::awaitable<Result<preparedPrimary>> prepareClientPrimary(const Context& attempt, const Context& session,
                                                              const ClientConfig& config) {
  Clock& clock = *config.clock;
  auto url = resumeURL(config.URL);
  if (!url) co_return url.error();
  auto http = clientHTTPTransport(config);
  net::WebSocketOptions options;
  options.readLimit = kMaxWebSocketMessage;
  auto ws = co_await net::dialWebSocket(attempt, *http, *url, options);
  if (!ws) {
    // No lane object owns the transport yet, so its idle connections are closed here.
    http->closeIdleConnections();
    co_return ws.error();
  }
  auto conn = std::make_shared<laneTransport>(http, std::move(*ws));
  // The closure keeps the connection alive but only refers to the clock, which must outlive it.
  std::function<void()> close = [conn, &clock, observer = config.OnCleanupTimeout] {
    observeClientCleanupAfter(clock, kCleanupWatchLimit, "candidate_close", [conn] { conn->close(); }, observer);
  };
  auto fired = std::make_shared<std::atomic<bool>>(false);
  const Context::HookId hook = attempt.onEnd([close, fired] {
    fired->store(true);
    close();
  });

  // The byte stream follows the session's context, not the attempt's, so the connection can
  // outlast the attempt that made it.
  std::unique_ptr<ByteStream> messages = conn->webSocket().byteStream(session);
  net::TlsConfig inner = *config.InnerTLS;
  auto tls = co_await net::tlsClient(attempt, std::move(messages), inner, inner.serverName);
  if (!tls) {
    attempt.removeOnEnd(hook);
    close();
    co_return tls.error();
  }
  std::shared_ptr<net::TlsStream> session_(std::move(*tls));
  conn->setTls(session_);
  // The hook is taken back first, so that the attempt's end can no longer close a candidate about
  // to be handed over; if it already fired, the candidate is given up.
  if (!attempt.removeOnEnd(hook) || fired->load() || attempt.done() || session_->alpn() != transport::kAlpnV3) {
    close();
    co_return Err::make(errPrimaryResumeRejected);
  }
  auto stream = std::make_shared<transport::Stream>(session_, clock);
  stream->EnableBufferedReads();
  co_return preparedPrimary{std::move(stream), std::move(close)};
}

asio::awaitable<Err> commitClientPrimary(const Context& ctx, transport::Stream& stream, std::uint64_t generation,
                                         const wire::SessionId& sid, const resumeSecret& secret,
                                         std::string_view label) {
  auto* tls = dynamic_cast<TlsConnection*>(&stream.connection());
  // The length is checked here because the MAC would silently cut a longer label and pad a shorter
  // one with zeros.
  if (!tls || label.size() != kResumeLabelSize) co_return Err::make(errPrimaryResumeRejected);
  auto binding = primaryResumeTLSBinding(*tls, sid);
  if (!binding) co_return binding.error();
  resumeNonce nonce{};
  if (Err e = crypto::randomBytes(nonce)) co_return e;
  const resumeMessage request = primaryResumeRequest(label, generation, sid, nonce, secret, *binding);

  // The context's end closes the inner connection, which ends a read or write in progress.
  ByteStream* inner = &stream.connection();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  const Context::HookId hook = ctx.onEnd([inner, fired] {
    fired->store(true);
    inner->close();
  });
  // The hook holds a bare pointer to the connection, so this guard also removes it on every early
  // return.
  struct disarm {
    const Context& ctx;
    Context::HookId id;
    bool removed = false;
    bool remove() {
      if (!removed) removed = ctx.removeOnEnd(id) || id == 0;
      id = 0;
      return removed;
    }
    ~disarm() { (void)remove(); }
  } hookGuard{ctx, hook};

  std::array<std::uint8_t, transport::kMaxFrame> frame{};
  if (Err e = co_await stream.Write(ctx, request)) co_return e;
  auto reply = co_await stream.ReadInto(ctx, frame);
  // An ended context also makes the read fail, so it is tested first to report the context's error
  // and not the read's.
  if (ctx.done()) co_return ctx.err();
  if (!reply) co_return reply.error();
  switch (judgeResumeReply(reply->bytes, primaryResumeMessage(label, request, kResumeAnswer, secret, *binding), true)) {
    case resumeReply::unavailable:
      co_return Err::make(errPrimaryResumeUnavailable);
    case resumeReply::rejected:
      co_return Err::make(errPrimaryResumeRejected);
    case resumeReply::accepted:
      break;
  }
  if (Err e = co_await stream.Write(ctx, primaryResumeMessage(label, request, kResumeConfirmation, secret, *binding))) {
    co_return e;
  }
  auto ack = co_await stream.ReadInto(ctx, frame);
  if (!ack) co_return ack.error();
  if (judgeResumeReply(ack->bytes, primaryResumeMessage(label, request, kResumeAcknowledgement, secret, *binding),
                       false) != resumeReply::accepted) {
    co_return Err::make(errPrimaryResumeRejected);
  }
  // The acknowledgement is good, but if the hook fired or cannot be removed the connection may
  // already be closed, so the exchange counts as canceled.
  if (!hookGuard.remove() || fired->load() || ctx.done()) co_return Err::make(errCanceled);
  co_return Err();
}

}  // namespace kv::tunnel
