/*
 * Builds the extra lanes of a session and moves single records through them. attachClientLanes
 * dials the lanes concurrently with openClientLane, which hands the last key and ready exchange to
 * readyClientLane; the answers meet on one channel, and the lanes join the primary's group all
 * together or not at all. commitClientLanes comes after that, because the count it announces is
 * the size of the finished group. It reads through readLaneRecord, whose laneRecord owns the
 * frame's storage until takeIncoming or takeOutbound passes it on.
 */
#include "host/tunnel/classic/lane.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "host/base/encoding.h"
#include "host/base/sync.h"
#include "host/transport/keys.h"
#include "host/trustedtime/clock.h"
#include "host/trustedtime/tls_dial.h"
#include "host/tunnel/client/end_hook.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/dataplane/packets.h"

namespace kv::tunnel {

const ErrTag errParallelRequiresV3{"parallel requires authenticated v3"};
const ErrTag errInvalidLaneBinding{"invalid lane binding"};
const ErrTag errInvalidLaneSession{"invalid lane session"};
const ErrTag errInvalidLaneReady{"invalid lane ready"};
const ErrTag errInvalidCommitData{"invalid parallel commit data"};
const ErrTag errInvalidCommitAck{"invalid parallel commit acknowledgement"};

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLaneCommitPrefix = "vt-lanes-v1";

// The lengths must match first, so neither a truncated answer nor one with trailing bytes passes.
bool bytesEqual(std::span<const std::uint8_t> a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

}  // namespace

// The 11-byte prefix fills bytes 0 to 10 and the zeroed array leaves 11 to 14 at zero, so three
// lanes give the prefix, four zeros and a final 3. The cast keeps the low eight bits, so the count
// must stay below 256.
std::array<std::uint8_t, 16> laneCommitRecord(int lanes) {
  std::array<std::uint8_t, 16> r{};
  std::memcpy(r.data(), kLaneCommitPrefix.data(), kLaneCommitPrefix.size());
  r[15] = static_cast<std::uint8_t>(lanes);
  return r;
}

// Concurrent callers wait until the first has closed the lanes. The list is read without a lock,
// so lanes must be added before any task may close the group; one added later is not closed here.
void clientLaneGroup::close() {
  std::call_once(closed_, [this] {
    for (auto& l : lanes_) {
      if (l.close) l.close();
    }
  });
}

// Overwrites buffer_ without releasing it, so the caller must have released the old one or never
// had one. The source is left with no buffer and an empty view, which keeps its destructor from
// releasing the same buffer twice.
void laneRecord::take(laneRecord& o) noexcept {
  buffer_ = std::exchange(o.buffer_, nullptr);
  own_ = std::move(o.own_);
  unopened_ = std::move(o.unopened_);
  kind_ = o.kind_;
  payload_ = std::exchange(o.payload_, {});
}

// Only the pointer is cleared before the call, so payload_ still describes the bytes being handed
// over. Clearing it afterwards keeps this record from showing bytes that another owner may free.
incoming laneRecord::takeIncoming() {
  incoming in = buffer_ ? incoming::read(std::exchange(buffer_, nullptr), payload_)
                        : incoming::read(nullptr, {}, {payload_.begin(), payload_.end()});
  payload_ = {};
  in.clientDecoded = true;
  in.clientKind = kind_;
  return in;
}

// The payload view points into the buffer, so the two travel together in the packet. The pool is
// used only when the record has bytes of its own.
outbound laneRecord::takeOutbound(packetPool& pool) {
  outbound packet;
  if (buffer_) {
    packet.owner = std::exchange(buffer_, nullptr);
    packet.payload = payload_;
  } else {
    packet = outbound::from(pool.copy(payload_));
  }
  payload_ = {};
  packet.kind = kind_;
  return packet;
}

// From the first line the record owns the buffer, so an early return on a read error releases it
// through the record's destructor.
asio::awaitable<Result<laneRecord>> readLaneRecord(const Context& ctx, const clientLane& lane, packetPool& pool) {
  laneRecord r;
  r.buffer_ = pool.get();
  auto frame = co_await lane.stream->ReadInto(ctx, r.buffer_->data());
  if (!frame) co_return frame.error();
  if (!frame->inCallerBuffer()) {
    packetBuffer::release(std::exchange(r.buffer_, nullptr));
    r.own_ = std::move(frame->own);  // a moved vector keeps its bytes, so the view stays on them
  }
  // On failure OpenInPlace leaves no unauthenticated plaintext behind.
  auto opened = lane.receiver->OpenInPlace(frame->bytes);
  // A frame that does not open is still a successful result. Both kinds of storage are dropped and
  // payload_ was never set, so a caller that forgets unopened() sees kind 0 and no bytes.
  if (!opened) {
    packetBuffer::release(std::exchange(r.buffer_, nullptr));
    r.own_.clear();
    r.unopened_ = opened.error();
    co_return std::move(r);
  }
  r.kind_ = opened->header.Kind;
  // The view lies inside the frame's own bytes and is valid only while buffer_ or own_ holds them.
  r.payload_ = opened->payload;
  co_return std::move(r);
}

std::shared_ptr<net::Transport> clientHTTPTransport(const ClientConfig& config) {
  net::TransportSettings s;
  s.clock = config.clock;
  auto trusted = trustedtime::ProcessClock();
  // The configured dial wins over the trusted clock's; with neither, the transport's dial stays
  // unset. The function is captured by copy, so the transport does not depend on the life of
  // config.
  if (config.DialContext) {
    s.dial = [dial = config.DialContext](const Context& ctx, std::string host, std::uint16_t port) {
      return dial(ctx, "tcp", net::joinHostPort(host, port));
    };
  } else if (trusted && trusted->dial()) {
    s.dial = trusted->dial();
  }
  s.tls.minVersion = net::TlsVersion::Tls12;
  s.tls.roots = config.OuterRoots;
  s.tlsHandshakeTimeout = kOuterDialLimit;
  s.responseHeaderTimeout = kOuterDialLimit;
  if (trusted) trustedtime::ConfigureTransport(s, trusted);
  return std::make_shared<net::Transport>(std::move(s));
}

// A close may run while the TLS handshake is still in progress, when there is no session to close
// yet. The session that arrives late is then closed here instead of staying open.
void laneTransport::setTls(std::shared_ptr<net::TlsStream> tls) {
  std::lock_guard lock(mu_);
  tls_ = std::move(tls);
  if (closed_ && tls_) tls_->close();
}

void laneTransport::close() {
  std::shared_ptr<net::TlsStream> tls;
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock and the closing is done outside it, so mu_ is not held during
    // those calls. A second caller returns at once, possibly before the first has finished.
    if (closed_) return;
    closed_ = true;
    tls = tls_;
  }
  ws_->closeNow();
  if (tls) tls->close();
  http_->closeIdleConnections();
}

// The path "/tunnel//" becomes "/tunnel/lane", and "/" or an empty path becomes "/lane". Only the
// path is replaced, so a query stays. The path is copied first because the view would point into
// the URL being changed.
Result<std::string> laneURL(const std::string& tunnelURL) {
  auto parsed = boost::urls::parse_uri(tunnelURL);
  if (!parsed) return Err::make("invalid tunnel URL");
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/lane";
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

asio::awaitable<Result<clientLane>> readyClientLane(const Context& ctx, const TlsConnection& tls,
                                                    transport::Stream& stream, const wire::SessionId& sid, Clock& clock,
                                                    const ErrTag& refused) {
  auto keys = transport::Keys(tls, sid);
  if (!keys) co_return keys.error();
  // The directions are fixed by role: this side seals with the client-to-server key and opens with
  // the other.
  auto sender = wire::NewSender(keys->clientToServer, sid, 1, true);
  if (!sender) co_return sender.error();
  auto receiver = wire::NewReceiver(keys->serverToClient, sid, 1, true, clock);
  if (!receiver) co_return receiver.error();

  std::array<std::uint8_t, wire::kMinRecord + kLaneReady.size()> ready{};
  auto sealed = (*sender)->SealInto(ready, wire::kKindControl, asBytes(kLaneReady));
  if (!sealed) co_return sealed.error();
  Err wrote = co_await stream.Write(ctx, std::span<const std::uint8_t>(ready.data(), *sealed));
  if (wrote) co_return wrote;
  std::vector<std::uint8_t> frame(transport::kMaxFrame);
  auto answer = co_await stream.ReadInto(ctx, frame);
  if (!answer) co_return answer.error();
  auto opened = (*receiver)->OpenInPlace(answer->bytes);
  // The first frame must be the echo; nothing else is skipped. Failures to open, a wrong kind and
  // wrong text all give the caller's error, while stream failures above keep their own.
  if (!opened || opened->header.Kind != wire::kKindControlReply || !bytesEqual(opened->payload, kLaneReady)) {
    co_return Err::make(refused);
  }
  clientLane lane;
  lane.sender = std::shared_ptr<wire::Sender>(std::move(*sender));
  lane.receiver = std::shared_ptr<wire::Receiver>(std::move(*receiver));
  lane.sid = sid;
  co_return lane;
}

asio::awaitable<Result<clientLane>> openClientLane(const Context& laneCtx, const Context& dialCtx,
                                                   const parallelOffer& offer, int index, std::uint64_t generation,
                                                   const ClientConfig& config, const wire::SessionId& primary) {
  Clock& clock = *config.clock;
  auto url = laneURL(config.URL);
  if (!url) co_return url.error();
  auto http = clientHTTPTransport(config);
  net::WebSocketOptions options;
  options.readLimit = kMaxWebSocketMessage;
  WithCancel wsDial = withTimeout(dialCtx, clock, kOuterDialLimit);
  auto ws = co_await net::dialWebSocket(wsDial.ctx, *http, *url, options);
  wsDial.cancel();
  if (!ws) {
    http->closeIdleConnections();
    co_return ws.error();
  }
  auto conn = std::make_shared<laneTransport>(http, std::move(*ws));
  // The function shares ownership of the connection, so the transport lives as long as a copy of
  // it does. The clock is held by reference and must outlive those copies.
  std::function<void()> close = [conn, &clock, observer = config.OnCleanupTimeout] {
    observeClientCleanupAfter(clock, kCleanupWatchLimit, "transport_close", [conn] { conn->close(); }, observer);
  };
  // Until the lane is handed out, the end of the dial closes it, which ends any step in progress.
  endHook hook(dialCtx, close);
  // Disarms the hook before closing. If the hook has already run, the second close does nothing,
  // because laneTransport closes once.
  auto fail = [&](Err e) -> Result<clientLane> {
    hook.disarm();
    close();
    return e;
  };

  // The byte stream follows laneCtx, not dialCtx: attachClientLanes cancels the dial context even
  // after success, and that must not end a working lane.
  std::unique_ptr<ByteStream> messages = conn->webSocket().byteStream(laneCtx);
  net::TlsConfig inner = *config.InnerTLS;
  auto tls = co_await net::tlsClient(dialCtx, std::move(messages), inner, inner.serverName);
  if (!tls) co_return fail(tls.error());
  std::shared_ptr<net::TlsStream> session(std::move(*tls));
  // Registered before any further wait, so a close from the hook also reaches the TLS session.
  conn->setTls(session);
  // Checked before the lane request is written, so the offer's token is not sent over a connection
  // that settled on another protocol.
  if (session->alpn() != transport::kAlpnV3) co_return fail(Err::make(errParallelRequiresV3));

  auto stream = std::make_shared<transport::Stream>(session, clock);
  stream->EnableBufferedReads();
  laneRequest request;
  request.primary_session = hexEncode(primary);
  request.token = offer.token;
  request.index = index;
  request.generation = generation;
  const auto requestBytes = encodeLaneRequest(request);
  if (Err e = co_await stream->Write(dialCtx, requestBytes)) co_return fail(e);
  std::vector<std::uint8_t> frame(transport::kMaxFrame);
  auto reply = co_await stream->ReadInto(dialCtx, frame);
  if (!reply) co_return fail(reply.error());
  auto welcome = decodeLaneWelcome(reply->bytes);
  if (!welcome) co_return fail(welcome.error());
  const laneWelcome& w = *welcome;
  // The answer must repeat what was asked: a request for index 2 answered with index 1 is refused,
  // as is a lane limit that differs from the offer.
  if (w.rekey != kRekeyScheme || w.rekey_records != kRekeyRecords || w.version != kLaneVersion ||
      w.primary_session != request.primary_session || w.index != index || w.generation != generation ||
      w.max_lanes != offer.max_lanes) {
    co_return fail(Err::make(errInvalidLaneBinding));
  }
  // The record keys are derived with this id, so the lane needs one of its own. Only the primary's
  // is known here; attachClientLanes compares the extra lanes with each other.
  auto sid = sessionID(w.session);
  if (!sid || *sid == primary) co_return fail(Err::make(errInvalidLaneSession));

  auto ready = co_await readyClientLane(dialCtx, *session, *stream, *sid, clock, errInvalidLaneReady);
  if (!ready) co_return fail(ready.error());

  // The dial or the session may have ended after the last wait. The lane is then closed here,
  // since no caller will receive it.
  if (!hook.disarm() || laneCtx.done()) {
    close();
    co_return Err::make(errCanceled);
  }
  clientLane lane = std::move(*ready);
  lane.stream = std::move(stream);
  lane.close = std::move(close);
  co_return lane;
}

namespace {

// What one dial task reports. Tasks finish in any order, so the index says which lane it is; the
// lane is usable only when err is empty.
struct laneAnswer {
  int index = 0;
  Err err;
  clientLane lane;
};

}  // namespace

asio::awaitable<Result<attachResult>> attachClientLanes(const Context& session, clientLane primary,
                                                        const std::optional<parallelOffer>& offer, bool rekey,
                                                        const ClientConfig& config,
                                                        std::span<const asio::any_io_executor> laneExecutors) {
  attachResult out;
  out.group = std::make_shared<clientLaneGroup>(primary);
  if (Err e = validateClientParallelOffer(offer, rekey)) co_return e;
  if (!offer) co_return out;

  // An offer of 8 gives 3, so lanes 1 and 2 are dialled; an offer of 2 gives one dial. Index 0 is
  // the primary.
  const int lanes = static_cast<int>(std::min<std::int64_t>(kClassicMaxLanes, offer->max_lanes));
  WithCancel attach = withTimeout(session, *config.clock, kAttachLimit);
  auto answers = std::make_shared<Channel<laneAnswer>>(static_cast<std::size_t>(lanes));
  const auto ex = unstranded(co_await asio::this_coro::executor);
  for (int i = 1; i < lanes; ++i) {
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame; captures would be gone once the lambda object is destroyed.
    spawnOnLane(laneExecutorOf(laneExecutors, i, ex), ex,
                [](Context laneCtx, Context dialCtx, parallelOffer o, int index, ClientConfig cfg, wire::SessionId sid,
                   std::shared_ptr<Channel<laneAnswer>> answerTo) -> asio::awaitable<void> {
      auto lane = co_await openClientLane(laneCtx, dialCtx, o, index, 0, cfg, sid);
      laneAnswer a;
      a.index = index;
      if (lane) {
        a.lane = std::move(*lane);
      } else {
        a.err = lane.error();
      }
      answerTo->trySend(std::move(a));  // sized for every answer
    }(session, attach.ctx, *offer, i, config, primary.sid, answers));
  }

  std::vector<std::optional<clientLane>> opened(static_cast<std::size_t>(lanes));
  bool failed = false;
  // Waits for the remaining answers even after a failure, so a lane that still opens is received
  // and can be closed. The first failure cancels the other dials to shorten that wait.
  for (int got = 1; got < lanes; ++got) {
    // The background context: every dial task answers, on its own deadline at the latest.
    auto a = co_await answers->receive(Context());
    if (!a) break;
    if (a->err) {
      if (!failed) attach.cancel();
      failed = true;
      continue;
    }
    opened[static_cast<std::size_t>(a->index)] = std::move(a->lane);
  }
  attach.cancel();

  std::vector<wire::SessionId> sids{primary.sid};
  for (const auto& l : opened) {
    if (!l) continue;
    if (std::find(sids.begin(), sids.end(), l->sid) != sids.end()) failed = true;
    sids.push_back(l->sid);
  }
  // All or nothing: if lane 1 opened and lane 2 failed, lane 1 is closed too. An ended session is
  // reported as its cause, not as a fallback.
  if (failed || session.done()) {
    for (auto& l : opened) {
      if (l && l->close) l->close();
    }
    if (session.done()) co_return session.cause();
    out.fallback = true;
    co_return out;
  }
  // Slots are walked by index, so the group's order does not depend on which dial finished first.
  // Slot 0 is empty, as the primary is already in the group.
  for (auto& l : opened) {
    if (l) out.group->add(std::move(*l));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<incoming>>> commitClientLanes(const Context& session, const clientLaneGroup& group,
                                                                 packetPool& pool) {
  std::vector<incoming> data;
  if (group.count() < 2) co_return data;
  const clientLane& primary = group.lanes().front();
  const auto commit = laneCommitRecord(group.count());
  std::array<std::uint8_t, wire::kMinRecord + 16> sealed{};
  auto n = primary.sender->SealInto(sealed, wire::kKindControl, commit);
  if (!n) co_return n.error();
  if (Err e = co_await primary.stream->Write(session, std::span<const std::uint8_t>(sealed.data(), *n))) {
    co_return e;
  }
  for (;;) {
    auto record = co_await readLaneRecord(session, primary, pool);
    if (!record) co_return record.error();
    if (record->unopened()) co_return record->unopened();
    const std::uint8_t kind = record->kind();
    if (kind == wire::kKindControlReply) {
      const auto payload = record->payload();
      // The acknowledgement is the commit record itself, equal in length and content. A different
      // control reply is passed over and the wait goes on.
      if (std::equal(payload.begin(), payload.end(), commit.begin(), commit.end())) co_return data;
      continue;
    }
    if (kind != wire::kKindData) co_return Err::make(errInvalidCommitAck);
    // Tested before the record is taken, so 128 data records are accepted and the 129th ends the
    // commit with an error.
    if (data.size() >= kMaxCommitData) co_return Err::make(errInvalidCommitData);
    incoming in = record->takeIncoming();
    in.clientIndex = 0;
    in.clientPreCommit = true;
    data.push_back(std::move(in));
  }
}

}  // namespace kv::tunnel
