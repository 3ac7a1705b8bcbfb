#pragma once
// The testbed's own TLS server side, on OpenSSL: a session is a codec over buffers of its caller's
// (records in, plaintext out, and back), with no memory BIO and no task of its own, so that a
// server can drive it over a socket, inside a WebSocket, or over a QUIC stream, and stack several
// in one pass. Written for the reference service apart from the host's TLS clients, so that one
// misreading cannot hide on both sides.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kv::testbed {

// A byte buffer read at the front and written at the back, which keeps its storage when emptied,
// with room kept in front of its bytes so that a layer's header goes right before them.
class byteBuf {
 public:
  explicit byteBuf(std::size_t headroom = 0) : headroom_(headroom), begin_(headroom), end_(headroom) {}
  byteBuf(byteBuf&& o) noexcept
      : store_(std::move(o.store_)), cap_(std::exchange(o.cap_, 0)), headroom_(o.headroom_),
        begin_(std::exchange(o.begin_, o.headroom_)), end_(std::exchange(o.end_, o.headroom_)) {}
  byteBuf& operator=(byteBuf&& o) noexcept {
    store_ = std::move(o.store_);
    cap_ = std::exchange(o.cap_, 0);
    headroom_ = o.headroom_;
    begin_ = std::exchange(o.begin_, o.headroom_);
    end_ = std::exchange(o.end_, o.headroom_);
    return *this;
  }

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  std::uint8_t* data() { return store_.get() + begin_; }
  const std::uint8_t* data() const { return store_.get() + begin_; }
  Bytes bytes() const { return {data(), size()}; }
  // Room for `n` more bytes at the back; commit() what was written there.
  std::uint8_t* prepare(std::size_t n);
  void commit(std::size_t n) { end_ += n; }
  void append(Bytes b);
  void consume(std::size_t n);
  void clear() { begin_ = end_ = headroom_; }
  // Moves the front back by `n` bytes of the headroom (the caller writes them): for a header.
  std::uint8_t* prepend(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t cap_ = 0;
  std::size_t headroom_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct tlsServerConfig {
  std::string chainPem;  // the leaf, then its intermediates
  std::string keyPem;
  bool tls13Only = false;
  // Accepted application protocols, in the server's order of preference; empty: none is asked
  // for. `alpnRequired`: a client that offers none of them fails the handshake, else it goes on
  // without one.
  std::vector<std::string> alpn;
  bool alpnRequired = true;
  // When not empty, a client certificate chaining to these roots is required.
  std::string clientRootsPem;
};

// The settings every session of one server shares.
class tlsContext {
 public:
  static Result<std::shared_ptr<tlsContext>> make(const tlsServerConfig& config);
  ~tlsContext();
  tlsContext(const tlsContext&) = delete;
  tlsContext& operator=(const tlsContext&) = delete;
  SSL_CTX* native() const { return ctx_; }

 private:
  tlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> alpnWire_;
  bool alpnRequired_ = true;
  friend int selectAlpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int, void*);
};

// One server session. open() takes every byte given, hands up what decrypts and appends to `out`
// what the session has to send (the handshake's flights, alerts); seal() appends the records of
// the plaintext given. Not for use from two threads at once.
class tlsSession final : public TlsConnection {
 public:
  static Result<std::unique_ptr<tlsSession>> make(const std::shared_ptr<tlsContext>& context);
  ~tlsSession() override;
  tlsSession(const tlsSession&) = delete;
  tlsSession& operator=(const tlsSession&) = delete;

  // Feeds `in` and advances the handshake while it runs, then reads: plaintext to `plain`,
  // records owed to the peer to `out`. errEOF once the peer closed the session.
  Err open(Bytes in, byteBuf& plain, byteBuf& out);
  bool established() const { return established_; }
  // How many more bytes the session needs before open can decrypt anything: the rest of the
  // record it reads (read-ahead is off, so it asks for the header, then exactly the body).
  std::size_t awaited() const;
  // Records of `plain`, one record per 16 KiB, appended to `out`.
  Err seal(Bytes plain, byteBuf& out);

  int protocolVersion() const override;
  std::string alpn() const override;
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override;
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override;

  struct io;

 private:
  tlsSession() = default;
  Err failed(const char* what);

  std::shared_ptr<tlsContext> context_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<io> io_;
  bool established_ = false;
};

// A session with what one driver keeps beside it: the bytes of a read of the transport below,
// the plaintext they decrypted, what the reading owes the peer, and the records of a write.
struct tlsPump {
  explicit tlsPump(std::unique_ptr<tlsSession> s);

  // Feeds the first `n` bytes of `in`.
  Err take(std::size_t n) { return session->open(Bytes(in).first(n), plain, readOut); }
  // Copies decrypted plaintext into `buf`: how much.
  std::size_t give(MutableBytes buf);
  // The records of `buffers` (gathered into one run of plaintext, as a record per buffer would
  // cut it needlessly small) into `writeOut`, after what the reading owes the peer: one writer at
  // a time on the transport below.
  Err seal(std::span<const Bytes> buffers);

  std::unique_ptr<tlsSession> session;
  std::vector<std::uint8_t> in;
  byteBuf plain;
  byteBuf readOut;
  byteBuf writeOut;
  byteBuf gather;
};

// A TLS session over a byte stream (a QUIC stream): the server handshake runs within the context,
// then the stream reads and writes plaintext. One reader and one writer at a time.
class tlsStream final : public ByteStream, public TlsConnection {
 public:
  static boost::asio::awaitable<Result<std::unique_ptr<tlsStream>>> accept(const Context& ctx,
                                                                          std::unique_ptr<ByteStream> lower,
                                                                          const std::shared_ptr<tlsContext>& context);
  ~tlsStream() override;

  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override;
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override;
  using ByteStream::write;
  void close() override;

  int protocolVersion() const override { return pump_.session->protocolVersion(); }
  std::string alpn() const override { return pump_.session->alpn(); }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override { return pump_.session->verifiedChain(); }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override {
    return pump_.session->exportKeyingMaterial(label, context, length);
  }

 private:
  tlsStream(std::unique_ptr<ByteStream> lower, std::unique_ptr<tlsSession> session);
  // Sends `out` (records of the session) and empties it.
  boost::asio::awaitable<Err> flush(const Context& ctx, byteBuf& out);

  std::unique_ptr<ByteStream> lower_;
  tlsPump pump_;
};

}  // namespace kv::testbed
