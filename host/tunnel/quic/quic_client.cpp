// The client's QUIC connection over ngtcp2 with GnuTLS. One connection runs on the executor it was
// dialled on: a reader task feeds received packets to the library, a timer task handles its
// expiry on the injectable clock, and every step of its own flushes what the library has to send.
// A stream's bytes pass through a handoff of fixed rings, so that its reader and writer (the
// inner TLS of a pool lane) may run on threads of their own: the connection's thread copies
// received data in and wakes the reader once what it awaits is in, and sends written data from
// where the writer left it, which the library keeps pointing into until the gateway acknowledges
// it; a third task answers the handoffs' doorbell (credit to give back, data to send) when no
// burst comes. Steady traffic allocates nothing.
#include "host/tunnel/quic/quic_client.h"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <optional>


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "host/base/stream_handoff.h"
#include "host/base/crypto.h"
#include "host/base/sync.h"
#include "host/net/errors.h"
#include "host/platform/datagrams.h"

namespace kv::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;

const ErrTag errQUICClosed{"QUIC connection closed"};
const ErrTag errQUICStreamReset{"QUIC stream reset"};

namespace {

// Without the library's payload shaping a 1200-byte datagram fits from the first packet on; with
// it, datagrams that large are held back until path-MTU discovery ends.
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::uint64_t kMaxDatagramFrame = 65535;
constexpr std::uint64_t kStreamWindow = 256 << 10;      // bytes per stream the gateway may send ahead
// Written bytes a stream keeps until acknowledged (the gateway's credit bounds those in flight),
// and of them those the library has yet to take: what a writer queues before it waits.
constexpr std::size_t kStreamSendRoom = 512 << 10;
constexpr std::size_t kStreamSendAhead = 64 << 10;
// Bytes over all streams: well above the streams' windows together, so that it never binds before
// them (each stream's ring bounds what waits unread). At their sum, the credit the readers give
// back a flush later left the gateway without credit for a ping's answer until an acknowledgement
// 25 ms on.
constexpr std::uint64_t kConnectionWindow = 16 * kStreamWindow;
constexpr int kSocketBuffer = 4 << 20;
constexpr int kReadBurst = 64;  // places (a datagram or a run of them) read before one flush
constexpr std::size_t kSendBatch = 32;       // packets written before one send of them all
constexpr std::size_t kReceiveSlot = 65536;  // room for any datagram

void randomFill(std::uint8_t* dest, std::size_t len) {
  if (crypto::randomBytes(std::span<std::uint8_t>(dest, len))) std::abort();  // no safe fallback for key material
}

}  // namespace

struct quicClientConnection::Impl : std::enable_shared_from_this<Impl> {
  // One bidirectional stream this side opened.
  struct streamState {
    std::int64_t id = -1;
    std::shared_ptr<streamHandoff> bytes;
    bool fin = false;  // the gateway finished its side
    Err writeErr;
    std::uint64_t sent = 0;  // bytes the library has taken
    bool finWanted = false;
    bool finSent = false;

    bool wantsToSend() const { return !writeErr && (sent < bytes->queued() || (finWanted && !finSent)); }
    // Nothing more is sent; the writer hears the first error.
    void failWrite(Err e) {
      if (!writeErr) writeErr = std::move(e);
      bytes->failWrite(writeErr);
    }
  };

  asio::any_io_executor ex;
  udp::socket socket;
  udp::endpoint remote;
  udp::endpoint local;
  Clock* clock;
  quicDialSettings settings;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::array<std::uint8_t, 4> alpnWire{};

  WithCancel life;  // ends with the connection: stops the reader and the timer
  Signal rearm;     // the expiry moved before the armed timer
  // On the real clock the expiry waits on an Asio timer of the connection's own executor: setting
  // it neither allocates nor goes through the clock's thread, and pacing sets it every few packets.
  // Any other clock (a test's) is waited on through its own timers.
  std::optional<asio::steady_timer> realTimer;
  ngtcp2_tstamp armedAt = 0;  // when the timer loop's timer fires; UINT64_MAX: none armed
  Signal datagramsReady;
  Event settled;  // handshake completed, or the connection ended
  bool handshakeDone = false;
  Err terminal;  // set once: the connection can no longer be used
  Err tlsVerify;
  std::deque<std::vector<std::uint8_t>> received;
  std::deque<std::vector<std::uint8_t>> outgoing;
  std::atomic<bool> closeOnce{false};
  std::string negotiated;
  std::map<std::int64_t, std::shared_ptr<streamState>> streams;
  std::int64_t lastServed = -1;  // streams take turns in a flush
  std::vector<std::int64_t> blocked;  // streams waiting for the gateway's credit, within one flush
  std::shared_ptr<handoffDoorbell> bell = std::make_shared<handoffDoorbell>();
  Signal streamCredit;
  // The packets of one flush wait here and leave together; the places for one burst of reads.
  std::unique_ptr<std::uint8_t[]> sendArea{new std::uint8_t[kSendBatch * kMaxUdpPayload]};
  std::array<std::span<const std::uint8_t>, kSendBatch> sendQueue{};
  std::size_t sendCount = 0;
  std::unique_ptr<std::uint8_t[]> receiveArea;
  std::vector<platform::receivedDatagram> receiveSlots;

  Impl(asio::any_io_executor e, udp::socket s, udp::endpoint r, quicDialSettings st)
      : ex(std::move(e)), socket(std::move(s)), remote(r), clock(st.clock ? st.clock : &systemClock()),
        settings(std::move(st)), life(withCancel(Context())) {
    if (clock == &systemClock()) realTimer.emplace(ex);
  }

  ~Impl() {
    life.cancel();
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  ngtcp2_tstamp ts() const {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count());
  }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
    p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return p;
  }

  void end(Err e) {
    if (terminal) return;
    terminal = std::move(e);
    sendCount = 0;
    life.cancel();
    if (realTimer) realTimer->cancel();
    boost::system::error_code ec;
    socket.close(ec);
    settled.set();
    datagramsReady.notify();
    streamCredit.notify();
    for (auto& [id, st] : streams) {
      st->bytes->endReceive(terminal);
      st->bytes->failWrite(terminal);
    }
  }

  std::shared_ptr<streamState> stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // The next stream after the last one served that has something to send and is not blocked.
  streamState* nextSender() {
    if (streams.empty()) return nullptr;
    auto pick = [&](auto from, auto to) -> streamState* {
      for (auto it = from; it != to; ++it) {
        if (it->second->wantsToSend() && std::find(blocked.begin(), blocked.end(), it->first) == blocked.end())
          return it->second.get();
      }
      return nullptr;
    };
    auto mid = streams.upper_bound(lastServed);
    if (auto* s = pick(mid, streams.end())) return s;
    return pick(streams.begin(), mid);
  }

  // One packet carrying stream data of `s`, or a negative library error.
  ngtcp2_ssize writeStreamPacket(streamState& s, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* buf,
                                 std::size_t len) {
    std::array<std::span<const std::uint8_t>, 2> parts;
    std::array<ngtcp2_vec, 2> vecs{};
    const std::size_t count = s.bytes->pending(s.sent, parts);
    std::uint64_t covered = s.sent;
    for (std::size_t i = 0; i < count; ++i) {
      vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
      covered += parts[i].size();
    }
    const bool withFin = s.finWanted && covered == s.bytes->queued();
    ngtcp2_ssize taken = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, len, &taken,
                                               withFin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE,
                                               s.id, vecs.data(), count, ts());
    if (taken >= 0) {
      s.sent += static_cast<std::uint64_t>(taken);
      if (withFin && s.sent == covered) s.finSent = true;
      s.bytes->taken(s.sent);
    }
    return n;
  }

  void sendPacket(const std::uint8_t* data, std::size_t n) {
    boost::system::error_code ec;
    // A full send buffer drops the packet; the library's loss recovery sends it again.
    socket.send_to(asio::buffer(data, n), remote, 0, ec);
  }

  // Sends the queued packets in as few calls as the system allows. As with one packet at a time,
  // a full send buffer drops what it does not take and a refused packet is dropped alone; the
  // library's loss recovery sends them again.
  void sendQueued() {
    if (socket.is_open()) {
      platform::sendDatagramsOrDrop(static_cast<std::intptr_t>(socket.native_handle()), remote.data(),
                                    remote.size(), std::span(sendQueue).first(sendCount));
    }
    sendCount = 0;
  }

  // Hands the library everything it may send now: the credit the readers have freed, then what the
  // writers have queued.
  void flush() {
    if (terminal || !conn) return;
    for (auto& [id, st] : streams) {
      if (const std::uint64_t n = st->bytes->takeConsumed()) {
        // The credit goes back only as the reader consumes, so a slow reader holds the gateway to
        // the window instead of growing our buffer.
        ngtcp2_conn_extend_max_stream_offset(conn, id, n);
        ngtcp2_conn_extend_max_offset(conn, n);
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    blocked.clear();
    for (int guard = 0; guard < 4096; ++guard) {
      ngtcp2_ssize n = 0;
      std::span<std::uint8_t> buf(sendArea.get() + sendCount * kMaxUdpPayload, kMaxUdpPayload);
      if (!outgoing.empty() && handshakeDone) {
        int accepted = 0;
        ngtcp2_vec v{outgoing.front().data(), outgoing.front().size()};
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts());
        if (n < 0) {
          end(Err::make(errQUICClosed, std::string("QUIC datagram: ") + ngtcp2_strerror(static_cast<int>(n))));
          return;
        }
        if (accepted) outgoing.pop_front();
      } else if (streamState* s = handshakeDone ? nextSender() : nullptr) {
        lastServed = s->id;
        n = writeStreamPacket(*s, ps, pi, buf.data(), buf.size());
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          blocked.push_back(s->id);  // waits for the gateway's credit; the others may still send
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s->failWrite(Err::make(errQUICStreamReset, "QUIC stream closed for sending"));
          continue;
        }
        if (n < 0) {
          end(Err::make(errQUICClosed, std::string("QUIC write: ") + ngtcp2_strerror(static_cast<int>(n))));
          return;
        }
      } else {
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts());
        if (n < 0) {
          end(Err::make(errQUICClosed, std::string("QUIC write: ") + ngtcp2_strerror(static_cast<int>(n))));
          return;
        }
      }
      if (n == 0) break;
      sendQueue[sendCount++] = buf.first(static_cast<std::size_t>(n));
      if (sendCount == kSendBatch) sendQueued();
    }
    sendQueued();
    for (auto& [id, st] : streams) st->bytes->wakeWriter();
    ngtcp2_conn_update_pkt_tx_time(conn, ts());
    if (ngtcp2_conn_get_expiry(conn) < armedAt) {
      if (realTimer) {
        realTimer->cancel();
      } else {
        rearm.notify();
      }
    }
  }

  Err onPacket(const std::uint8_t* data, std::size_t n) {
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, n, ts());
    if (rv == 0) return {};
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      return Err::make(errQUICClosed, "QUIC connection closed by the peer: code " + std::to_string(ccerr.error_code) +
                                          (reason.empty() ? "" : " (" + reason + ")"));
    }
    if (tlsVerify) return tlsVerify;
    return Err::make(errQUICClosed, std::string("QUIC: ") + ngtcp2_strerror(rv));
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self) {
    ContextOps ops(self->life.ctx, self->ex);
    // Runs of the gateway's datagrams come in one place each (they leave it as one segmented
    // send): one pass of the receiving stack per run, and every read goes through the one call
    // that tells a run's datagrams apart.
    platform::coalesceDatagrams(static_cast<std::intptr_t>(self->socket.native_handle()));
    for (;;) {
      auto [ec] = co_await self->socket.async_wait(udp::socket::wait_read, ops.token());
      if (self->terminal) co_return;
      if (ec) {
        self->end(Err::fromCode(ec, "QUIC receive"));
        co_return;
      }
      // Everything that has arrived is read before anything is sent: one flush then answers a
      // whole burst, with one acknowledgement instead of one per packet.
      auto failed = self->readQueued();
      if (!failed) {
        self->end(failed.error());
        co_return;
      }
      for (auto& [id, st] : self->streams) st->bytes->wakeReader();
      self->flush();
    }
  }

  // A burst: the datagrams queued on the socket, in as few calls as the system allows. A receive
  // error other than "nothing queued" ends the connection as a failed wait would.
  Result<std::size_t> readQueued() {
    if (!receiveArea) {
      receiveArea.reset(new std::uint8_t[kReadBurst * kReceiveSlot]);  // touched as used
      receiveSlots.resize(kReadBurst);
      for (std::size_t i = 0; i < receiveSlots.size(); ++i) {
        receiveSlots[i].buffer = std::span<std::uint8_t>(receiveArea.get() + i * kReceiveSlot, kReceiveSlot);
      }
    }
    auto got = platform::receiveDatagrams(static_cast<std::intptr_t>(socket.native_handle()), receiveSlots);
    if (!got) return got.error().wrap("QUIC receive");
    for (std::size_t i = 0; i < *got; ++i) {
      const platform::receivedDatagram& d = receiveSlots[i];
      udp::endpoint from;
      if (d.cut || d.from.size > from.capacity()) continue;
      std::memcpy(from.data(), d.from.bytes.data(), d.from.size);
      from.resize(d.from.size);
      if (from != remote) continue;  // only the gateway's packets count
      Err failed;
      platform::eachDatagram(d, [&](std::span<const std::uint8_t> p) {
        if (!failed) failed = onPacket(p.data(), p.size());
      });
      if (failed) return failed;
    }
    return *got;
  }

  // Credit given back or bytes written while no burst comes to flush them.
  static asio::awaitable<void> bellLoop(std::shared_ptr<Impl> self) {
    while (!self->terminal) {
      Err ended = co_await self->bell->wait(self->life.ctx);
      if (ended || self->terminal) co_return;
      self->flush();
    }
  }

  // The library's expiry moves with nearly every packet, mostly later. The armed timer is kept
  // while it is no later than the expiry (firing early, it finds the expiry still ahead and is set
  // again for it), and flush() wakes this loop only when the expiry moved before it: a timer is
  // set about once per expiry, not once per flush.
  static asio::awaitable<void> timerLoop(std::shared_ptr<Impl> self) {
    while (!self->terminal) {
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(self->conn);
      self->armedAt = expiry;
      bool due = false;
      if (self->realTimer) {
        // flush() cancels the wait when the expiry moves before it; end() cancels it for good.
        self->realTimer->expires_at(expiry == UINT64_MAX ? MonoTime::max()
                                                         : MonoTime{std::chrono::nanoseconds(expiry)});
        auto [ec] = co_await self->realTimer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->terminal || self->life.ctx.done()) co_return;
        due = !ec && expiry != UINT64_MAX;
      } else if (expiry == UINT64_MAX) {
        Err ended = co_await self->rearm.wait(self->life.ctx);
        if (ended) co_return;
        continue;
      } else {
        auto timed = withDeadline(self->life.ctx, *self->clock, MonoTime{std::chrono::nanoseconds(expiry)});
        for (;;) {
          Err passed = co_await self->rearm.wait(timed.ctx);
          if (self->terminal || self->life.ctx.done()) co_return;
          if (passed) {
            due = true;
            break;
          }
          if (ngtcp2_conn_get_expiry(self->conn) < self->armedAt) break;  // earlier: set again
        }
        timed.cancel();
      }
      if (!due || ngtcp2_conn_get_expiry(self->conn) > self->ts()) continue;
      int rv = ngtcp2_conn_handle_expiry(self->conn, self->ts());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        self->end(Err::make(errQUICClosed, "QUIC idle timeout"));
        co_return;
      }
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        self->end(Err::make(errQUICClosed, "QUIC handshake timeout"));
        co_return;
      }
      if (rv != 0) {
        self->end(Err::make(errQUICClosed, std::string("QUIC timer: ") + ngtcp2_strerror(rv)));
        co_return;
      }
      self->flush();
    }
  }

  // Library callbacks.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* r) { return static_cast<Impl*>(r->user_data)->conn; }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomFill(dest, len); }
  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    randomFill(cid->data, cidlen);
    cid->datalen = cidlen;
    randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->handshakeDone = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(self->tls, &proto) == 0)
      self->negotiated.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    self->settled.set();
    return 0;
  }
  static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->received.size() >= 256) return 0;  // an unread backlog drops, as the network would
    self->received.emplace_back(data, data + len);
    self->datagramsReady.notify();
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto s = self->stream(id);
    if (!s) return 0;
    // Past the room only past the credit given, which the library refuses first.
    if (!s->bytes->deliver(std::span(data, len))) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      s->fin = true;
      s->bytes->finishReceive();
    }
    return 0;
  }
  static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                             void*) {
    auto* self = static_cast<Impl*>(user);
    auto s = self->stream(id);
    if (s) s->bytes->acknowledged(offset + len);
    return 0;
  }
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto s = static_cast<Impl*>(user)->stream(id);
    if (!s) return 0;
    s->bytes->failRead(Err::make(errQUICStreamReset, "QUIC stream reset by the gateway: code " + std::to_string(code)));
    return 0;
  }
  static int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    auto s = static_cast<Impl*>(user)->stream(id);
    if (!s) return 0;
    const std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                                ? "QUIC stream closed: code " + std::to_string(code)
                                : std::string("QUIC stream closed");
    if (!s->fin) s->bytes->failRead(Err::make(errQUICStreamReset, why));
    s->failWrite(Err::make(errQUICStreamReset, why));
    return 0;
  }
  static int moreStreams(ngtcp2_conn*, std::uint64_t, void* user) {
    static_cast<Impl*>(user)->streamCredit.notify();
    return 0;
  }

  // The certificate check runs through the tunnel's own verifier, so that QUIC trusts exactly what
  // the inner TLS connections trust.
  static int verifyPeer(gnutls_session_t s) {
    auto* self = static_cast<Impl*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &count);
    std::vector<std::vector<std::uint8_t>> chain;
    for (unsigned int i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    gnutls_datum_t proto{};
    std::string alpn;
    if (gnutls_alpn_get_selected_protocol(s, &proto) == 0) alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    int version = gnutls_protocol_get_version(s) == GNUTLS_TLS1_3 ? 0x0304 : 0x0303;
    auto verified = net::verifyPeerChain(self->settings.tls, self->settings.host, chain, version, alpn);
    if (!verified) {
      self->tlsVerify = verified.error().wrap("QUIC handshake");
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }

  Err setUpTls() {
    const auto& cfg = settings.tls;
    if (cfg.alpn.size() != 1 || cfg.alpn[0].size() > 255) return Err::make("QUIC: exactly one ALPN name is offered");
    if (gnutls_certificate_allocate_credentials(&cred) != 0) return Err::make("QUIC: TLS credentials");
    if (!cfg.certificate.empty()) {
      auto certs = net::certificatesDer(cfg.certificate);
      if (!certs) return certs.error();
      auto key = net::privateKeyDer(cfg.privateKey);
      if (!key) return key.error();
      std::vector<gnutls_pcert_st> pcerts(certs->size());
      for (std::size_t i = 0; i < certs->size(); ++i) {
        gnutls_datum_t d{(*certs)[i].data(), static_cast<unsigned>((*certs)[i].size())};
        if (gnutls_pcert_import_x509_raw(&pcerts[i], &d, GNUTLS_X509_FMT_DER, 0) != 0)
          return Err::make("QUIC: client certificate refused");
      }
      gnutls_privkey_t pk = nullptr;
      gnutls_privkey_init(&pk);
      gnutls_datum_t kd{key->data(), static_cast<unsigned>(key->size())};
      if (gnutls_privkey_import_x509_raw(pk, &kd, GNUTLS_X509_FMT_DER, nullptr, 0) != 0) {
        gnutls_privkey_deinit(pk);
        for (auto& p : pcerts) gnutls_pcert_deinit(&p);
        return Err::make("QUIC: client key refused");
      }
      // The credentials take the certificates and the key over.
      if (gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), static_cast<int>(pcerts.size()), pk) != 0) {
        gnutls_privkey_deinit(pk);
        for (auto& p : pcerts) gnutls_pcert_deinit(&p);
        return Err::make("QUIC: client certificate refused");
      }
    }
    if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_TICKETS) != 0) return Err::make("QUIC: TLS session");
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return Err::make("QUIC: TLS session setup");
    if (gnutls_priority_set_direct(tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0)
      return Err::make("QUIC: TLS priorities");
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_session_set_verify_function(tls, &Impl::verifyPeer);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.alpn[0].data())),
                         static_cast<unsigned>(cfg.alpn[0].size())};
    gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
    std::string name = cfg.serverName.empty() ? settings.host : cfg.serverName;
    if (!name.empty() && !net::isIpLiteral(name)) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, name.data(), name.size());
    ref.get_conn = &Impl::getConn;
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    return {};
  }

  Err setUpConn() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &Impl::rand;
    cb.get_new_connection_id = &Impl::newCid;
    cb.handshake_completed = &Impl::handshakeCompleted;
    cb.recv_datagram = &Impl::recvDatagram;
    cb.recv_stream_data = &Impl::recvStreamData;
    cb.acked_stream_data_offset = &Impl::ackedStreamData;
    cb.stream_reset = &Impl::streamReset;
    cb.stream_close = &Impl::streamClose;
    cb.extend_max_local_streams_bidi = &Impl::moreStreams;

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    randomFill(dcid.data, dcid.datalen);
    scid.datalen = 17;
    randomFill(scid.data, scid.datalen);

    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = ts();
    st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshakeTimeout.count());
    st.max_tx_udp_payload_size = kMaxUdpPayload;
    st.no_tx_udp_payload_size_shaping = 1;
    // A loss-based window grows until some buffer on the path overflows: with the lanes' work off
    // this thread the client can outrun the gateway, and the standing queue held a ping beside one
    // upload at 24 ms. A model of the path's rate and delay kept it at 2 ms, at the same speed.
    st.cc_algo = NGTCP2_CC_ALGO_BBR2;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 0;  // the gateway opens no streams
    params.initial_max_streams_uni = 0;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idleTimeout.count());
    params.max_datagram_frame_size = kMaxDatagramFrame;

    ngtcp2_path p = path();
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr, this);
    if (rv != 0) return Err::make(std::string("QUIC: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(settings.keepAlive.count()));
    return {};
  }

  void closeNow(std::uint64_t code, std::string reason) {
    if (terminal) return;
    if (conn && handshakeDone) {
      std::array<std::uint8_t, kMaxUdpPayload> buf{};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
      ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts());
      if (n > 0) sendPacket(buf.data(), static_cast<std::size_t>(n));
    }
    end(Err::make(errQUICClosed));
  }
};

quicClientConnection::quicClientConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
quicClientConnection::~quicClientConnection() { close(0, "client closed"); }

asio::awaitable<Result<std::unique_ptr<quicClientConnection>>> quicClientConnection::dial(const Context& ctx,
                                                                                          udp::socket socket,
                                                                                          udp::endpoint remote,
                                                                                          quicDialSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  if (socket.is_open() && &asio::query(socket.get_executor(), asio::execution::context) !=
                              &asio::query(ex, asio::execution::context)) {
    // A socket made on another thread's io_context would have that thread wait on it for every
    // datagram: it moves to the connection's own.
    // Where the system cannot hand the socket over, it stays where it is: slower, not wrong.
    boost::system::error_code moved;
    const auto protocol = socket.local_endpoint(moved).protocol();
    if (!moved) {
      const auto handle = socket.release(moved);
      udp::socket here(ex);
      if (!moved) here.assign(protocol, handle, moved);
      if (!moved) {
        socket = std::move(here);
      } else {
        boost::system::error_code back;
        socket.assign(protocol, handle, back);
      }
    }
  }
  auto self = std::make_shared<Impl>(ex, std::move(socket), remote, std::move(settings));
  if (!self->socket.is_open()) self->socket.open(remote.protocol(), ec);
  if (!ec) {
    self->local = self->socket.local_endpoint(ec);
    if (!ec && self->local.port() == 0) {
      self->socket.bind(udp::endpoint(remote.protocol(), 0), ec);
      if (!ec) self->local = self->socket.local_endpoint(ec);
    }
  }
  if (!ec) self->socket.non_blocking(true, ec);
  if (!ec) {
    // A burst the default buffers cannot hold is lost and read by the congestion control as a
    // congested path; the system may grant less than asked, which only costs speed.
    boost::system::error_code ignored;
    self->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    self->socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  if (ec) {
    self->end(Err::fromCode(ec, "QUIC socket"));
    co_return self->terminal;
  }
  if (Err e = self->setUpTls()) {
    self->end(Err());
    co_return e;
  }
  if (Err e = self->setUpConn()) {
    self->end(Err());
    co_return e;
  }
  asio::co_spawn(ex, Impl::readLoop(self), asio::detached);
  asio::co_spawn(ex, Impl::timerLoop(self), asio::detached);
  asio::co_spawn(ex, Impl::bellLoop(self), asio::detached);
  self->flush();
  Err waited = co_await self->settled.wait(ctx);
  if (waited || self->terminal) {
    Err e = self->terminal ? self->terminal : waited;
    self->closeNow(0, "client closed");
    co_return e;
  }
  co_return std::make_unique<quicClientConnection>(std::move(self));
}

Err quicClientConnection::sendDatagram(std::span<const std::uint8_t> data) {
  if (impl_->terminal) return impl_->terminal;
  impl_->outgoing.emplace_back(data.begin(), data.end());
  impl_->flush();
  return impl_->terminal;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> quicClientConnection::receiveDatagram(const Context& ctx) {
  for (;;) {
    if (!impl_->received.empty()) {
      auto d = std::move(impl_->received.front());
      impl_->received.pop_front();
      co_return d;
    }
    if (impl_->terminal) co_return impl_->terminal;
    Err e = co_await impl_->datagramsReady.wait(ctx);
    if (e) co_return e;
  }
}

void quicClientConnection::close(std::uint64_t code, std::string_view reason) {
  if (!impl_ || impl_->closeOnce.exchange(true)) return;
  asio::post(impl_->ex, [self = impl_, code, r = std::string(reason)]() mutable { self->closeNow(code, std::move(r)); });
}

std::string quicClientConnection::alpn() const { return impl_->negotiated; }
udp::endpoint quicClientConnection::localAddress() const { return impl_->local; }
udp::endpoint quicClientConnection::remoteAddress() const { return impl_->remote; }

asio::awaitable<Result<std::int64_t>> quicClientConnection::openStream(const Context& ctx) {
  for (;;) {
    if (impl_->terminal) co_return impl_->terminal;
    if (ctx.done()) co_return ctx.err();
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<Impl::streamState>();
      s->id = id;
      s->bytes = std::make_shared<streamHandoff>(kStreamWindow, kStreamSendRoom, kStreamSendAhead, impl_->bell);
      impl_->streams[id] = std::move(s);
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Err::make(std::string("QUIC stream: ") + ngtcp2_strerror(rv));
    Err waited = co_await impl_->streamCredit.wait(ctx);
    if (waited) co_return waited;
  }
}

std::shared_ptr<streamHandoff> quicClientConnection::streamBytes(std::int64_t stream) const {
  auto s = impl_->stream(stream);
  return s ? s->bytes : nullptr;
}

Err quicClientConnection::shutdownStreamWrite(std::int64_t stream) {
  auto s = impl_->stream(stream);
  if (!s) return Err::make("QUIC stream: unknown stream");
  if (s->writeErr) return s->writeErr;
  if (impl_->terminal) return impl_->terminal;
  s->finWanted = true;
  // The stream's writer may be on another thread: its next write fails rather than going out
  // before the FIN.
  s->bytes->failWrite(Err::make("QUIC stream: write after its end"));
  impl_->flush();
  if (impl_->terminal) return impl_->terminal;
  return s->writeErr;
}

void quicClientConnection::cancelStream(std::int64_t stream, std::uint64_t code) {
  asio::post(impl_->ex, [self = impl_, stream, code] {
    auto s = self->stream(stream);
    if (!s || self->terminal) return;
    ngtcp2_conn_shutdown_stream(self->conn, stream, code);
    s->bytes->failRead(Err::make(net::errClosed));
    s->failWrite(Err::make(net::errClosed));
    self->flush();
  });
}

quicStreamConn::quicStreamConn(std::shared_ptr<quicClientConnection> conn, std::int64_t stream)
    : conn_(std::move(conn)), stream_(stream), bytes_(conn_->streamBytes(stream)) {}

asio::awaitable<Result<std::size_t>> quicStreamConn::readSome(const Context& ctx, MutableBytes buf) {
  return readAwaiting(ctx, buf, 1);
}

asio::awaitable<Result<std::size_t>> quicStreamConn::readAwaiting(const Context& ctx, MutableBytes buf,
                                                                  std::size_t awaited) {
  if (!bytes_) co_return Err::make("QUIC stream: unknown stream");
  co_return co_await bytes_->read(ctx, buf, awaited);
}

asio::awaitable<Err> quicStreamConn::write(const Context& ctx, std::span<const Bytes> buffers) {
  if (!bytes_) co_return Err::make("QUIC stream: unknown stream");
  co_return co_await bytes_->write(ctx, buffers);
}

Err quicStreamConn::Close() {
  conn_->cancelStream(stream_, 0);
  conn_->close(0, "channel ended");
  return Err();
}

}  // namespace kv::tunnel
