/*
 * Opens a pool of authenticated lanes over a single QUIC connection. After the dial, stream 0 is
 * opened and finished at once, then the data streams are set up strictly one after another: inner
 * TLS, lane request, welcome check, ready exchange. The first welcome yields the pool session id
 * that later requests must carry, so the loop cannot run its rounds in parallel. A failure in any
 * round closes the connection, and with it the lanes already built.
 */
#include "host/tunnel/quic/quic_pool.h"

#include <algorithm>
#include <atomic>

#include "host/base/encoding.h"
#include "host/net/url.h"
#include "host/transport/keys.h"
#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/quic/quic_probe.h"

namespace kv::tunnel {

namespace asio = boost::asio;

const ErrTag errQUICPoolNotOffered{"QUIC pool not offered"};

namespace {

// Whether stream n's welcome answers its request: the binding, the pool's shape and the pool
// session that ties the four streams together (compared byte for byte, letter case included).
bool welcomeFits(const laneWelcome& w, const laneRequest& request, const parallelOffer& parallel, int n,
                 const std::string& poolSession) {
  // Every field must match exactly, since a welcome for another generation or pool shape cannot be
  // used here. Index 3 is the zero-based number of the fourth slot.
  if (w.rekey != kRekeyScheme || w.rekey_records != kRekeyRecords || w.version != kLaneVersion) return false;
  if (w.primary_session != request.primary_session || w.generation != request.generation || w.index != 3) return false;
  if (w.max_lanes != parallel.max_lanes || w.quic_streams != kQUICPoolStreams || w.quic_stream != n) return false;
  if (w.quic_flow_routing != kQUICPoolRouting) return false;
  // Stream 0 founds the pool, so its pool session must equal its own session. If it answers "A"
  // for both, streams 1 to 3 must each answer pool session "A".
  return n == 0 ? w.quic_pool_session == w.session : w.quic_pool_session == poolSession;
}

}  // namespace

bool quicPoolOffered(const quicProbeOffer* offer) {
  return offer && offer->data == kQUICPoolData && offer->stream_pool == kQUICPoolKind &&
         offer->stream_routing == kQUICPoolRouting;
}

asio::awaitable<Result<std::vector<clientLane>>> openClientQUICPool(
    const Context& ctx, const Context& session, const parallelOffer& parallel, const quicProbeOffer* offer,
    std::uint64_t generation, std::uint64_t epoch, const ClientConfig& config, const wire::SessionId& sid) {
  if (!quicPoolOffered(offer)) co_return Err::make(errQUICPoolNotOffered);
  Clock& clock = config.clock ? *config.clock : systemClock();
  auto dialled = co_await dialClientQUIC(ctx, offer, kQUICPoolALPN, config);
  if (!dialled) co_return dialled.error();
  std::shared_ptr<quicClientConnection> conn = dialled->conn;
  const std::function<void()> close = dialled->close;

  // Until the pool is handed out, the end of the context closes the connection, which ends any
  // step in progress.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The hook holds its own copies of the close function and the shared flag, so it does not depend
  // on this coroutine's frame.
  const Context::HookId hook = ctx.onEnd([close, fired] {
    fired->store(true);
    close();
  });
  // Every failure after the dial must leave through here, so that the hook is withdrawn and the
  // connection closed.
  auto fail = [&](Err e) -> Result<std::vector<clientLane>> {
    ctx.removeOnEnd(hook);
    close();
    return e;
  };

  auto control = co_await conn->openStream(ctx);
  if (!control) co_return fail(control.error());
  // QUIC numbers client-opened bidirectional streams 0, 4, 8 and so on, so the first one opened
  // here must be 0. It counts apart from the pool's data streams.
  if (*control != 0) co_return fail(Err::make(wire::errInvalidRecord));
  if (Err e = conn->shutdownStreamWrite(*control)) co_return fail(e);

  // The inner TLS checks the name the QUIC connection was dialled to unless it names its own.
  auto url = net::parseUrl(config.URL);
  const std::string dialledHost = !config.QUICHost.empty() ? config.QUICHost : url ? url->host : std::string();

  std::vector<clientLane> lanes;
  // Starting with the primary session's id means that no lane can reuse it, nor the id of an
  // earlier lane.
  std::vector<wire::SessionId> seen{sid};
  std::string poolSession;
  std::vector<std::uint8_t> frame(transport::kMaxFrame);
  for (int n = 0; n < kQUICPoolStreams; ++n) {
    auto id = co_await conn->openStream(ctx);
    if (!id) co_return fail(id.error());
    auto lower = std::make_unique<quicStreamConn>(conn, *id);
    net::TlsConfig inner = *config.InnerTLS;
    auto tls = co_await net::tlsClient(ctx, std::move(lower), inner, dialledHost);
    if (!tls) co_return fail(tls.error());
    std::shared_ptr<net::TlsStream> innerTls(std::move(*tls));
    if (innerTls->alpn() != transport::kAlpnV3) co_return fail(Err::make(wire::errInvalidRecord));

    // Every step below takes the context, and with it any deadline it carries; nothing is left to
    // clear once the lane is ready.
    auto stream = std::make_shared<transport::Stream>(innerTls, clock);
    stream->EnableBufferedReads();
    laneRequest request;
    // The epoch is sent only when the offer names this route probe; otherwise the field keeps its
    // default.
    if (offer->route_probe == kQUICEpochRouteProbe) request.quic_probe_epoch = epoch;
    request.primary_session = hexEncode(sid);
    request.token = parallel.token;
    request.index = 3;
    request.generation = generation;
    request.quic_flow_routing = std::string(kQUICPoolRouting);
    request.quic_streams = kQUICPoolStreams;
    request.quic_stream = n;
    // Still empty for stream 0; later streams send the id learned from its welcome.
    request.quic_pool_session = poolSession;
    const auto requestBytes = encodeLaneRequest(request);
    Err wrote = co_await stream->Write(ctx, requestBytes);
    if (wrote) co_return fail(wrote);
    auto reply = co_await stream->ReadInto(ctx, frame);
    if (!reply) co_return fail(reply.error());
    auto welcome = decodeLaneWelcome(reply->bytes);
    if (!welcome) co_return fail(welcome.error());
    if (!welcomeFits(*welcome, request, parallel, n, poolSession)) co_return fail(Err::make(wire::errInvalidRecord));
    auto laneSid = sessionID(welcome->session);
    if (!laneSid || std::find(seen.begin(), seen.end(), *laneSid) != seen.end()) {
      co_return fail(Err::make(wire::errInvalidRecord));
    }
    seen.push_back(*laneSid);
    // Taken only after the welcome has passed its checks, because the remaining rounds are
    // compared against it.
    if (n == 0) poolSession = welcome->quic_pool_session;

    auto ready = co_await readyClientLane(ctx, *innerTls, *stream, *laneSid, clock, wire::errInvalidRecord);
    if (!ready) co_return fail(ready.error());
    clientLane lane = std::move(*ready);
    // Moved only now, as the ready exchange above still uses the stream.
    lane.stream = std::move(stream);
    lane.close = close;
    lanes.push_back(std::move(lane));
  }

  // Last check before ownership passes to the caller. The context may have ended after the last
  // await succeeded, leaving lanes on a closed connection, and the session's state is looked at
  // only here.
  if (!ctx.removeOnEnd(hook) || fired->load() || ctx.done() || session.done()) {
    close();
    co_return Err::make(errCanceled);
  }
  co_return lanes;
}

}  // namespace kv::tunnel
