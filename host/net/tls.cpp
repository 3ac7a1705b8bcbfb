// TLS on OpenSSL over buffers of the stream path's own (a BIO of ours, no memory BIO): the
// handshake runs over any byte stream, then the session joins the flat stream path of the layers
// below it (host/net/flat_stream.h).
#include "host/net/tls.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "host/net/detail.h"
#include "host/net/errors.h"
#include "host/net/flat_stream.h"
#include "host/net/stream_adapter.h"
#include "host/platform/trust_store.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace kv::net {

namespace detail {
namespace {
class LowerCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kv.net.lower"; }
  std::string message(int) const override { return "byte stream failed"; }
};
}  // namespace
const boost::system::error_category& lowerCategory() {
  static const LowerCategory c;
  return c;
}
}  // namespace detail

namespace {

#if defined(__GLIBC__)
// OpenSSL 3.0 allocates a few small blocks for every TLS record it seals or opens (its packet
// writer's length bookkeeping) and frees them before the call returns: several heap allocations
// per record of every layer. Blocks of up to kSmallBlock bytes come from a small cache per thread
// instead. A block is recognised by its usable size, whoever allocated it, so nothing is added to
// any allocation; the cache takes only what fits, and the rest goes back to the heap.
constexpr std::size_t kSmallBlock = 64;  // bytes: the largest request a cached block serves
constexpr int kCachedBlocks = 16;        // per thread

// Plain data, so that it is valid through the whole of a thread's exit, even after the sweep.
struct BlockCache {
  void* blocks[kCachedBlocks];
  int count;
  bool swept;  // the thread is ending: nothing more is kept
  bool armed;
};
thread_local BlockCache blockCache{};

// Returns a thread's cached blocks to the heap when it ends. A key's destructor rather than a
// thread_local one: OpenSSL frees a thread's own state (its error queue, its event handlers) in a
// key destructor of its own, which runs after every thread_local destructor, so a block cached then
// could only arm a sweep that never ran. A block cached there sets this key again, and glibc goes
// on calling key destructors while any key is set.
pthread_key_t sweepKey;

void sweepBlocks(void*) {
  BlockCache& c = blockCache;
  c.swept = true;
  while (c.count > 0) std::free(c.blocks[--c.count]);
}

std::size_t smallUsable = 0;  // the usable size of a kSmallBlock allocation

void* blockMalloc(std::size_t n, const char*, int) {
  if (n == 0) return nullptr;  // as OpenSSL's own
  if (n > kSmallBlock) return std::malloc(n);
  BlockCache& c = blockCache;
  if (c.count > 0) return c.blocks[--c.count];
  return std::malloc(kSmallBlock);
}

void blockFree(void* p, const char*, int) {
  if (!p) return;
  BlockCache& c = blockCache;
  if (c.count < kCachedBlocks && !c.swept && malloc_usable_size(p) == smallUsable) {
    if (!c.armed) {
      c.armed = true;
      pthread_setspecific(sweepKey, &c);  // an early key: set without allocating
    }
    c.blocks[c.count++] = p;
    return;
  }
  std::free(p);
}

void* blockRealloc(void* p, std::size_t n, const char* file, int line) {
  if (!p) return blockMalloc(n, file, line);
  if (n == 0) {
    blockFree(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

// Before OpenSSL allocates anything, which is the only time its allocator can be chosen: ahead of
// every static initialiser of the program.
[[gnu::constructor(101)]] void recycleOpensslBlocks() {
  if (pthread_key_create(&sweepKey, sweepBlocks) != 0) return;  // OpenSSL keeps the heap's own
  void* probe = std::malloc(kSmallBlock);
  smallUsable = malloc_usable_size(probe);
  std::free(probe);
  CRYPTO_set_mem_functions(blockMalloc, blockRealloc, blockFree);
}
#endif

}  // namespace

struct CertPool::Impl {
  X509_STORE* store = nullptr;
  std::size_t count = 0;
  ~Impl() { X509_STORE_free(store); }
};

CertPool::CertPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertPool::~CertPool() = default;
std::size_t CertPool::size() const { return impl_->count; }

namespace {

std::string opensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool looksPem(std::string_view s) { return s.find("-----BEGIN") != std::string_view::npos; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Certificates from DER (one) or PEM (any number of blocks).
Result<std::vector<X509Ptr>> parseCertificates(std::string_view data) {
  std::vector<X509Ptr> out;
  if (looksPem(data)) {
    auto bio = memBio(data);
    for (;;) {
      X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!x) break;
      out.emplace_back(x);
    }
    ERR_clear_error();
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    if (x && p == reinterpret_cast<const unsigned char*>(data.data()) + data.size())
      out.emplace_back(x);
    else
      X509_free(x);
    ERR_clear_error();
  }
  if (out.empty()) return Err::make("tls: no valid certificate");
  return out;
}

Result<PkeyPtr> parseKey(std::string_view data) {
  EVP_PKEY* k = nullptr;
  if (looksPem(data)) {
    auto bio = memBio(data);
    k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
  }
  ERR_clear_error();
  if (!k) return Err::make("tls: invalid private key");
  return PkeyPtr(k);
}

std::vector<std::uint8_t> toDer(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

Result<std::shared_ptr<const CertPool>> poolOf(std::vector<X509Ptr> certs) {
  auto impl = std::make_unique<CertPool::Impl>();
  impl->store = X509_STORE_new();
  for (auto& c : certs) {
    if (X509_STORE_add_cert(impl->store, c.get()) != 1) {
      ERR_clear_error();
      continue;  // a duplicate
    }
    ++impl->count;
  }
  return std::shared_ptr<const CertPool>(std::make_shared<CertPool>(std::move(impl)));
}

CertificateError::Reason reasonFor(long code) {
  using R = CertificateError::Reason;
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return R::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return R::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return R::HostnameMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    // A trusted root of the same name that did not sign the chain: a different authority.
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return R::UnknownAuthority;
    default:
      return R::Invalid;
  }
}

std::string alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Where a session's records go and come from: OpenSSL reads the peer's records straight from the
// bytes the layer below handed up and writes its own straight into the buffer the stack fills
// (through the layer below when that frames them one by one), so no memory BIO grows, clears and
// is copied out in between.
struct BioPath {
  std::span<const Bytes> in;  // what is left to read: `in[0]` from `at`, then the rest
  std::size_t at = 0;
  detail::ByteBuf held;  // bytes read past a handshake, served before `in`
  detail::ByteBuf* out = nullptr;
  detail::Link* framer = nullptr;
  Err framed;  // the framer's error, which fails the write that met it
  // What the session asked for when the bytes ran out: with read-ahead off it reads a record's
  // header, then exactly the rest of the record.
  std::size_t awaited = 1;

  std::size_t readable() const {
    std::size_t n = held.size();
    for (std::size_t i = 0; i < in.size(); ++i) n += in[i].size() - (i == 0 ? at : 0);
    return n;
  }
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* p = static_cast<BioPath*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!p->out || len < 0) return -1;
  const Bytes piece(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  if (p->framer) {
    if (Err e = p->framer->sealPiece(piece, *p->out)) {
      p->framed = std::move(e);
      return -1;
    }
  } else {
    p->out->append(piece);
  }
  return len;
}

int bioRead(BIO* b, char* data, int len) {
  auto* p = static_cast<BioPath*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto* dst = reinterpret_cast<std::uint8_t*>(data);
  std::size_t want = len > 0 ? static_cast<std::size_t>(len) : 0, got = 0;
  if (!p->held.empty() && want > 0) {
    got = std::min(want, p->held.size());
    std::memcpy(dst, p->held.data(), got);
    p->held.consume(got);
  }
  while (got < want && !p->in.empty()) {
    const Bytes& first = p->in[0];
    const std::size_t n = std::min(want - got, first.size() - p->at);
    if (n > 0) std::memcpy(dst + got, first.data() + p->at, n);
    got += n;
    p->at += n;
    if (p->at == first.size()) {
      p->in = p->in.subspan(1);
      p->at = 0;
    }
  }
  if (got == 0) {
    p->awaited = std::max<std::size_t>(want, 1);
    BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(got);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<BioPath*>(BIO_get_data(b))->readable());
    default:
      return 0;
  }
}

BIO_METHOD* bioPathMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrova stack path");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The session and what OpenSSL's callbacks need. The handshake touches it from one task; after it,
// every call on `ssl` is made under the lock of the flat stack the session is part of.
struct TlsState {
  // The context is configured before the handle exists: OpenSSL copies most settings into each
  // handle when it is made.
  explicit TlsState(ssl::context&& ctx) : context(std::move(ctx)), ssl(SSL_new(context.native_handle())) {
    BIO* bio = BIO_new(bioPathMethod());
    BIO_set_data(bio, &path);
    SSL_set_bio(ssl, bio, bio);  // the handle owns it, for both directions
  }
  ~TlsState() { SSL_free(ssl); }
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;

  ssl::context context;
  SSL* ssl;
  BioPath path;

  bool skipVerify = false;
  std::function<Err(const TlsConnection&)> hook;
  std::string alpnServer;  // wire form, server role
  Err hookErr;
  // The verified chain: the verification callback sets it, any thread may read it.
  mutable std::mutex chainMu;
  std::vector<std::vector<std::uint8_t>> chain;
  std::shared_ptr<const CertPool> roots;  // kept alive for the context's store
  // The peer asked for a renegotiation, and this side refused it.
  bool renegotiationRefused = false;

  SSL* handle() { return ssl; }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const {
    std::lock_guard lock(chainMu);
    return chain;
  }
};

// The connection as the verification hook sees it, in the middle of the handshake.
class HandshakeView final : public TlsConnection {
 public:
  HandshakeView(SSL* s, const std::vector<std::vector<std::uint8_t>>& chain) : s_(s), chain_(chain) {}
  int protocolVersion() const override { return SSL_version(s_); }
  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(s_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override { return chain_; }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view, Bytes, std::size_t) const override {
    return Err::make("tls: keying material is not available during the handshake");
  }

 private:
  SSL* s_;
  const std::vector<std::vector<std::uint8_t>>& chain_;
};

int verifyCallback(X509_STORE_CTX* sctx, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  std::vector<std::vector<std::uint8_t>> verified;
  const bool ok = st->skipVerify || X509_verify_cert(sctx) > 0;
  if (ok && !st->skipVerify) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) verified.push_back(toDer(sk_X509_value(chain, i)));
  }
  {
    std::lock_guard lock(st->chainMu);
    st->chain = verified;
  }
  if (!ok) return 0;
  if (st->hook) {
    HandshakeView view(st->handle(), verified);
    if (Err e = st->hook(view)) {
      st->hookErr = std::move(e);
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

// Told of every alert this side sends: a client that refuses a renegotiation answers the server's
// request with a "no renegotiation" warning and would carry on, leaving the server to decide.
void alertSeen(const SSL* s, int where, int ret) {
  if ((where & SSL_CB_WRITE_ALERT) == 0 || (ret & 0xff) != SSL_AD_NO_RENEGOTIATION) return;
  if (auto* st = static_cast<TlsState*>(SSL_get_app_data(s))) st->renegotiationRefused = true;
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  unsigned char* sel = nullptr;
  const auto* server = reinterpret_cast<const unsigned char*>(st->alpnServer.data());
  if (SSL_select_next_proto(&sel, outlen, server, static_cast<unsigned>(st->alpnServer.size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

Err configureCommon(ssl::context& context, TlsVersion minV, TlsVersion maxV, const std::string& cert,
                    const std::string& key) {
  SSL_CTX* c = context.native_handle();
  SSL_CTX_set_min_proto_version(c, static_cast<int>(minV));
  SSL_CTX_set_max_proto_version(c, static_cast<int>(maxV));
  // No session reuse in either direction: a resumed session has no verified chain to inspect.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  if (!cert.empty()) {
    auto certs = parseCertificates(cert);
    if (!certs) return certs.error();
    auto k = parseKey(key);
    if (!k) return k.error();
    if (SSL_CTX_use_certificate(c, (*certs)[0].get()) != 1)
      return Err::make("tls: certificate refused: " + opensslText());
    for (std::size_t i = 1; i < certs->size(); ++i) {
      if (SSL_CTX_add1_chain_cert(c, (*certs)[i].get()) != 1) return Err::make("tls: chain refused: " + opensslText());
    }
    if (SSL_CTX_use_PrivateKey(c, k->get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
      return Err::make("tls: private key does not match certificate: " + opensslText());
    }
  } else if (!key.empty()) {
    return Err::make("tls: private key without certificate");
  }
  return Err();
}

bool isRecordHeaderReason(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return true;
    default:
      return false;
  }
}

// OpenSSL's text for an error code: its reason and library.
std::string sslErrorText(unsigned long code) {
  if (code == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return "error " + std::to_string(code);
  std::string text = reason;
  if (const char* lib = ERR_lib_error_string(code)) text += std::string(" (") + lib + ")";
  return text;
}

// The error of a failed handshake, as precise as the layers below allow: `lower` is the byte
// stream's error when it failed, `code` OpenSSL's first error otherwise.
Err handshakeError(TlsState& st, const Err& lower, unsigned long code) {
  if (st.hookErr) return st.hookErr.wrap("tls");
  long vr = SSL_get_verify_result(st.handle());
  if (vr != X509_V_OK && vr != X509_V_ERR_APPLICATION_VERIFICATION) {
    return makeCertificateError(reasonFor(vr), X509_verify_cert_error_string(vr))
        .wrap("tls: failed to verify certificate");
  }
  if (lower) return is(lower, errEOF) ? Err::make(errEOF) : lower;
  if (code && ERR_GET_LIB(code) == ERR_LIB_SSL && isRecordHeaderReason(ERR_GET_REASON(code))) {
    return Err::make(errTlsRecordHeader);
  }
  return Err::make("tls: " + sslErrorText(code));
}

// The thread's error queue is shared with every other use of OpenSSL on the thread: an error left
// there would make SSL_get_error report a failure where there is only no data yet, with someone
// else's text. Looking is several times cheaper than clearing, so it is cleared only when it holds one.
void clearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The session as one layer of a flat stack.
class TlsLink final : public detail::Link {
 public:
  explicit TlsLink(std::shared_ptr<TlsState> st) : st_(std::move(st)) {}

  // One buffer is sealed as it stands (OpenSSL cuts it into full records); several are gathered
  // into full records first: one encryption per 16 KB instead of one per buffer.
  Err seal(std::span<const Bytes> up, detail::ByteBuf& down, detail::Link* framer) override {
    constexpr std::size_t kRecord = 16 * 1024;
    Target target(*st_, down, framer);
    if (up.size() == 1) return writeRecords(up[0]);
    for (const auto& b : up) {
      std::size_t off = 0;
      while (off < b.size()) {
        const std::size_t n = std::min(b.size() - off, kRecord - gather_.size());
        if (gather_.empty() && n == kRecord) {
          if (Err e = writeRecords(b.subspan(off, n))) return e;  // a full record needs no copy
        } else {
          gather_.append(b.data() + off, n);
          if (gather_.size() == kRecord) {
            Err e = writeRecords(gather_.bytes());
            gather_.clear();
            if (e) return e;
          }
        }
        off += n;
      }
    }
    if (!gather_.empty()) {
      Err e = writeRecords(gather_.bytes());
      gather_.clear();
      if (e) return e;
    }
    return Err();
  }

  bool sealsInPieces() const override { return true; }
  bool encrypts() const override { return true; }
  std::size_t bytesAwaited() const override { return st_->path.awaited; }
  // The topmost session's plaintext: OpenSSL zeroes each record it decrypted in place once it is
  // read out, and the gathered buffers are wiped once sealed.
  void carriesPlaintext(bool on) override {
    gather_.setWipes(on);
    if (on) {
      SSL_set_options(st_->ssl, SSL_OP_CLEANSE_PLAINTEXT);
    } else {
      SSL_clear_options(st_->ssl, SSL_OP_CLEANSE_PLAINTEXT);
    }
  }

  Err open(std::span<const Bytes> in, detail::ByteBuf& up, std::vector<Bytes>*, detail::ByteBuf& reply) override {
    BioPath& path = st_->path;
    path.in = in;
    path.at = 0;
    Target target(*st_, reply, nullptr);
    Err end;
    for (;;) {
      constexpr std::size_t kRecord = 16 * 1024;
      std::size_t n = 0;
      clearStaleErrors();
      if (SSL_read_ex(st_->ssl, up.prepare(kRecord), kRecord, &n) == 1) {
        up.commit(n);
        continue;
      }
      const int se = SSL_get_error(st_->ssl, 0);
      if (st_->renegotiationRefused) {
        end = Err::make(errTlsRenegotiation);
        ERR_clear_error();
        break;
      }
      if (se == SSL_ERROR_WANT_READ) break;
      if (se == SSL_ERROR_ZERO_RETURN) {
        end = Err::make(errEOF);
      } else {
        const unsigned long code = ERR_get_error();
        end = Err::make("tls: " + sslErrorText(code));
      }
      ERR_clear_error();
      break;
    }
    // A session that has ended reads nothing more, so nothing of `in` is kept past the call.
    path.in = {};
    path.at = 0;
    return end;
  }

 private:
  // Points the session's writes at `down` for the length of one call.
  class Target {
   public:
    Target(TlsState& st, detail::ByteBuf& down, detail::Link* framer) : path_(st.path) {
      path_.out = &down;
      path_.framer = framer;
    }
    ~Target() {
      path_.out = nullptr;
      path_.framer = nullptr;
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

   private:
    BioPath& path_;
  };

  Err writeRecords(Bytes b) {
    std::size_t n = 0;
    clearStaleErrors();
    if (SSL_write_ex(st_->ssl, b.data(), b.size(), &n) == 1 && n == b.size()) return Err();
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (st_->path.framed) return std::exchange(st_->path.framed, Err());
    return Err::make("tls: " + sslErrorText(code));
  }

  std::shared_ptr<TlsState> st_;
  detail::ByteBuf gather_;
};

class TlsStreamImpl final : public TlsStream, public detail::FlatSource {
 public:
  TlsStreamImpl(detail::FlatStream flat, std::shared_ptr<TlsState> st) : flat_(std::move(flat)), st_(std::move(st)) {}
  ~TlsStreamImpl() override { flat_.close(); }

  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    return flat_.readSome(ctx, buf);
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    return flat_.write(ctx, buffers);
  }
  void close() override { flat_.close(); }
  detail::FlatStream& flatStream() override { return flat_; }

  int protocolVersion() const override { return SSL_version(st_->handle()); }
  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(st_->handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override { return st_->verifiedChain(); }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override {
    std::vector<std::uint8_t> out(length);
    if (SSL_export_keying_material(st_->handle(), out.data(), out.size(), label.data(), label.size(), context.data(),
                                   context.size(), 1) != 1) {
      return Err::make("tls: keying material export failed: " + opensslText());
    }
    return out;
  }

 private:
  detail::FlatStream flat_;
  std::shared_ptr<TlsState> st_;
};

// Runs the handshake over `lower`, then puts the session on the flat stack of `lower` (or on a
// new one over it).
asio::awaitable<Result<std::unique_ptr<TlsStream>>> handshake(const Context& ctx, std::shared_ptr<TlsState> st,
                                                              std::shared_ptr<ByteStream> lower, bool client) {
  if (client) {
    SSL_set_connect_state(st->ssl);
  } else {
    SSL_set_accept_state(st->ssl);
  }
  std::vector<std::uint8_t> buf(16 * 1024);
  detail::ByteBuf out;
  BioPath& path = st->path;
  Err lowerErr;
  unsigned long code = 0;
  bool done = false;
  for (;;) {
    ERR_clear_error();
    out.clear();
    path.out = &out;
    const int r = SSL_do_handshake(st->ssl);
    path.out = nullptr;
    const int se = r == 1 ? SSL_ERROR_NONE : SSL_get_error(st->ssl, r);
    if (se == SSL_ERROR_SSL) code = ERR_get_error();
    ERR_clear_error();
    if (!out.empty()) {
      // An alert of a failed handshake goes out too, if the stream still takes it.
      Err e = co_await lower->write(ctx, out.bytes());
      if (e && (r == 1 || se == SSL_ERROR_WANT_READ)) {
        lowerErr = e;
        break;
      }
    }
    if (r == 1) {
      done = true;
      break;
    }
    if (se != SSL_ERROR_WANT_READ) break;
    auto n = co_await lower->readSome(ctx, MutableBytes(buf.data(), buf.size()));
    if (!n) {
      lowerErr = n.error();
      break;
    }
    // What the handshake does not take is the session's first records, read from there later.
    path.held.append(buf.data(), *n);
  }
  if (ctx.done()) {
    lower->close();
    co_return ctx.err();
  }
  if (!done) {
    Err e = handshakeError(*st, lowerErr, code);
    lower->close();
    co_return e;
  }
  auto flat = detail::FlatStream::stack(std::move(lower), std::make_unique<TlsLink>(st));
  co_return std::unique_ptr<TlsStream>(std::make_unique<TlsStreamImpl>(std::move(flat), std::move(st)));
}

}  // namespace

Result<std::shared_ptr<const CertPool>> CertPool::fromDer(std::span<const std::vector<std::uint8_t>> certificates) {
  std::vector<X509Ptr> certs;
  for (const auto& der : certificates) {
    auto one = parseCertificates(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
    if (!one) return one.error();
    for (auto& c : *one) certs.push_back(std::move(c));
  }
  return poolOf(std::move(certs));
}

Result<std::shared_ptr<const CertPool>> CertPool::fromPem(std::string_view pem) {
  if (!looksPem(pem)) return Err::make("tls: no PEM certificate");
  auto certs = parseCertificates(pem);
  if (!certs) return certs.error();
  return poolOf(std::move(*certs));
}

std::shared_ptr<const CertPool> CertPool::system() {
  static const std::shared_ptr<const CertPool> pool = [] {
    auto impl = std::make_unique<Impl>();
    impl->store = X509_STORE_new();
    impl->count = 0;  // what OpenSSL's default paths hold is not counted
    if (auto roots = platform::systemRootCertificates()) {
      // The system's store, which OpenSSL does not read itself (Windows); a certificate OpenSSL
      // cannot parse is passed over.
      for (const auto& der : *roots) {
        const unsigned char* p = der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (cert && X509_STORE_add_cert(impl->store, cert.get()) == 1) ++impl->count;
      }
    } else {
      X509_STORE_set_default_paths(impl->store);
    }
    ERR_clear_error();
    return std::shared_ptr<const CertPool>(std::make_shared<CertPool>(std::move(impl)));
  }();
  return pool;
}

namespace {

// Certificates without an expiry carry 9999-12-31, far past the end of a nanosecond clock
// (2262-04-11). Such dates saturate at the clock's ends, which orders them rightly against every
// time a clock can give; converting them as they are would overflow into the distant past.
std::optional<WallTime> certificateTime(const ASN1_TIME* t) {
  using namespace std::chrono;
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  const sys_days date{year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                      day(static_cast<unsigned>(tm.tm_mday))};
  const std::int64_t secs = duration_cast<seconds>(date.time_since_epoch()).count() +
                            std::int64_t{tm.tm_hour} * 3600 + std::int64_t{tm.tm_min} * 60 + tm.tm_sec;
  constexpr std::int64_t kLast = duration_cast<seconds>(WallTime::duration::max()).count();
  constexpr std::int64_t kFirst = duration_cast<seconds>(WallTime::duration::min()).count();
  if (secs >= kLast) return WallTime::max();
  if (secs <= kFirst) return WallTime::min();
  return WallTime(duration_cast<WallTime::duration>(seconds(secs)));
}

}  // namespace

Result<CertificateValidity> certificateValidity(Bytes der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != der.data() + der.size()) {
    ERR_clear_error();
    return Err::make("x509: malformed certificate");
  }
  auto nb = certificateTime(X509_get0_notBefore(x.get()));
  auto na = certificateTime(X509_get0_notAfter(x.get()));
  if (!nb || !na) return Err::make("x509: unreadable validity period");
  return CertificateValidity{*nb, *na};
}

bool isIpLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  error_code ec;
  asio::ip::make_address(h, ec);
  return !ec;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> tlsClient(const Context& ctx, std::unique_ptr<ByteStream> lower,
                                                              TlsConfig config, std::string host) {
  std::shared_ptr<ByteStream> owned(std::move(lower));
  auto fail = [&](Err e) {
    owned->close();
    return e;
  };
  if (ctx.done()) co_return fail(ctx.err());
  if (config.clientCertificate) {
    auto identity = config.clientCertificate();
    if (!identity) co_return fail(identity.error());
    config.certificate = std::move(identity->first);
    config.privateKey = std::move(identity->second);
  }
  ssl::context context(ssl::context::tls_client);
  Err configured = configureCommon(context, config.minVersion, config.maxVersion, config.certificate, config.privateKey);
  // The key's copy for this handshake lives no longer than the context's set-up.
  std::fill(config.privateKey.begin(), config.privateKey.end(), '\0');
  if (configured) co_return fail(configured);
  SSL_CTX* c = context.native_handle();
  auto roots = config.roots ? config.roots : CertPool::system();
  SSL_CTX_set1_cert_store(c, roots->impl().store);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (!config.alpn.empty()) {
    std::string wire = alpnWire(config.alpn);
    if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      co_return fail(Err::make("tls: invalid ALPN list"));
    }
  }
  std::string name = config.serverName.empty() ? host : config.serverName;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty() && !config.insecureSkipVerify) co_return fail(Err::make("tls: a server name is required"));

  auto st = std::make_shared<TlsState>(std::move(context));
  st->roots = std::move(roots);
  st->skipVerify = config.insecureSkipVerify;
  st->hook = std::move(config.verifyConnection);
  SSL_CTX_set_cert_verify_callback(st->context.native_handle(), verifyCallback, st.get());
  SSL* s = st->handle();
  // A renegotiation would run the whole handshake again in the middle of a stream whose layers
  // above expect records only, with a new chain for the same connection: refused, and the refusal
  // ends the session where the read meets it.
  SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
  SSL_set_app_data(s, st.get());
  SSL_set_info_callback(s, alertSeen);
  if (!name.empty()) {
    if (isIpLiteral(name)) {
      if (!config.insecureSkipVerify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str());
    } else {
      SSL_set_tlsext_host_name(s, name.c_str());
      if (!config.insecureSkipVerify) SSL_set1_host(s, name.c_str());
    }
  }
  if (config.now) X509_VERIFY_PARAM_set_time(SSL_get0_param(s), std::chrono::system_clock::to_time_t(config.now()));
  co_return co_await handshake(ctx, std::move(st), std::move(owned), true);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> tlsServer(const Context& ctx, std::unique_ptr<ByteStream> lower,
                                                              TlsServerConfig config) {
  std::shared_ptr<ByteStream> owned(std::move(lower));
  auto fail = [&](Err e) {
    owned->close();
    return e;
  };
  if (ctx.done()) co_return fail(ctx.err());
  if (config.certificate.empty()) co_return fail(Err::make("tls: a server certificate is required"));
  ssl::context context(ssl::context::tls_server);
  if (Err e = configureCommon(context, config.minVersion, config.maxVersion, config.certificate, config.privateKey)) {
    co_return fail(e);
  }
  SSL_CTX* c = context.native_handle();
  if (config.clientRoots) {
    SSL_CTX_set1_cert_store(c, config.clientRoots->impl().store);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (config.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  auto st = std::make_shared<TlsState>(std::move(context));
  st->roots = config.clientRoots;
  SSL_CTX_set_cert_verify_callback(st->context.native_handle(), verifyCallback, st.get());
  if (!config.alpn.empty()) {
    st->alpnServer = alpnWire(config.alpn);
    SSL_CTX_set_alpn_select_cb(st->context.native_handle(), alpnSelect, st.get());
  }
  if (config.now) {
    X509_VERIFY_PARAM_set_time(SSL_get0_param(st->handle()), std::chrono::system_clock::to_time_t(config.now()));
  }
  co_return co_await handshake(ctx, std::move(st), std::move(owned), false);
}

namespace {

// The handshake as a foreign stack reports it, for the verification hook.
class ForeignView final : public TlsConnection {
 public:
  ForeignView(int version, std::string alpn, const std::vector<std::vector<std::uint8_t>>& chain)
      : version_(version), alpn_(std::move(alpn)), chain_(chain) {}
  int protocolVersion() const override { return version_; }
  std::string alpn() const override { return alpn_; }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override { return chain_; }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view, Bytes, std::size_t) const override {
    return Err::make("tls: keying material is not available during the handshake");
  }

 private:
  int version_;
  std::string alpn_;
  const std::vector<std::vector<std::uint8_t>>& chain_;
};

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> verifyPeerChain(const TlsConfig& config, std::string_view host,
                                                               std::span<const std::vector<std::uint8_t>> peer,
                                                               int protocolVersion, std::string alpn) {
  std::vector<std::vector<std::uint8_t>> verified;
  if (!config.insecureSkipVerify) {
    if (peer.empty()) return Err::make("tls: failed to verify certificate: no certificate");
    std::vector<X509Ptr> certs;
    for (const auto& der : peer) {
      auto one = parseCertificates(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
      if (!one) return one.error().wrap("tls: failed to verify certificate");
      certs.push_back(std::move((*one)[0]));
    }
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
    auto roots = config.roots ? config.roots : CertPool::system();
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> sctx(X509_STORE_CTX_new());
    if (!sctx || X509_STORE_CTX_init(sctx.get(), roots->impl().store, certs[0].get(), untrusted.get()) != 1) {
      return Err::make("tls: " + opensslText());
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    std::string name = config.serverName.empty() ? std::string(host) : config.serverName;
    if (isIpLiteral(name)) {
      if (!name.empty() && name.front() == '[') name = name.substr(1, name.size() - 2);
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (config.now) X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(config.now()));
    if (X509_verify_cert(sctx.get()) <= 0) {
      int vr = X509_STORE_CTX_get_error(sctx.get());
      ERR_clear_error();
      return makeCertificateError(reasonFor(vr), X509_verify_cert_error_string(vr))
          .wrap("tls: failed to verify certificate");
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx.get());
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) verified.push_back(toDer(sk_X509_value(chain, i)));
  }
  if (config.verifyConnection) {
    ForeignView view(protocolVersion, std::move(alpn), verified);
    if (Err e = config.verifyConnection(view)) return e.wrap("tls");
  }
  return verified;
}

Result<std::vector<std::vector<std::uint8_t>>> certificatesDer(std::string_view data) {
  auto certs = parseCertificates(data);
  if (!certs) return certs.error();
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& c : *certs) out.push_back(toDer(c.get()));
  return out;
}

Result<std::vector<std::uint8_t>> privateKeyDer(std::string_view data) {
  auto k = parseKey(data);
  if (!k) return k.error();
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k->get());
  int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr) : 0;
  std::vector<std::uint8_t> der(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = der.data();
  if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  if (n <= 0) return Err::make("tls: invalid private key");
  return der;
}

}  // namespace kv::net
