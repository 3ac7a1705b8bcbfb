// QUIC dial and the qualification run.
#include "host/tunnel/quic/quic_probe.h"

#include <algorithm>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/sync.h"
#include "host/net/url.h"

namespace kv::tunnel {

namespace asio = boost::asio;

const ErrTag errInvalidQUICOffer{"invalid QUIC offer"};
const ErrTag errQUICSocketUnavailable{"protected QUIC socket unavailable"};
const ErrTag errInvalidQUICToken{"invalid QUIC token"};
const ErrTag errQUICEchoMismatch{"QUIC echo mismatch"};

namespace {

constexpr Duration kEchoWait = std::chrono::seconds(1);
constexpr Duration kProbeSpacing = std::chrono::milliseconds(500);
constexpr std::size_t kHelloSize = 72;

void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sends one datagram and waits at most 1 s for the next one, which must be the same bytes.
asio::awaitable<Err> echo(const Context& ctx, Clock& clock, quicClientConnection& conn,
                          const std::vector<std::uint8_t>& sent) {
  if (Err e = conn.sendDatagram(sent)) co_return e;
  auto limited = withTimeout(ctx, clock, kEchoWait);
  auto got = co_await conn.receiveDatagram(limited.ctx);
  const bool timedOut = !got && !ctx.done() && limited.ctx.done();
  limited.cancel();
  if (!got) {
    if (timedOut) co_return Err::make("QUIC echo: no answer within 1 s", got.error());
    co_return got.error();
  }
  if (got->size() != sent.size() || !std::equal(got->begin(), got->end(), sent.begin()))
    co_return Err::make(errQUICEchoMismatch);
  co_return Err();
}

}  // namespace

Result<std::string> quicAddress(const quicProbeOffer* offer, const ClientConfig& config) {
  if (!offer || offer->version != 1 || offer->port < 1 || offer->port > 65535) return Err::make(errInvalidQUICOffer);
  auto url = net::parseUrl(config.URL);
  if (!url) return url.error();
  std::string host = config.QUICHost.empty() ? url->host : config.QUICHost;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(offer->port);
}

Result<std::vector<std::uint8_t>> quicHello(const quicProbeOffer& offer, const wire::SessionId& sid, std::uint64_t epoch) {
  auto token = hexDecode(offer.token);
  if (!token || token->size() != 32) return Err::make(errInvalidQUICToken);
  std::vector<std::uint8_t> hello(kQUICHelloMagic.begin(), kQUICHelloMagic.end());
  hello.insert(hello.end(), sid.begin(), sid.end());
  hello.insert(hello.end(), token->begin(), token->end());
  hello.resize(kHelloSize);
  if (Err e = crypto::randomBytes(std::span<std::uint8_t>(hello).subspan(56, 16))) return e;
  if (offer.route_probe == kQUICEpochRouteProbe) putU64(hello, epoch);
  return hello;
}

Result<std::vector<std::uint8_t>> quicProbe(std::uint32_t n) {
  std::vector<std::uint8_t> probe(kQUICProbeMagic.begin(), kQUICProbeMagic.end());
  for (int i = 3; i >= 0; --i) probe.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  probe.resize(n % 2 == 1 ? 64 : 1200);
  if (Err e = crypto::randomBytes(std::span<std::uint8_t>(probe).subspan(12))) return e;
  return probe;
}

asio::awaitable<Result<clientQUICConnection>> dialClientQUIC(const Context& ctx, const quicProbeOffer* offer,
                                                             std::string_view alpn, const ClientConfig& config) {
  auto address = quicAddress(offer, config);
  if (!address) co_return address.error();
  if (!config.QUICSocket) co_return Err::make(errQUICSocketUnavailable);
  auto sock = co_await config.QUICSocket(ctx, *address);
  if (!sock) co_return sock.error();

  quicDialSettings settings;
  if (config.InnerTLS) settings.tls = *config.InnerTLS;
  settings.tls.alpn = {std::string(alpn)};
  settings.tls.minVersion = net::TlsVersion::Tls13;
  auto url = net::parseUrl(config.URL);
  settings.host = config.QUICHost.empty() ? url->host : config.QUICHost;
  settings.clock = config.clock;
  auto remote = sock->remote;
  auto dialled = co_await quicClientConnection::dial(ctx, std::move(sock->socket), remote, std::move(settings));
  if (!dialled) co_return dialled.error();
  std::shared_ptr<quicClientConnection> conn = std::move(*dialled);
  clientQUICConnection out;
  out.conn = conn;
  out.close = [conn] { conn->close(0, "client closed"); };
  co_return out;
}

asio::awaitable<Err> qualifyClientQUIC(const Context& ctx, const quicProbeOffer* offer, std::uint64_t epoch,
                                       quicProbeObserver observer, const ClientConfig& config,
                                       const wire::SessionId& sid) {
  Clock& clock = config.clock ? *config.clock : systemClock();
  auto dialled = co_await dialClientQUIC(ctx, offer, kQUICProbeALPN, config);
  if (!dialled) co_return dialled.error();
  auto close = dialled->close;
  ScopedHook onEnd(ctx, close);
  struct closer {
    std::function<void()>& fn;
    ~closer() { fn(); }
  } closeOnReturn{close};
  quicClientConnection& conn = *dialled->conn;

  auto hello = quicHello(*offer, sid, epoch);
  if (!hello) co_return hello.error();
  Err helloErr = co_await echo(ctx, clock, conn, *hello);
  if (helloErr) co_return helloErr;

  const MonoTime start = clock.now();
  for (std::uint32_t n = 1; n <= kQUICProbeCount; ++n) {
    if (n >= 2) {
      Err slept = co_await sleepUntil(ctx, clock, start + (n - 1) * kProbeSpacing);
      if (slept) co_return ctx.cause();
    }
    auto probe = quicProbe(n);
    if (!probe) co_return probe.error();
    const MonoTime sentAt = clock.now();
    Err echoed = co_await echo(ctx, clock, conn, *probe);
    if (observer) observer(n, clock.now() - sentAt);
    if (echoed) co_return echoed;
  }
  co_return ctx.err();
}

}  // namespace kv::tunnel
