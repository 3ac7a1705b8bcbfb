// The gateway's QUIC endpoint over ngtcp2 with GnuTLS, server role. All of it runs on the one
// executor it was started on: one receive loop for the socket, one timer per connection.
#include "testbed/gateway/quic_endpoint.h"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include "testbed/gateway/quic_hello.h"

namespace kv::testbed {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kCidLen = 18;
constexpr std::uint64_t kHelloRejected = 1;
constexpr std::string_view kProbeMagic = "vtqp1-pg";

void fill(std::uint8_t* p, std::size_t n) { RAND_bytes(p, static_cast<int>(n)); }

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

struct quicEndpoint::Impl : std::enable_shared_from_this<Impl> {
  struct Conn {
    Impl* owner = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    udp::endpoint peer;
    std::unique_ptr<asio::steady_timer> timer;
    std::vector<std::string> cids;
    std::vector<std::vector<std::uint8_t>> replies;
    bool helloSeen = false;
    bool closed = false;
    ~Conn() {
      if (conn) ngtcp2_conn_del(conn);
      if (tls) gnutls_deinit(tls);
    }
  };

  asio::any_io_executor ex;
  udp::socket socket;
  udp::endpoint localEp;
  gnutls_certificate_credentials_t cred = nullptr;
  std::array<std::uint8_t, 32> token{};
  quicEndpointSwitches sw;
  std::shared_ptr<const quicPoolHooks> pool;
  std::atomic<int> hellos{0};
  std::atomic<std::int64_t> lastEpoch{-1};
  std::map<std::string, std::shared_ptr<Conn>> byCid;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
  udp::endpoint from;
  bool stopped = false;

  explicit Impl(asio::any_io_executor e) : ex(e), socket(e) {}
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
    if (c->timer) c->timer->cancel();
    for (const auto& id : c->cids) byCid.erase(id);
  }

  void send(Conn& c, const std::uint8_t* p, std::size_t n) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(p, n), c.peer, 0, ec);
  }

  void flush(const std::shared_ptr<Conn>& c) {
    if (c->closed) return;
    std::array<std::uint8_t, kMaxUdpPayload> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (int guard = 0; guard < 4096; ++guard) {
      ngtcp2_ssize n = 0;
      if (!c->replies.empty()) {
        int accepted = 0;
        ngtcp2_vec v{c->replies.front().data(), c->replies.front().size()};
        n = ngtcp2_conn_writev_datagram(c->conn, &ps.path, &pi, out.data(), out.size(), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, now());
        if (accepted) c->replies.erase(c->replies.begin());
      } else {
        n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, out.data(), out.size(), nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now());
      }
      if (n < 0) {
        drop(c);
        return;
      }
      if (n == 0) break;
      send(*c, out.data(), static_cast<std::size_t>(n));
    }
    arm(c);
  }

  void arm(const std::shared_ptr<Conn>& c) {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->conn);
    if (expiry == UINT64_MAX) return;
    c->timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    std::weak_ptr<Conn> weak = c;
    c->timer->async_wait([this, weak, self = shared_from_this()](boost::system::error_code ec) {
      auto conn = weak.lock();
      if (ec || !conn || conn->closed) return;
      if (ngtcp2_conn_handle_expiry(conn->conn, now()) != 0) {
        drop(conn);
        return;
      }
      flush(conn);
    });
  }

  void closeWith(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string_view reason) {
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

    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = now();
    st.max_tx_udp_payload_size = kMaxUdpPayload;
    st.no_tx_udp_payload_size_shaping = 1;  // else 1200-byte echoes wait for path-MTU discovery
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 0;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 256 << 10;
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
    return c;
  }

  void onPacket(std::size_t n) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), n, kCidLen) != 0) return;
    std::shared_ptr<Conn> c;
    auto it = byCid.find(key(vc.dcid, vc.dcidlen));
    if (it != byCid.end()) {
      c = it->second;
    } else {
      c = accept(buf.data(), n);
      if (!c) return;
    }
    ngtcp2_path p = pathFor(*c);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &p, &pi, buf.data(), n, now());
    if (rv != 0) {
      drop(c);
      return;
    }
    if (c->closed) {  // a refused hello
      c->closed = false;
      closeWith(c, kHelloRejected, "QUIC hello rejected");
      return;
    }
    flush(c);
  }

  void receive() {
    socket.async_receive_from(asio::buffer(buf), from,
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (ec || self->stopped) return;
                                self->onPacket(n);
                                self->receive();
                              });
  }
};

Result<std::unique_ptr<quicEndpoint>> quicEndpoint::start(asio::any_io_executor ex, udp::endpoint bind,
                                                          const CertKey& identity,
                                                          const std::array<std::uint8_t, 32>& token) {
  auto impl = std::make_shared<Impl>(ex);
  impl->token = token;
  boost::system::error_code ec;
  impl->socket.open(bind.protocol(), ec);
  if (!ec) impl->socket.bind(bind, ec);
  if (!ec) impl->localEp = impl->socket.local_endpoint(ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) return Err::fromCode(ec, "QUIC endpoint");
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
void quicEndpoint::setPool(quicPoolHooks hooks) { impl_->pool = std::make_shared<const quicPoolHooks>(std::move(hooks)); }
int quicEndpoint::hellos() const { return impl_->hellos.load(); }
std::int64_t quicEndpoint::lastHelloEpoch() const { return impl_->lastEpoch.load(); }

void quicEndpoint::stop() {
  if (!impl_) return;
  asio::post(impl_->ex, [impl = impl_] {
    impl->stopped = true;
    boost::system::error_code ec;
    impl->socket.close(ec);
    for (auto& [id, c] : impl->byCid)
      if (c->timer) c->timer->cancel();
    impl->byCid.clear();
  });
  impl_.reset();
}

}  // namespace kv::testbed
