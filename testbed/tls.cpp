/*
 * Runs server-side TLS through OpenSSL without giving it a socket: encrypted bytes go into a
 * session, and plaintext and reply records come out in growable buffers. A context holds the
 * certificate, ALPN list and client roots, and its sessions keep it alive. For the length of one
 * call, a session points its custom BIO at the caller's buffers, so open() and seal() finish
 * without waiting. open() must complete the handshake before seal() will work. The stream at the
 * end does the waiting: it reads from the transport, feeds the session through the pump, and
 * writes out the records produced.
 */
#include "testbed/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace kv::testbed {

// ---- byteBuf ----

std::uint8_t* byteBuf::prepare(std::size_t n) {
  // The returned pointer holds only until the next prepare or append, either of which may move the
  // bytes.
  if (store_ && cap_ - end_ >= n) return store_.get() + end_;
  const std::size_t held = size();
  // Sliding the bytes back to the headroom mark reuses consumed space. The ranges may overlap,
  // hence memmove.
  if (store_ && held + headroom_ + n <= cap_) {
    std::memmove(store_.get() + headroom_, data(), held);
  } else {
    // Capacity at least doubles, so repeated appends stay cheap. With headroom 5, an empty buffer
    // asked for 100 bytes allocates 105 and starts at offset 5.
    const std::size_t cap = std::max<std::size_t>(2 * cap_, headroom_ + held + n);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[cap]);
    if (held) std::memcpy(grown.get() + headroom_, data(), held);
    store_ = std::move(grown);
    cap_ = cap;
  }
  begin_ = headroom_;
  end_ = headroom_ + held;
  return store_.get() + end_;
}

// `b` must not point into this buffer, as prepare may free or shift the storage before the copy.
void byteBuf::append(Bytes b) {
  if (b.empty()) return;
  std::memcpy(prepare(b.size()), b.data(), b.size());
  end_ += b.size();
}

void byteBuf::consume(std::size_t n) {
  begin_ += std::min(n, size());
  // An emptied buffer goes back to its headroom mark, which makes room for the next header again.
  if (begin_ == end_) clear();
}

std::uint8_t* byteBuf::prepend(std::size_t n) {
  // Consumed bytes count as room too. With headroom 5 and nothing consumed, prepend(5) moves the
  // front to 0 and a further prepend(1) gives nullptr.
  if (begin_ < n) return nullptr;
  begin_ -= n;
  return data();
}

// ---- the session's BIO: reads serve the bytes open() was given, writes append to the buffer
// of the call in progress ----

struct tlsSession::io {
  // A view of the caller's bytes, not a copy, so it is valid only while open() runs.
  Bytes in;
  byteBuf* out = nullptr;
  std::size_t awaited = 1;  // what the session last asked for when `in` ran out
};

namespace {

int bioWrite(BIO* b, const char* data, int n) {
  auto* io = static_cast<tlsSession::io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // No buffer is attached outside open() and seal(). A write is then reported as "try later", not
  // as a broken transport.
  if (!io->out) {
    BIO_set_retry_write(b);
    return -1;
  }
  io->out->append(Bytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)));
  return n;
}

int bioRead(BIO* b, char* data, int n) {
  auto* io = static_cast<tlsSession::io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (io->in.empty()) {
    // Lets a driver wait for the right amount. If a record's body is 100 bytes and 40 have
    // arrived, OpenSSL takes the 40, asks for 60 more, and 60 is stored here.
    io->awaited = n > 0 ? static_cast<std::size_t>(n) : 1;
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t k = std::min(io->in.size(), static_cast<std::size_t>(n));
  std::memcpy(data, io->in.data(), k);
  io->in = io->in.subspan(k);
  return static_cast<int>(k);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes after its handshake flights and would not go on if this reported failure.
    // There is nothing to do, as the bytes are already in the buffer.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* bufferMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "testbed buffers");
    BIO_meth_set_write(method, bioWrite);
    BIO_meth_set_read(method, bioRead);
    BIO_meth_set_ctrl(method, bioCtrl);
    BIO_meth_set_create(method, [](BIO* b) {
      // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return method;
  }();
  return m;
}

// Reports the oldest queued error and drops the rest, since a leftover entry would make a later
// SSL_get_error misjudge its call.
std::string opensslError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

// Picks the first of the server's protocols that the client offers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void* arg) {
  auto* c = static_cast<tlsContext*>(arg);
  const auto& mine = c->alpnWire_;
  // Both lists are length-prefixed names, so "h2" then "http/1.1" start at 0 and 3. The server's
  // list is the outer loop, which makes its order decide; the inner bound stops at a name running
  // past the client's list.
  for (std::size_t i = 0; i < mine.size(); i += 1 + mine[i]) {
    for (unsigned j = 0; j < inLen && j + 1 + in[j] <= inLen; j += 1 + in[j]) {
      if (in[j] == mine[i] && std::memcmp(in + j + 1, mine.data() + i + 1, mine[i]) == 0) {
        *out = in + j + 1;
        *outLen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return c->alpnRequired_ ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

// ---- tlsContext ----

Result<std::shared_ptr<tlsContext>> tlsContext::make(const tlsServerConfig& config) {
  // The context owns the SSL_CTX from here on, so every early return frees it.
  std::shared_ptr<tlsContext> c(new tlsContext());
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!c->ctx_) return Err::make(opensslError("tls context"));
  SSL_CTX_set_min_proto_version(c->ctx_, config.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Every connection is a fresh handshake, so each test sees the chain it expects.
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_OFF);
  // The count stops TLS 1.3 tickets and the option below stops those of TLS 1.2; turning the cache
  // off would not do either.
  SSL_CTX_set_num_tickets(c->ctx_, 0);
  SSL_CTX_set_options(c->ctx_, SSL_OP_NO_TICKET);
  BIO* chain = BIO_new_mem_buf(config.chainPem.data(), static_cast<int>(config.chainPem.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  // OpenSSL takes its own reference to the leaf, so ours is freed either way. The extra
  // certificates below differ: the context takes over the reference itself.
  bool ok = leaf && SSL_CTX_use_certificate(c->ctx_, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add_extra_chain_cert(c->ctx_, extra) != 1) {  // takes it on success
      X509_free(extra);
      ok = false;
    }
  }
  BIO_free(chain);
  ERR_clear_error();  // the end of the chain reads as an error
  if (!ok) return Err::make("tls context: certificate chain refused");
  BIO* keyText = BIO_new_mem_buf(config.keyPem.data(), static_cast<int>(config.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
  BIO_free(keyText);
  // The leaf must be loaded before this, as the key is checked against it.
  ok = key && SSL_CTX_use_PrivateKey(c->ctx_, key) == 1 && SSL_CTX_check_private_key(c->ctx_) == 1;
  EVP_PKEY_free(key);
  if (!ok) return Err::make(opensslError("tls context: private key refused"));
  if (!config.alpn.empty()) {
    for (const auto& p : config.alpn) {
      // The length must fit the one-byte prefix: 256 would be stored as 0 and garble the names
      // after it.
      if (p.empty() || p.size() > 255) return Err::make("tls context: bad ALPN name");
      c->alpnWire_.push_back(static_cast<std::uint8_t>(p.size()));
      c->alpnWire_.insert(c->alpnWire_.end(), p.begin(), p.end());
    }
    c->alpnRequired_ = config.alpnRequired;
    // The callback gets a raw pointer to this object, which is why each session holds a shared_ptr
    // to its context.
    SSL_CTX_set_alpn_select_cb(c->ctx_, selectAlpn, c.get());
  }
  if (!config.clientRootsPem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(c->ctx_);
    BIO* roots = BIO_new_mem_buf(config.clientRootsPem.data(), static_cast<int>(config.clientRootsPem.size()));
    int added = 0;
    while (X509* root = PEM_read_bio_X509(roots, nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store, root) == 1;
      X509_free(root);
    }
    BIO_free(roots);
    ERR_clear_error();
    if (added == 0) return Err::make("tls context: no client root");
    // Without the second flag, a client that sends no certificate would still be accepted.
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return c;
}

tlsContext::~tlsContext() { SSL_CTX_free(ctx_); }

// ---- tlsSession ----

Result<std::unique_ptr<tlsSession>> tlsSession::make(const std::shared_ptr<tlsContext>& context) {
  std::unique_ptr<tlsSession> s(new tlsSession());
  s->context_ = context;
  s->io_ = std::make_unique<io>();
  s->ssl_ = SSL_new(context->native());
  BIO* bio = BIO_new(bufferMethod());
  if (!s->ssl_ || !bio) {
    BIO_free(bio);
    return Err::make(opensslError("tls session"));
  }
  BIO_set_data(bio, s->io_.get());
  // From here SSL_free releases the BIO too; before this, a failure has to free it separately.
  SSL_set_bio(s->ssl_, bio, bio);  // one BIO both ways, owned by the session
  SSL_set_accept_state(s->ssl_);
  return s;
}

// Runs before the members are destroyed, so the BIO's raw pointer to io_ and the context are still
// valid while OpenSSL cleans up.
tlsSession::~tlsSession() { SSL_free(ssl_); }

Err tlsSession::failed(const char* what) { return Err::make(opensslError(what)); }

Err tlsSession::open(Bytes in, byteBuf& plain, byteBuf& out) {
  io_->in = in;
  io_->out = &out;
  // Detaches the caller's buffers on every return path, so the BIO never keeps a view of memory
  // that may be gone.
  struct done {
    io& i;
    ~done() {
      i.in = {};
      i.out = nullptr;
    }
  } reset{*io_};
  if (!established_) {
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      const int e = SSL_get_error(ssl_, r);
      // Not a failure: the input ran out mid-handshake, and any flight produced so far is already
      // in `out`.
      if (e == SSL_ERROR_WANT_READ) return {};
      return failed("tls handshake");
    }
    established_ = true;
  }
  // Also runs in the call that completes the handshake, because the client's first data may arrive
  // with its last handshake bytes. It reads until the input is used up; 16384 bytes hold the
  // largest plaintext of one record.
  for (;;) {
    constexpr std::size_t kChunk = 16384;
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, plain.prepare(kChunk), kChunk, &got);
    if (r == 1) {
      plain.commit(got);
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return {};
    // The peer's closing alert. Plaintext decrypted earlier in this call is still in `plain`.
    if (e == SSL_ERROR_ZERO_RETURN) return Err::make(errEOF);
    return failed("tls read");
  }
}

Err tlsSession::seal(Bytes plain, byteBuf& out) {
  if (!established_) return Err::make("tls write before the handshake");
  io_->out = &out;
  std::size_t written = 0;
  // Empty input produces no record. Otherwise one call writes everything, since the BIO accepts
  // all it is given: 40000 bytes become records of 16384, 16384 and 7232.
  const int r = plain.empty() ? 1 : SSL_write_ex(ssl_, plain.data(), plain.size(), &written);
  io_->out = nullptr;
  if (r != 1 || written != plain.size()) return failed("tls write");
  return {};
}

std::size_t tlsSession::awaited() const { return io_ ? io_->awaited : 1; }

int tlsSession::protocolVersion() const { return SSL_version(ssl_); }

std::string tlsSession::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::vector<std::vector<std::uint8_t>> tlsSession::verifiedChain() const {
  std::vector<std::vector<std::uint8_t>> out;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_);
  // There is no chain when no client certificate was verified, so the result is empty.
  if (!chain) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    // Starting from null makes i2d_X509 allocate the DER buffer, which is therefore freed on each
    // pass.
    unsigned char* der = nullptr;
    const int n = i2d_X509(sk_X509_value(chain, i), &der);
    if (n > 0) out.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  return out;
}

Result<std::vector<std::uint8_t>> tlsSession::exportKeyingMaterial(std::string_view label, Bytes context,
                                                                   std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), context.data(),
                                 context.size(), 1) != 1) {
    return Err::make(opensslError("tls key export"));
  }
  return out;
}

// ---- tlsPump ----

namespace {
constexpr std::size_t kReadChunk = 16384 + 512;  // a whole record at a time
}

tlsPump::tlsPump(std::unique_ptr<tlsSession> s) : session(std::move(s)), in(kReadChunk) {}

std::size_t tlsPump::give(MutableBytes buf) {
  const std::size_t k = std::min(buf.size(), plain.size());
  std::memcpy(buf.data(), plain.data(), k);
  plain.consume(k);
  return k;
}

Err tlsPump::seal(std::span<const Bytes> buffers) {
  // These records were encrypted earlier and hold earlier sequence numbers, so the peer could not
  // decrypt them if newer ones went first.
  if (!readOut.empty()) {
    writeOut.append(readOut.bytes());
    readOut.clear();
  }
  if (buffers.size() == 1) return session->seal(buffers[0], writeOut);
  gather.clear();
  for (const auto& b : buffers) gather.append(b);
  return session->seal(gather.bytes(), writeOut);
}

// ---- tlsStream ----

tlsStream::tlsStream(std::unique_ptr<ByteStream> lower, std::unique_ptr<tlsSession> session)
    : lower_(std::move(lower)), pump_(std::move(session)) {}

tlsStream::~tlsStream() { close(); }

boost::asio::awaitable<Result<std::unique_ptr<tlsStream>>> tlsStream::accept(
    const Context& ctx, std::unique_ptr<ByteStream> lower, const std::shared_ptr<tlsContext>& context) {
  auto session = tlsSession::make(context);
  if (!session) {
    // The stream that would own `lower` does not exist yet, so it is closed here directly.
    lower->close();
    co_return session.error();
  }
  std::unique_ptr<tlsStream> s(new tlsStream(std::move(lower), std::move(*session)));
  tlsPump& p = s->pump_;
  while (!p.session->established()) {
    auto n = co_await s->lower_->readSome(ctx, p.in);
    if (!n) {
      s->close();
      co_return n.error();
    }
    Err e = p.take(*n);
    // The alert a failed handshake leaves goes out before the close.
    Err sent = co_await s->flush(ctx, p.readOut);
    // The handshake's own error outranks a failure to send its alert.
    if (!e) e = sent;
    if (e) {
      s->close();
      co_return e;
    }
  }
  co_return s;
}

boost::asio::awaitable<Err> tlsStream::flush(const Context& ctx, byteBuf& out) {
  if (out.empty()) co_return Err();
  Err e = co_await lower_->write(ctx, out.bytes());
  // Cleared even when the write failed, so records that may have partly gone out are not sent
  // again.
  out.clear();
  co_return e;
}

boost::asio::awaitable<Result<std::size_t>> tlsStream::readSome(const Context& ctx, MutableBytes buf) {
  // One read may bring only part of a record, or a record without application data, so this
  // repeats until there is plaintext. Records owed to the peer stay in readOut for the next write,
  // which keeps reader and writer apart on the lower stream.
  while (pump_.plain.empty()) {
    auto n = co_await lower_->readAwaiting(ctx, pump_.in, pump_.session->awaited());
    if (!n) co_return n.error();
    Err e = pump_.take(*n);
    // Plaintext that came before the error is delivered first; the error is not stored, and a
    // later call reads the lower stream again.
    if (e && pump_.plain.empty()) co_return e;
  }
  co_return pump_.give(buf);
}

boost::asio::awaitable<Err> tlsStream::write(const Context& ctx, std::span<const Bytes> buffers) {
  if (Err e = pump_.seal(buffers)) co_return e;
  co_return co_await flush(ctx, pump_.writeOut);
}

void tlsStream::close() {
  if (lower_) lower_->close();
}

}  // namespace kv::testbed
