// The gateway's QUIC endpoint over ngtcp2 with GnuTLS, server role. All of it runs on one strand:
// one receive loop for the socket, one timer per connection, per connection one task that answers
// its streams' doorbell, and per pool connection one task that prepares its four lanes and hands
// them to the tunnel server, which serves them on threads of their own. The library guards none of
// its state, so a stream's bytes pass through a handoff of fixed rings: the strand copies received
// data in and wakes the reader once what it awaits is in, and sends written data from where the
// writer left it, which the library retransmits from until the client acknowledges it.
#include "testbed/gateway/quic_endpoint.h"
#include "testbed/gateway/records.h"

#include <chrono>
#include <cstring>
#include <algorithm>
#include <deque>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include "host/base/stream_handoff.h"
#include "host/base/context.h"
#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/runtime.h"
#include "host/base/stream.h"
#include "host/base/sync.h"
#include "host/platform/datagrams.h"
#include "host/transport/stream.h"
#include "host/wire/record.h"
#include "testbed/gateway/quic_hello.h"
#include "testbed/gateway/quic_pool_request.h"

namespace kv::testbed {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const ErrTag errStreamClosed{"use of closed network connection"};

constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kSendBatch = 32;  // packets written before one send of them all
constexpr std::size_t kBurstSlots = 64;    // places read in one burst: a datagram, or a run of them
constexpr std::size_t kSlotSize = 65536;   // room for any datagram
constexpr std::size_t kCidLen = 18;
constexpr std::uint64_t kHelloRejected = 1;
constexpr std::uint64_t kPoolRefused = 2;
constexpr std::uint64_t kStreamFailed = 1;  // the application error of a reset data stream
constexpr std::string_view kProbeMagic = "vtqp1-pg";
constexpr std::string_view kPoolALPN = "veltrand-data-pool/1";
constexpr std::string_view kPoolRouting = "quic-child-load-v1";
constexpr std::string_view kRekeyScheme = "epoch-hkdf-sha256-v1";
constexpr std::uint64_t kRekeyRecords = 1'048'576;
constexpr std::string_view kLaneReady = "vt-lane-ready-v1";
constexpr std::int64_t kPoolStreams = 4;
constexpr std::int64_t kPoolSlot = 3;
constexpr auto kPoolSetupLimit = std::chrono::seconds(20);  // all four lanes, as the client's own limit bounds it
constexpr std::uint64_t kStreamWindow = 256 << 10;
// Written bytes a stream keeps until acknowledged, and of them those the library has yet to take.
constexpr std::size_t kStreamSendRoom = 512 << 10;
constexpr std::size_t kStreamSendAhead = 64 << 10;

// Client-opened bidirectional streams: 0 stays empty, data stream n is 4 (n + 1).
constexpr std::int64_t dataStreamId(std::int64_t n) { return 4 * (n + 1); }

void fill(std::uint8_t* p, std::size_t n) { RAND_bytes(p, static_cast<int>(n)); }

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

struct quicEndpoint::Impl : std::enable_shared_from_this<Impl> {
  // A bidirectional stream the client opened.
  struct gwStream {
    std::int64_t id = -1;
    std::shared_ptr<streamHandoff> bytes;
    bool fin = false;
    Err writeErr;
    std::uint64_t sent = 0;
    bool wantsToSend() const { return !writeErr && sent < bytes->queued(); }
    void failWrite(Err e) {
      if (!writeErr) writeErr = e;
      bytes->failWrite(writeErr);
    }
    void fail(Err e) {
      bytes->failRead(e);
      failWrite(std::move(e));
    }
  };

  struct Conn {
    Impl* owner = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    udp::endpoint peer;
    std::unique_ptr<asio::steady_timer> timer;
    bool armed = false;          // a wait on `timer` is pending
    ngtcp2_tstamp armedAt = 0;   // for that expiry
    std::vector<std::string> cids;
    std::vector<std::vector<std::uint8_t>> replies;
    bool helloSeen = false;
    bool closed = false;
    bool pool = false;        // the handshake chose "veltrand-data-pool/1"
    bool poolStarted = false;
    bool counted = false;  // in the endpoint's count of connections
    std::map<std::int64_t, std::shared_ptr<gwStream>> streams;
    std::int64_t lastServed = -1;
    Signal streamsChanged;
    std::shared_ptr<handoffDoorbell> bell = std::make_shared<handoffDoorbell>();
    WithCancel life = withCancel(Context());  // ends when the connection does
    std::shared_ptr<gwStream> stream(std::int64_t id) {
      auto it = streams.find(id);
      return it == streams.end() ? nullptr : it->second;
    }
    std::shared_ptr<gwStream> opened(std::int64_t id) {
      auto& st = streams[id];
      if (!st) {
        st = std::make_shared<gwStream>();
        st->id = id;
        st->bytes = std::make_shared<streamHandoff>(kStreamWindow, kStreamSendRoom, kStreamSendAhead, bell);
        streamsChanged.notify();
      }
      return st;
    }
    ~Conn() {
      life.cancel();
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
  };

  // A strand of the io_context's own executor: the type-erased executor holds it in place, so the
  // endpoint's operations and the pool lanes' steps on it allocate nothing for it.
  asio::strand<asio::io_context::executor_type> ex;
  udp::socket socket;
  udp::endpoint localEp;
  gnutls_certificate_credentials_t cred = nullptr;
  std::array<std::uint8_t, 32> token{};
  quicEndpointSwitches sw;
  std::shared_ptr<const quicPoolHooks> pool;
  std::atomic<int> hellos{0};
  std::atomic<std::int64_t> lastEpoch{-1};
  std::atomic<int> live{0};
  std::atomic<int> offStrand{0};  // flushes made outside the strand
  std::vector<asio::any_io_executor> laneExecutors;  // where the pool's lanes are served
  mutable std::mutex requestsMu;
  std::vector<std::string> requests;
  // Looked up by each datagram's connection id as it stands in the datagram, with no key made.
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> byCid;
  std::vector<std::shared_ptr<Conn>> touched;  // connections a burst reached; kept for its capacity
  // One flush's packets, sent together.
  std::unique_ptr<std::uint8_t[]> sendArea{new std::uint8_t[kSendBatch * kMaxUdpPayload]};
  std::array<std::span<const std::uint8_t>, kSendBatch> sendQueue{};
  std::size_t sendCount = 0;
  std::unique_ptr<std::uint8_t[]> slotArea;
  std::vector<platform::receivedDatagram> slots;
  udp::endpoint from;
  bool stopped = false;

  explicit Impl(asio::io_context::executor_type e) : ex(asio::make_strand(e)), socket(ex) {}
  ~Impl() {
    byCid.clear();
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  ngtcp2_path pathFor(Conn& c) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(localEp.data());
    p.local.addrlen = static_cast<ngtcp2_socklen>(localEp.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(c.peer.data());
    p.remote.addrlen = static_cast<ngtcp2_socklen>(c.peer.size());
    return p;
  }

  void drop(const std::shared_ptr<Conn>& c) {
    c->closed = true;
    if (c->counted) {
      c->counted = false;
      --live;
    }
    if (c->timer) c->timer->cancel();
    for (const auto& id : c->cids) byCid.erase(id);
    c->life.cancel();
    c->streamsChanged.notify();
    for (auto& [id, st] : c->streams) st->fail(Err::make(errStreamClosed));
  }

  // The next stream after the last one served with bytes to send that is not blocked.
  gwStream* nextSender(Conn& c, const std::vector<std::int64_t>& blocked) {
    auto pick = [&](auto from, auto to) -> gwStream* {
      for (auto it = from; it != to; ++it) {
        if (it->second->wantsToSend() && std::find(blocked.begin(), blocked.end(), it->first) == blocked.end())
          return it->second.get();
      }
      return nullptr;
    };
    auto mid = c.streams.upper_bound(c.lastServed);
    if (auto* st = pick(mid, c.streams.end())) return st;
    return pick(c.streams.begin(), mid);
  }

  ngtcp2_ssize writeStreamPacket(Conn& c, gwStream& st, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                 std::uint8_t* out, std::size_t len) {
    std::array<std::span<const std::uint8_t>, 2> parts;
    std::array<ngtcp2_vec, 2> vecs{};
    const std::size_t count = st.bytes->pending(st.sent, parts);
    for (std::size_t i = 0; i < count; ++i) vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
    ngtcp2_ssize taken = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out, len, &taken, NGTCP2_WRITE_STREAM_FLAG_NONE,
                                               st.id, vecs.data(), count, now());
    if (taken > 0) {
      st.sent += static_cast<std::uint64_t>(taken);
      st.bytes->taken(st.sent);
    }
    return n;
  }

  void send(Conn& c, const std::uint8_t* p, std::size_t n) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(p, n), c.peer, 0, ec);
  }

  // The packets of one flush leave together; what a full send buffer does not take is dropped,
  // as one packet at a time would be, and the library's loss recovery sends it again.
  void sendQueued(Conn& c) {
    platform::sendDatagramsOrDrop(static_cast<std::intptr_t>(socket.native_handle()), c.peer.data(), c.peer.size(),
                                  std::span(sendQueue).first(sendCount));
    sendCount = 0;
  }

  void flush(const std::shared_ptr<Conn>& c) {
    if (!ex.running_in_this_thread()) ++offStrand;
    if (c->closed) return;
    sendCount = 0;
    // The credit the readers have freed goes back with this flush.
    for (auto& [id, st] : c->streams) {
      if (const std::uint64_t n = st->bytes->takeConsumed()) {
        ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
        ngtcp2_conn_extend_max_offset(c->conn, n);
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::vector<std::int64_t> blocked;
    for (int guard = 0; guard < 4096; ++guard) {
      ngtcp2_ssize n = 0;
      std::uint8_t* out = sendArea.get() + sendCount * kMaxUdpPayload;
      const std::size_t room = kMaxUdpPayload;
      if (!c->replies.empty()) {
        int accepted = 0;
        ngtcp2_vec v{c->replies.front().data(), c->replies.front().size()};
        n = ngtcp2_conn_writev_datagram(c->conn, &ps.path, &pi, out, room, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, now());
        if (accepted) c->replies.erase(c->replies.begin());
      } else if (gwStream* st = nextSender(*c, blocked)) {
        c->lastServed = st->id;
        n = writeStreamPacket(*c, *st, ps, pi, out, room);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked.push_back(st->id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          st->failWrite(Err::make("QUIC stream closed for sending"));
          continue;
        }
      } else {
        n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out, room, nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now());
      }
      if (n < 0) {
        sendCount = 0;
        drop(c);
        return;
      }
      if (n == 0) break;
      sendQueue[sendCount++] = std::span<const std::uint8_t>(out, static_cast<std::size_t>(n));
      if (sendCount == kSendBatch) sendQueued(*c);
    }
    sendQueued(*c);
    for (auto& [id, st] : c->streams) st->bytes->wakeWriter();
    ngtcp2_conn_update_pkt_tx_time(c->conn, now());
    arm(c);
  }

  // The expiry moves with nearly every packet, mostly later: a pending wait no later than it is
  // kept (firing early, it finds the expiry still ahead and waits again), so the timer is set
  // about once per expiry rather than once per flush.
  void arm(const std::shared_ptr<Conn>& c) {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
    if (expiry == UINT64_MAX) return;
    if (c->armed && c->armedAt <= expiry) return;
    c->armed = true;
    c->armedAt = expiry;
    c->timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    std::weak_ptr<Conn> weak = c;
    c->timer->async_wait([this, weak, self = shared_from_this()](boost::system::error_code ec) {
      auto conn = weak.lock();
      // Aborted: replaced by a wait for an earlier expiry, which is the one armed now.
      if (ec || !conn) return;
      conn->armed = false;
      if (conn->closed) return;
      if (ngtcp2_conn_get_expiry(conn->conn) > now()) {
        arm(conn);
        return;
      }
      if (ngtcp2_conn_handle_expiry(conn->conn, now()) != 0) {
        drop(conn);
        return;
      }
      flush(conn);
    });
  }

  void closeWith(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason) {
    if (c->closed) return;
    std::array<std::uint8_t, kMaxUdpPayload> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, out.data(), out.size(), &ccerr, now());
    if (n > 0) send(*c, out.data(), static_cast<std::size_t>(n));
    drop(c);
  }

  // The qualification's datagrams: the hello first, then probes, each echoed unchanged unless a
  // switch says otherwise.
  void onDatagram(Conn& c, const std::uint8_t* data, std::size_t len) {
    std::vector<std::uint8_t> d(data, data + len);
    if (!c.helloSeen) {
      auto hello = decodeQuicHello(d);
      auto expected = token;
      if (sw.wrongToken) expected[0] ^= 0xff;
      if (!hello || !quicHelloTokenMatches(*hello, expected)) {
        c.closed = true;  // closed with its reason once the callback has returned
        return;
      }
      c.helloSeen = true;
      lastEpoch = hello->epoch ? static_cast<std::int64_t>(*hello->epoch) : -1;
      ++hellos;
      c.replies.push_back(std::move(d));
      return;
    }
    if (len < 12 || std::memcmp(data, kProbeMagic.data(), kProbeMagic.size()) != 0) return;
    if (sw.echoMismatch) d.back() ^= 0x01;
    c.replies.push_back(std::move(d));
  }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill(dest, len); }
  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* tok, std::size_t cidlen, void* user) {
    auto* c = static_cast<Conn*>(user);
    fill(cid->data, cidlen);
    cid->datalen = cidlen;
    fill(tok, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto id = key(cid->data, cid->datalen);
    c->cids.push_back(id);
    auto it = c->owner->byCid.find(c->cids.front());
    if (it != c->owner->byCid.end()) c->owner->byCid[id] = it->second;
    return 0;
  }
  static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->owner->onDatagram(*c, data, len);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* c = static_cast<Conn*>(user);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
      c->pool = std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) == kPoolALPN;
    return 0;
  }
  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    static_cast<Conn*>(user)->opened(id);
    return 0;
  }
  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    auto st = c->opened(id);
    // Past the room only past the credit given, which the library refuses first.
    if (!st->bytes->deliver(std::span(data, len))) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      st->fin = true;
      st->bytes->finishReceive();
    }
    return 0;
  }
  static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                             void*) {
    auto st = static_cast<Conn*>(user)->stream(id);
    if (st) st->bytes->acknowledged(offset + len);
    return 0;
  }
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto st = static_cast<Conn*>(user)->stream(id);
    if (!st) return 0;
    st->bytes->failRead(Err::make("QUIC stream reset by the client: code " + std::to_string(code)));
    return 0;
  }
  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    auto st = static_cast<Conn*>(user)->stream(id);
    if (!st) return 0;
    // Finished by the client, what it sent is read to the end first.
    if (!st->fin) st->bytes->failRead(Err::make("QUIC stream closed"));
    st->failWrite(Err::make("QUIC stream closed"));
    return 0;
  }

  // Credit given back or bytes written while no burst comes to flush them.
  static asio::awaitable<void> answerBell(std::shared_ptr<Impl> self, std::weak_ptr<Conn> weak,
                                          std::shared_ptr<handoffDoorbell> bell, Context life) {
    for (;;) {
      Err ended = co_await bell->wait(life);
      if (ended) co_return;
      auto c = weak.lock();
      if (!c || c->closed) co_return;
      self->flush(c);
    }
  }

  // Closing a lane, or the inner TLS over one of its streams, ends the whole pool connection.
  void closeLater(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string reason) {
    asio::post(ex, [self = shared_from_this(), c, code, reason = std::move(reason)] { self->closeWith(c, code, reason); });
  }

  // The connection's stream `id` once the client has opened it; none when the connection closes or
  // `ctx` ends first.
  static asio::awaitable<std::shared_ptr<gwStream>> openedStream(std::shared_ptr<Conn> c, std::int64_t id,
                                                                 const Context& ctx);
  static asio::awaitable<void> servePool(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c,
                                         std::shared_ptr<const quicPoolHooks> hooks);

  std::shared_ptr<Conn> accept(const std::uint8_t* data, std::size_t n) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
    auto c = std::make_shared<Conn>();
    c->owner = this;
    c->peer = from;
    c->timer = std::make_unique<asio::steady_timer>(ex);

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &Impl::rand;
    cb.get_new_connection_id = &Impl::newCid;
    cb.recv_datagram = &Impl::recvDatagram;
    cb.handshake_completed = &Impl::handshakeCompleted;
    cb.stream_open = &Impl::streamOpen;
    cb.recv_stream_data = &Impl::recvStreamData;
    cb.acked_stream_data_offset = &Impl::ackedStreamData;
    cb.stream_reset = &Impl::streamReset;
    cb.stream_close = &Impl::streamClose;

    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now();
    st.max_tx_udp_payload_size = kMaxUdpPayload;
    st.no_tx_udp_payload_size_shaping = 1;  // else 1200-byte echoes wait for path-MTU discovery
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Stream 0 alone: each further stream gets its credit once the one before it is taken up, so
    // the client always meets a moment without credit.
    params.initial_max_streams_bidi = 1;
    params.initial_max_streams_uni = 0;
    // Well above the streams' windows together, so that it never binds before them.
    params.initial_max_data = 16 * kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;
    params.original_dcid = hd.dcid;

    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    fill(scid.data, scid.datalen);
    ngtcp2_path p = pathFor(*c);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cb, &st, &params, nullptr, c.get()) != 0)
      return nullptr;
    if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_TICKETS) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
        gnutls_priority_set_direct(c->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0 ||
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
      return nullptr;
    }
    static const char* names[] = {"veltrand-probe/1", "veltrand-data-pool/1"};
    gnutls_datum_t protos[2];
    for (int i = 0; i < 2; ++i)
      protos[i] = {reinterpret_cast<unsigned char*>(const_cast<char*>(names[i])),
                   static_cast<unsigned>(std::strlen(names[i]))};
    gnutls_alpn_set_protocols(c->tls, protos, 2, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    c->ref.get_conn = &Impl::getConn;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    auto original = key(hd.dcid.data, hd.dcid.datalen);
    auto own = key(scid.data, scid.datalen);
    c->cids = {own, original};
    byCid[own] = c;
    byCid[original] = c;
    c->counted = true;
    ++live;
    asio::co_spawn(ex, answerBell(shared_from_this(), c, c->bell, c->life.ctx), asio::detached);
    return c;
  }

  // Reads one datagram; the connection it belongs to is flushed by the caller.
  std::shared_ptr<Conn> onPacket(const std::uint8_t* data, std::size_t n) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return nullptr;
    std::shared_ptr<Conn> c;
    auto it = byCid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != byCid.end()) {
      c = it->second;
    } else {
      c = accept(data, n);
      if (!c) return nullptr;
    }
    ngtcp2_path p = pathFor(*c);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &p, &pi, data, n, now());
    if (rv != 0) {
      drop(c);
      return nullptr;
    }
    if (c->closed) {  // a refused hello
      c->closed = false;
      closeWith(c, kHelloRejected, "QUIC hello rejected");
      return nullptr;
    }
    if (c->pool && !c->poolStarted) {
      c->poolStarted = true;
      if (!pool) {
        closeWith(c, kPoolRefused, "QUIC pool refused");
        return nullptr;
      }
      asio::co_spawn(ex, servePool(shared_from_this(), c, pool), asio::detached);
    }
    return c;
  }

  // One received datagram (from `from`) to its connection, which the burst then flushes.
  void take(const std::uint8_t* data, std::size_t n) {
    // Only this task takes from the count; a test only sets it.
    const bool lost = sw.dropReceived.load() > 0 && sw.dropReceived-- > 0;
    auto c = lost ? nullptr : onPacket(data, n);
    if (c && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
  }

  // The places for a burst (64 datagrams, or runs of them, of any size), made on first use and
  // touched only as used.
  std::span<platform::receivedDatagram> burstSlots() {
    if (!slotArea) {
      slotArea.reset(new std::uint8_t[kBurstSlots * kSlotSize]);
      slots.resize(kBurstSlots);
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i] = platform::receivedDatagram{std::span<std::uint8_t>(slotArea.get() + i * kSlotSize, kSlotSize)};
    }
    return slots;
  }

  // Waits for the socket, then reads the burst whole before anything is sent, so each connection
  // answers it with one flush. Runs of one client's datagrams come in one place each.
  void receive() {
    socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped) return;
      auto& touched = self->touched;
      touched.clear();
      auto got = platform::receiveDatagrams(static_cast<std::intptr_t>(self->socket.native_handle()),
                                            self->burstSlots());
      for (std::size_t i = 0; got && i < *got; ++i) {
        const platform::receivedDatagram& d = self->slots[i];
        if (d.cut || d.from.size > self->from.capacity()) continue;
        std::memcpy(self->from.data(), d.from.bytes.data(), d.from.size);
        self->from.resize(d.from.size);
        platform::eachDatagram(d, [&](std::span<const std::uint8_t> p) {
          if (!self->stopped) self->take(p.data(), p.size());
        });
        if (self->stopped) return;
      }
      for (auto& c : touched) {
        for (auto& [id, st] : c->streams) st->bytes->wakeReader();
        self->flush(c);
      }
      touched.clear();
      self->receive();
    });
  }
};

namespace {

class gwStreamConn final : public ByteStream {
 public:
  using Impl = quicEndpoint::Impl;
  gwStreamConn(std::shared_ptr<Impl> owner, std::shared_ptr<Impl::Conn> c, std::shared_ptr<Impl::gwStream> st)
      : owner_(std::move(owner)), c_(std::move(c)), st_(std::move(st)) {}
  // From any one thread: the stream's handoff, not the connection, is what the steps touch.
  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    return readAwaiting(ctx, buf, 1);
  }
  // The inner TLS session's reader is woken once its record is in, not for each burst of it.
  asio::awaitable<Result<std::size_t>> readAwaiting(const Context& ctx, MutableBytes buf,
                                                    std::size_t awaited) override {
    co_return co_await st_->bytes->read(ctx, buf, awaited);
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    co_return co_await st_->bytes->write(ctx, buffers);
  }
  void close() override { owner_->closeLater(c_, 0, "channel ended"); }

 private:
  std::shared_ptr<Impl> owner_;
  std::shared_ptr<Impl::Conn> c_;
  std::shared_ptr<Impl::gwStream> st_;
};

wire::SessionId randomLaneSession() {
  wire::SessionId s{};
  (void)crypto::randomBytes(s);
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

// Whether a lane request asks for the pool's `n`-th stream as this gateway serves the pool.
bool asksForPoolStream(const poolLaneRequest& r, std::int64_t n) {
  return r.version == 1 && r.index == kPoolSlot && r.quic_streams == kPoolStreams && r.quic_stream == n &&
         r.quic_flow_routing == kPoolRouting;
}

// The lane welcome of the pool's `n`-th stream, spoiled as the fault switch says.
OrderedJson poolWelcome(const poolLaneRequest& r, const wire::SessionId& sid, std::int64_t n, std::int64_t maxLanes,
                        const std::string& poolSession, poolWelcomeFault fault) {
  OrderedJson welcome = OrderedJson::object();
  welcome["version"] = 1;
  welcome["session"] = hexEncode(sid);
  welcome["primary_session"] = r.primary_session;
  welcome["index"] = kPoolSlot;
  welcome["max_lanes"] = maxLanes;
  if (r.generation != 0) welcome["generation"] = r.generation;
  welcome["quic_flow_routing"] = kPoolRouting;
  welcome["quic_streams"] = kPoolStreams;
  welcome["quic_stream"] = (n == 2 && fault == poolWelcomeFault::wrongStream) ? 1 : n;
  welcome["quic_pool_session"] =
      (n == 0 && fault == poolWelcomeFault::poolSessionCase) ? upper(poolSession) : poolSession;
  welcome["rekey"] = kRekeyScheme;
  welcome["rekey_records"] = kRekeyRecords;
  return welcome;
}

// The lane-ready exchange on the pool's `n`-th stream: the client's sealed ready, then the answer,
// spoiled as the fault switch says; false when either fails.
asio::awaitable<bool> exchangeLaneReady(const Context& ctx, transport::Stream& stream, wire::Receiver& receiver,
                                        wire::Sender& sender, std::span<std::uint8_t> buffer, std::int64_t n,
                                        poolWelcomeFault fault) {
  auto ready = co_await stream.ReadInto(ctx, buffer);
  if (!ready) co_return false;
  auto opened = receiver.OpenInPlace(ready->bytes);
  if (!opened || opened->header.Kind != wire::kKindControl ||
      std::string_view(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size()) != kLaneReady) {
    co_return false;
  }
  std::uint8_t kind = wire::kKindControlReply;
  std::string_view answerText = kLaneReady;
  if (n == 2 && fault == poolWelcomeFault::readyKind2) kind = wire::kKindControl;
  if (n == 2 && fault == poolWelcomeFault::readyText) answerText = "vt-lane-ready-v0";
  std::array<std::uint8_t, wire::kMinRecord + kLaneReady.size()> answer{};
  auto sealed = sender.SealInto(answer, kind, asBytes(answerText));
  if (!sealed) co_return false;
  Err wrote = co_await stream.Write(ctx, std::span<const std::uint8_t>(answer.data(), *sealed));
  co_return !wrote;
}

}  // namespace

asio::awaitable<std::shared_ptr<quicEndpoint::Impl::gwStream>> quicEndpoint::Impl::openedStream(
    std::shared_ptr<Conn> c, std::int64_t id, const Context& ctx) {
  std::shared_ptr<gwStream> st;
  while (!(st = c->stream(id)) && !c->closed) {
    if (Err waited = co_await c->streamsChanged.wait(ctx)) co_return nullptr;
  }
  co_return c->closed ? nullptr : st;
}

// Prepares the four lanes one stream after another, as the client opens them, then hands them to
// the tunnel server. Any request that does not fit its pool closes the connection.
asio::awaitable<void> quicEndpoint::Impl::servePool(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c,
                                                    std::shared_ptr<const quicPoolHooks> hooks) {
  Clock& clock = systemClock();
  WithCancel setup = withTimeout(c->life.ctx, clock, kPoolSetupLimit);
  const poolWelcomeFault fault = self->sw.poolWelcome.load();
  std::vector<mpLane> lanes;
  std::vector<wire::SessionId> sessions;
  poolLaneRequest first;
  wire::SessionId primary{};
  std::int64_t maxLanes = 0;
  std::string poolSession;
  std::vector<std::uint8_t> buffer(transport::kMaxFrame);
  bool ok = co_await openedStream(c, 0, setup.ctx) != nullptr;
  if (ok) {
    ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
    self->flush(c);
  }
  for (std::int64_t n = 0; n < kPoolStreams && ok; ++n) {
    ok = false;
    const std::int64_t id = dataStreamId(n);
    std::shared_ptr<gwStream> st = co_await openedStream(c, id, setup.ctx);
    if (!st) break;
    if (n + 1 < kPoolStreams) {
      ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
      self->flush(c);
    }
    auto lower = std::make_unique<gwStreamConn>(self, c, st);
    auto tls = co_await tlsStream::accept(setup.ctx, std::move(lower), hooks->inner);
    if (!tls) break;
    std::shared_ptr<tlsStream> inner(std::move(*tls));
    auto stream = std::make_shared<transport::Stream>(inner, clock);
    stream->EnableBufferedReads();
    auto frame = co_await stream->ReadInto(setup.ctx, buffer);
    if (!frame) break;
    {
      std::lock_guard lock(self->requestsMu);
      self->requests.emplace_back(reinterpret_cast<const char*>(frame->bytes.data()), frame->bytes.size());
    }
    auto request = decodePoolLaneRequest(frame->bytes);
    if (!request) break;
    const poolLaneRequest& r = *request;
    if (!asksForPoolStream(r, n)) break;
    if (n == 0) {
      auto raw = hexDecode(r.primary_session);
      if (!raw || raw->size() != primary.size() || !r.quic_pool_session.empty() || self->sw.poolRefused) break;
      std::copy(raw->begin(), raw->end(), primary.begin());
      auto admitted = hooks->admit ? hooks->admit(r.primary_session, r.token, r.generation) : std::nullopt;
      if (!admitted) break;
      maxLanes = *admitted;
      first = r;
    } else if (r.primary_session != first.primary_session || r.token != first.token ||
               r.generation != first.generation || r.quic_pool_session != poolSession) {
      break;
    }

    wire::SessionId sid = randomLaneSession();
    while (sid == primary || std::find(sessions.begin(), sessions.end(), sid) != sessions.end()) sid = randomLaneSession();
    if (n == 2 && fault == poolWelcomeFault::primarySession) sid = primary;
    if (n == 2 && fault == poolWelcomeFault::repeatedSession) sid = sessions[1];
    sessions.push_back(sid);
    if (n == 0) poolSession = hexEncode(sid);
    const OrderedJson welcome = poolWelcome(r, sid, n, maxLanes, poolSession, fault);
    auto keys = exportLaneKeys(*inner, sid);
    if (!keys) break;
    auto sender = wire::NewSender(keys->serverToClient, sid, 1, true);
    auto receiver = wire::NewReceiver(keys->clientToServer, sid, 1, true, clock);
    if (!sender || !receiver) break;
    const std::string text = dumpJson(welcome);
    Err wrote = co_await stream->Write(setup.ctx, asBytes(text));
    if (wrote) break;
    const bool ready = co_await exchangeLaneReady(setup.ctx, *stream, **receiver, **sender, buffer, n, fault);
    if (!ready) break;
    mpLane lane;
    lane.stream = std::move(stream);
    lane.sender = std::move(*sender);
    lane.receiver = std::move(*receiver);
    lane.close = [self, c] { self->closeLater(c, 0, "channel ended"); };
    // Each lane on a thread of its own where the gateway has them, beside the endpoint's strand.
    lane.ex = self->laneExecutors.empty()
                  ? asio::any_io_executor(self->ex)
                  : self->laneExecutors[static_cast<std::size_t>(n) % self->laneExecutors.size()];
    lanes.push_back(std::move(lane));
    ok = true;
  }
  setup.cancel();
  if (!ok || lanes.size() != static_cast<std::size_t>(kPoolStreams)) {
    self->closeWith(c, kPoolRefused, "QUIC pool refused");
    co_return;
  }
  if (self->sw.streamReset && !c->closed) {
    // As a failing stream would: both directions of data stream 2 abandoned.
    const std::int64_t id = dataStreamId(2);
    ngtcp2_conn_shutdown_stream(c->conn, id, kStreamFailed);
    if (auto st = c->stream(id)) st->fail(Err::make("QUIC stream reset by the gateway"));
    self->flush(c);
  }
  if (hooks->serve) {
    auto served = hooks->serve(first.primary_session, first.generation, std::move(lanes));
    co_await std::move(served);
  }
  self->closeWith(c, 0, "pool ended");
}

Result<std::unique_ptr<quicEndpoint>> quicEndpoint::start(asio::any_io_executor ex, udp::endpoint bind,
                                                          const CertKey& identity,
                                                          const std::array<std::uint8_t, 32>& token,
                                                          std::vector<asio::any_io_executor> laneExecutors) {
  const asio::any_io_executor base = unstranded(ex);
  const auto* io = base.target<asio::io_context::executor_type>();
  if (!io) return Err::make("QUIC endpoint: an io_context's executor is needed");
  auto impl = std::make_shared<Impl>(*io);
  impl->token = token;
  impl->laneExecutors = std::move(laneExecutors);
  boost::system::error_code ec;
  impl->socket.open(bind.protocol(), ec);
  if (!ec) impl->socket.bind(bind, ec);
  if (!ec) impl->localEp = impl->socket.local_endpoint(ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) return Err::fromCode(ec, "QUIC endpoint");
  platform::coalesceDatagrams(static_cast<std::intptr_t>(impl->socket.native_handle()));
  // Bursts of several connections' packets must not overflow the default buffers.
  boost::system::error_code ignored;
  impl->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  impl->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  if (gnutls_certificate_allocate_credentials(&impl->cred) != 0) return Err::make("QUIC endpoint: credentials");
  const std::string& chain = identity.chainPem.empty() ? identity.certPem : identity.chainPem;
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(chain.data())),
                      static_cast<unsigned>(chain.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.keyPem.data())),
                   static_cast<unsigned>(identity.keyPem.size())};
  if (gnutls_certificate_set_x509_key_mem(impl->cred, &cert, &k, GNUTLS_X509_FMT_PEM) != 0)
    return Err::make("QUIC endpoint: certificate refused");
  asio::post(ex, [impl] { impl->receive(); });
  return std::make_unique<quicEndpoint>(impl);
}

quicEndpoint::quicEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
quicEndpoint::~quicEndpoint() { stop(); }

udp::endpoint quicEndpoint::local() const { return impl_->localEp; }
quicEndpointSwitches& quicEndpoint::switches() { return impl_->sw; }
void quicEndpoint::setPool(quicPoolHooks hooks) {
  auto shared = std::make_shared<const quicPoolHooks>(std::move(hooks));
  asio::post(impl_->ex, [impl = impl_, shared] { impl->pool = shared; });
}
std::vector<std::string> quicEndpoint::poolRequests() const {
  std::lock_guard lock(impl_->requestsMu);
  return impl_->requests;
}
int quicEndpoint::connections() const { return impl_->live.load(); }
int quicEndpoint::offStrandFlushes() const { return impl_->offStrand.load(); }
int quicEndpoint::hellos() const { return impl_->hellos.load(); }
std::int64_t quicEndpoint::lastHelloEpoch() const { return impl_->lastEpoch.load(); }

void quicEndpoint::stop() {
  if (!impl_) return;
  asio::post(impl_->ex, [impl = impl_] {
    impl->stopped = true;
    boost::system::error_code ec;
    impl->socket.close(ec);
    std::vector<std::shared_ptr<Impl::Conn>> conns;
    for (auto& [id, c] : impl->byCid) conns.push_back(c);
    for (auto& c : conns) impl->drop(c);
    impl->byCid.clear();
  });
  impl_.reset();
}

}  // namespace kv::testbed
