// Record keys exported from a real OpenSSL TLS 1.3 client/server pair over a socketpair.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "host/transport/keys.h"

namespace kv::transport {
namespace {

// The facts of an established OpenSSL connection, as the production TLS client reports them.
class SslFacts final : public TlsConnection {
 public:
  explicit SslFacts(SSL* ssl) : ssl_(ssl) {}
  int protocolVersion() const override { return SSL_version(ssl_); }
  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    // Built from pointer and length because the selected name is not null-terminated. With no
    // protocol agreed, len stays 0 and the result is empty.
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override {
    std::vector<std::vector<std::uint8_t>> out;
    // OpenSSL keeps the chain it built even when verification failed; only a passed one counts.
    if (SSL_get_verify_result(ssl_) != X509_V_OK) return out;
    // The verify result is also X509_V_OK when the peer sent no certificate, so the chain can be
    // null here and the loop then adds nothing. The pointer is borrowed from the connection and
    // must not be freed.
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(chain, i), &der);
      if (n > 0) out.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
    return out;
  }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override {
    return exportFrom(ssl_, label, context, length);
  }
  // Static and given the SSL directly, so the server end can export too without being wrapped in
  // an SslFacts. The final 1 makes the context part of the derivation; any return other than 1
  // becomes an Err and the buffer is dropped.
  static Result<std::vector<std::uint8_t>> exportFrom(SSL* ssl, std::string_view label, Bytes context,
                                                      std::size_t length) {
    std::vector<std::uint8_t> out(length);
    if (SSL_export_keying_material(ssl, out.data(), out.size(), label.data(), label.size(), context.data(),
                                   context.size(), 1) != 1) {
      return Err::make("tls: export failed");
    }
    return out;
  }

 private:
  // Borrowed: the Pair that created it frees it, so it has to outlive this object.
  SSL* ssl_;
};

// Owns four OpenSSL objects through raw pointers, hence no copying: a second owner would free them
// twice. The free functions accept null, so a partly filled Pki can be destroyed as well.
struct Pki {
  Pki() = default;
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* leafKey = nullptr;
  X509* leaf = nullptr;
  ~Pki() {
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(leafKey);
  }
};

// Builds a certificate valid from an hour ago to an hour ahead; the caller owns it. A null issuer
// means self-signed, otherwise signer has to be the issuer's private key or the chain will not
// verify. Signing comes last because the signature covers all the fields and extensions set before
// it.
X509* makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool isCa) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), isCa ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The issuer name is copied here, so a self-signed certificate needs its subject filled in
  // before this line.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(c, bc, -1);
  X509_EXTENSION_free(bc);
  if (isCa) {
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_add_ext(c, ku, -1);
    X509_EXTENSION_free(ku);
  }
  EXPECT_GT(X509_sign(c, signer, EVP_sha256()), 0);
  return c;
}

void makePki(Pki& p) {
  p.caKey = EVP_EC_gen("P-256");
  p.leafKey = EVP_EC_gen("P-256");
  p.ca = makeCert(p.caKey, p.caKey, nullptr, "inner root", true);
  p.leaf = makeCert(p.leafKey, p.caKey, p.ca, "gateway", false);
}

struct Options {
  std::vector<std::string> clientOffers = {"veltrand/3", "veltrand/2"};
  std::string serverPicks = "veltrand/3";
  int serverMaxVersion = TLS1_3_VERSION;
  bool clientTrustsRoot = true;
};

// ALPN's wire form puts one length byte before each name: veltrand/3 becomes 0x0a and its ten
// characters, and the two default offers take 22 bytes. A name can have at most 255 bytes.
std::vector<unsigned char> alpnWire(const std::vector<std::string>& names) {
  std::vector<unsigned char> w;
  for (const auto& n : names) {
    w.push_back(static_cast<unsigned char>(n.size()));
    w.insert(w.end(), n.begin(), n.end());
  }
  return w;
}

// Walks the client's list in that same form and takes the server's own choice wherever it stands
// in the list. The answer points into the client's bytes, not at a copy. Without a match the fatal
// alert ends the handshake, so serverPicks has to be among clientOffers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* pick = static_cast<const std::string*>(arg);
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (std::string(reinterpret_cast<const char*>(in + i + 1), n) == *pick) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// One completed handshake; both ends stay open for exports.
class Pair {
 public:
  explicit Pair(const Options& o) : opts_(o) {
    pki_ = std::make_unique<Pki>();
    makePki(*pki_);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    cfd_ = fds[0];
    sfd_ = fds[1];
    // A handshake that goes wrong must not hang the test: every socket wait has a limit.
    const timeval limit{5, 0};
    for (int fd : fds) {
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    sctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(sctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(sctx_, opts_.serverMaxVersion);
    SSL_CTX_set_options(sctx_, SSL_OP_NO_TICKET);
    EXPECT_EQ(SSL_CTX_use_certificate(sctx_, pki_->leaf), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(sctx_, pki_->leafKey), 1);
    // The callback keeps a pointer to the member copy, not to the constructor's argument, so it
    // stays valid for as long as the context does.
    SSL_CTX_set_alpn_select_cb(sctx_, selectAlpn, &opts_.serverPicks);

    cctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(cctx_, TLS1_2_VERSION);
    if (opts_.clientTrustsRoot) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx_), pki_->ca);
      SSL_CTX_set_verify(cctx_, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(cctx_, SSL_VERIFY_NONE, nullptr);
    }
    auto offers = alpnWire(opts_.clientOffers);
    SSL_CTX_set_alpn_protos(cctx_, offers.data(), static_cast<unsigned>(offers.size()));

    server = SSL_new(sctx_);
    SSL_set_fd(server, sfd_);
    client = SSL_new(cctx_);
    SSL_set_fd(client, cfd_);
    int serverRc = 0;
    // Each handshake call waits for the other end, so the server needs its own thread. serverRc
    // may be read only after the join, and both results count because one end can finish while the
    // other still fails.
    std::thread t([&] {
      serverRc = SSL_accept(server);
      if (serverRc != 1) ERR_print_errors_fp(stderr);
    });
    const int clientRc = SSL_connect(client);
    t.join();
    handshakeOk = clientRc == 1 && serverRc == 1;
    if (!handshakeOk) ERR_print_errors_fp(stderr);
  }
  // Connections go before the contexts they came from. SSL_set_fd does not take over the
  // descriptors, so they are closed by hand, after the connections that use them.
  ~Pair() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx_);
    SSL_CTX_free(sctx_);
    close(cfd_);
    close(sfd_);
  }

  SSL* client = nullptr;
  SSL* server = nullptr;
  bool handshakeOk = false;

 private:
  Options opts_;
  std::unique_ptr<Pki> pki_;
  SSL_CTX* sctx_ = nullptr;
  SSL_CTX* cctx_ = nullptr;
  int cfd_ = -1;
  int sfd_ = -1;
};

const std::vector<std::uint8_t> kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> serverExport(SSL* server, const std::string& label,
                                       const std::vector<std::uint8_t>& ctx = kSession) {
  return *SslFacts::exportFrom(server, label, ctx, 32);
}

std::vector<std::uint8_t> vec(const std::array<std::uint8_t, 32>& a) { return {a.begin(), a.end()}; }

TEST(KeysOverTls, BothEndsDeriveTheSameLaneKeys) {
  for (const char* alpn : {"veltrand/3", "veltrand/2"}) {
    Options o;
    o.serverPicks = alpn;
    Pair p(o);
    ASSERT_TRUE(p.handshakeOk);
    SslFacts facts(p.client);
    ASSERT_EQ(facts.protocolVersion(), 0x0304);
    ASSERT_FALSE(facts.verifiedChain().empty());
    auto keys = Keys(facts, kSession);
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    // The server's keys come straight from OpenSSL under labels spelled out here, so a wrong
    // label, context or direction in Keys shows as a mismatch. Index 9 of the protocol name is its
    // version digit.
    const std::string prefix = std::string("EXPORTER-Veltrand-v") + alpn[9] + "-";
    EXPECT_EQ(vec(keys->clientToServer), serverExport(p.server, prefix + "client-to-server")) << alpn;
    EXPECT_EQ(vec(keys->serverToClient), serverExport(p.server, prefix + "server-to-client")) << alpn;
    EXPECT_NE(keys->clientToServer, keys->serverToClient);
    // The session id is the exporter's context: another lane gets other keys.
    auto otherSession = kSession;
    otherSession[0] ^= 1;
    EXPECT_NE(vec(keys->clientToServer), serverExport(p.server, prefix + "client-to-server", otherSession));
  }
}

TEST(KeysOverTls, RefusedConnections) {
  struct Case {
    Options opts;
    const char* why;
  };
  // These handshakes have to succeed, so that the refusal comes from Keys and not from TLS. That
  // is why both ends move to veltrand/1 together, and why the client without the root does not
  // insist on verification.
  Options tls12;
  tls12.serverMaxVersion = TLS1_2_VERSION;
  Options otherProtocol;
  otherProtocol.clientOffers = {"veltrand/1"};
  otherProtocol.serverPicks = "veltrand/1";
  Options unverified;
  unverified.clientTrustsRoot = false;
  const Case kCases[] = {{tls12, "TLS 1.2"}, {otherProtocol, "another ALPN"}, {unverified, "unverified chain"}};
  for (const auto& c : kCases) {
    Pair p(c.opts);
    ASSERT_TRUE(p.handshakeOk) << c.why;
    EXPECT_TRUE(is(Keys(SslFacts(p.client), kSession).error(), errUnverifiedInnerTls)) << c.why;
  }
}

}  // namespace
}  // namespace kv::transport
