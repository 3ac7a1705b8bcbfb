#include "testbed/gateway/flat_stack.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/base/encoding.h"
#include "host/base/sync.h"
#include "testbed/tls_connection.h"

namespace kv::testbed {

namespace asio = boost::asio;

namespace {

constexpr auto kTupleAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSocketRead = 64 * 1024;
constexpr std::size_t kMaxServerHeader = 10;  // FIN and opcode, length of 127 and 8 bytes; no mask
constexpr std::size_t kMaxControl = 125;

enum : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

const ErrTag errWebSocketProtocol{"websocket: protocol error"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether a comma-separated header value holds `token`, letter case aside.
bool hasToken(std::string_view value, std::string_view token) {
  const std::string v = lower(value);
  std::size_t at = 0;
  while (at <= v.size()) {
    std::size_t end = v.find(',', at);
    if (end == std::string::npos) end = v.size();
    std::string_view part(v.data() + at, end - at);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == token) return true;
    at = end + 1;
  }
  return false;
}

// Takes the frame's mask off `n` bytes of its payload, the first of them at payload offset `at`.
void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t (&key)[4], std::size_t at) {
  // The key repeated from phase `at` over 32 bytes, applied two 16-byte vectors at a time (the
  // compiler's, SSE2 on every x86-64), the tail byte by byte.
  using Vec = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t rep[32];
  for (std::size_t i = 0; i < sizeof rep; ++i) rep[i] = key[(at + i) % 4];
  Vec k;
  std::memcpy(&k, rep, sizeof k);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Vec v[2];
    std::memcpy(v, p + i, sizeof v);
    v[0] ^= k;
    v[1] ^= k;
    std::memcpy(p + i, v, sizeof v);
  }
  for (; i < n; ++i) p[i] ^= rep[i % 32];
}

// A server frame's header for `n` payload bytes, written at `h`; its length.
std::size_t frameHeader(std::uint8_t* h, std::uint8_t opcode, std::size_t n) {
  h[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  if (n < 65536) {
    h[1] = 126;
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
  return 10;
}

Err socketErr(const boost::system::error_code& ec, const char* what) {
  if (ec == asio::error::eof) return Err::make(errEOF);
  return Err::fromCode(ec, what);
}

// Closes the connection when the context ends, from the frame of the operation it bounds: no
// allocation per read or write.
class closeOnEnd final : public EndHook {
 public:
  closeOnEnd(const Context& ctx, tlsConnection& conn) : EndHook(&closeOnEnd::ended), ctx_(ctx), conn_(conn) {
    ctx_.attach(*this);
  }
  ~closeOnEnd() { ctx_.detach(*this); }
  closeOnEnd(const closeOnEnd&) = delete;
  closeOnEnd& operator=(const closeOnEnd&) = delete;

 private:
  static void ended(EndHook& h) noexcept { static_cast<closeOnEnd&>(h).conn_.close(); }
  Context ctx_;
  tlsConnection& conn_;
};

}  // namespace

std::optional<std::string> webSocketKey(const HttpRequest& req) {
  if (req.method != "GET" || !hasToken(req.header("upgrade"), "websocket") ||
      !hasToken(req.header("connection"), "upgrade") || req.header("sec-websocket-version") != "13") {
    return std::nullopt;
  }
  std::string key = req.header("sec-websocket-key");
  auto raw = base64Decode(key);
  if (!raw || raw->size() != 16) return std::nullopt;
  return key;
}

std::string webSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  std::uint8_t digest[20];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64Encode(std::span<const std::uint8_t>(digest, len));
}

struct gwFlatStack::Impl {
  std::shared_ptr<tlsConnection> conn;  // the socket and the outer session
  std::unique_ptr<tlsSession> inner;

  // Every step of the sessions and the framing, from the reader and the writer alike.
  std::mutex mu;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kSocketRead);
  byteBuf frames;      // the outer session's plaintext: frames not yet taken apart
  byteBuf plain;       // the inner session's plaintext, for the reader
  byteBuf innerOwed;   // inner records the reading owes the client (its handshake flights)
  byteBuf control;     // the payload of the control frame being read
  byteBuf owed;        // socket bytes the reading owes the client; the next write sends them
  Err readErr;
  // The incoming frame being read.
  bool inFrame = false;
  bool messageOpen = false;  // a binary message continues in the next frame
  std::uint8_t opcode = 0;
  std::uint64_t remaining = 0;
  std::uint8_t mask[4] = {};
  std::size_t maskAt = 0;

  // The writer's buffers: inner records with room for the frame header before them, then the
  // socket's bytes.
  AsyncLock writing;
  byteBuf gather;
  byteBuf sealed{kMaxServerHeader};
  byteBuf out;
  std::atomic<bool> closed{false};

  // Frames `payload` (already at `buf`'s front, with the headroom before it) and seals the frame
  // with the outer session into `to`.
  Err frameAndSeal(byteBuf& buf, std::uint8_t op, byteBuf& to) {
    std::uint8_t h[kMaxServerHeader];
    const std::size_t n = frameHeader(h, op, buf.size());
    std::uint8_t* at = buf.prepend(n);
    if (!at) return Err::make(errWebSocketProtocol, "websocket: no room for a frame header");
    std::memcpy(at, h, n);
    return conn->session().seal(buf.bytes(), to);
  }

  // A control frame of ours (pong, close), owed with the read side's bytes.
  Err owe(std::uint8_t op, Bytes payload) {
    byteBuf frame{kMaxServerHeader};
    frame.append(payload);
    return frameAndSeal(frame, op, owed);
  }

  Err onControl() {
    switch (opcode) {
      case kPing:
        return owe(kPong, control.bytes());
      case kPong:
        return {};
      default: {
        // A close: answered with the status it gave (if any), then the stream ends.
        const Bytes status = control.size() >= 2 ? control.bytes().first(2) : Bytes();
        if (Err e = owe(kClose, status)) return e;
        return Err::make(errEOF);
      }
    }
  }

  // Takes apart what the outer session gave: payloads of binary messages to the inner session,
  // control frames answered. Called with `mu` held.
  Err unframe() {
    for (;;) {
      if (!inFrame) {
        if (frames.size() < 2) return {};
        const std::uint8_t* p = frames.data();
        const bool fin = p[0] & 0x80;
        const std::uint8_t op = p[0] & 0x0f;
        if ((p[0] & 0x70) || !(p[1] & 0x80)) return Err::make(errWebSocketProtocol);  // reserved bits; unmasked
        const std::uint8_t len7 = p[1] & 0x7f;
        const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        if (frames.size() < 2 + extra + 4) return {};
        std::uint64_t len = len7;
        if (len7 == 126) len = std::uint64_t{p[2]} << 8 | p[3];
        if (len7 == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        }
        const bool isControl = op >= 8;
        if (isControl ? (!fin || len > kMaxControl || (op != kClose && op != kPing && op != kPong))
                      : (len > kMaxWebSocketFrame || op == kText || op > kBinary ||
                         (op == kContinuation) != messageOpen)) {
          return Err::make(errWebSocketProtocol);
        }
        std::memcpy(mask, p + 2 + extra, 4);
        frames.consume(2 + extra + 4);
        inFrame = true;
        opcode = op;
        remaining = len;
        maskAt = 0;
        if (!isControl) messageOpen = !fin;
        control.clear();
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, frames.size()));
      if (take > 0) {
        unmask(frames.data(), take, mask, maskAt);
        if (opcode >= 8) {
          control.append(frames.bytes().first(take));
        } else if (Err e = inner->open(frames.bytes().first(take), plain, innerOwed)) {
          return e;
        }
        frames.consume(take);
        remaining -= take;
        maskAt = (maskAt + take) % 4;
      }
      if (remaining > 0) return {};
      inFrame = false;
      if (opcode >= 8) {
        if (Err e = onControl()) return e;
      }
    }
  }

  // One socket read's worth: through the outer session, the framing and the inner session, with
  // what the sessions owe the client put in `owed`. Called with `mu` held.
  Err ingest(Bytes bytes) {
    Err outer = conn->session().open(bytes, frames, owed);
    Err e = unframeAndAnswer();
    return e ? e : outer;
  }

  // unframe(), then what the inner session owes the client (its handshake's flights) framed into
  // `owed`. Called with `mu` held.
  Err unframeAndAnswer() {
    Err e = unframe();
    if (!innerOwed.empty()) {
      byteBuf frame{kMaxServerHeader};
      frame.append(innerOwed.bytes());
      innerOwed.clear();
      if (Err f = frameAndSeal(frame, kBinary, owed); f && !e) e = f;
    }
    return e;
  }

  // Sends what the reading owes, unless a writer is at it (it sends them first).
  asio::awaitable<Err> sendOwed(const Context& ctx) {
    if (Err e = co_await writing.lock(ctx)) co_return e;
    {
      std::lock_guard lock(mu);
      out.append(owed.bytes());
      owed.clear();
    }
    Err e;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(conn->socket(), asio::buffer(out.data(), out.size()), kTupleAwait);
      if (ec) e = socketErr(ec, "write");
      out.clear();
    }
    writing.unlock();
    co_return e;
  }

  // Reads the socket once and takes what came through every layer.
  asio::awaitable<Err> readOnce(const Context& ctx) {
    auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(in), kTupleAwait);
    if (ctx.done()) co_return ctx.err();
    Err e;
    {
      std::lock_guard lock(mu);
      e = ec ? socketErr(ec, "read") : ingest(Bytes(in).first(n));
    }
    bool owing = false;
    {
      std::lock_guard lock(mu);
      owing = !owed.empty();
    }
    if (owing) {
      Err sent = co_await sendOwed(ctx);
      if (!e) e = sent;
    }
    co_return e;
  }
};

gwFlatStack::gwFlatStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

gwFlatStack::~gwFlatStack() { close(); }

asio::awaitable<Result<std::shared_ptr<gwFlatStack>>> gwFlatStack::accept(const Context& ctx,
                                                                          std::unique_ptr<ByteStream> upgraded,
                                                                          const std::string& key,
                                                                          const std::shared_ptr<tlsContext>& inner) {
  auto* tls = dynamic_cast<tlsUpgraded*>(upgraded.get());
  if (!tls) {
    upgraded->close();
    co_return Err::make(errWebSocketProtocol, "websocket: the gateway serves TLS connections only");
  }
  auto impl = std::make_unique<Impl>();
  auto taken = tls->take();
  impl->conn = std::move(taken.connection);
  auto session = tlsSession::make(inner);
  if (!session) {
    impl->conn->close();
    co_return session.error();
  }
  impl->inner = std::move(*session);
  std::shared_ptr<gwFlatStack> s(new gwFlatStack(std::move(impl)));
  Impl& m = *s->impl_;
  closeOnEnd hook(ctx, *m.conn);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + webSocketAccept(key) + "\r\n\r\n";
  Err e;
  {
    std::lock_guard lock(m.mu);
    e = m.conn->session().seal(asBytes(answer), m.owed);
    // The client's first frames may have come with its request already.
    m.frames.append(asBytes(taken.rest));
    m.frames.append(m.conn->decrypted().bytes());
    m.conn->decrypted().clear();
    if (!e) e = m.unframeAndAnswer();
  }
  // What it owes goes out even when the client's first frames already ended it (a close).
  Err sent = co_await m.sendOwed(ctx);
  if (!e) e = sent;
  while (!e && !m.inner->established()) e = co_await m.readOnce(ctx);
  if (e) {
    s->close();
    co_return ctx.done() ? ctx.err() : e;
  }
  co_return s;
}

asio::awaitable<Result<std::size_t>> gwFlatStack::readSome(const Context& ctx, MutableBytes buf) {
  Impl& m = *impl_;
  closeOnEnd hook(ctx, *m.conn);
  for (;;) {
    {
      std::lock_guard lock(m.mu);
      if (!m.plain.empty()) {
        const std::size_t k = std::min(buf.size(), m.plain.size());
        std::memcpy(buf.data(), m.plain.data(), k);
        m.plain.consume(k);
        co_return k;
      }
      if (m.readErr) co_return m.readErr;
    }
    if (ctx.done()) co_return ctx.err();
    Err e = co_await m.readOnce(ctx);
    if (e) {
      std::lock_guard lock(m.mu);
      if (!m.readErr) m.readErr = std::move(e);
    }
  }
}

asio::awaitable<Err> gwFlatStack::write(const Context& ctx, std::span<const Bytes> buffers) {
  Impl& m = *impl_;
  if (ctx.done()) co_return ctx.err();
  closeOnEnd hook(ctx, *m.conn);
  if (Err e = co_await m.writing.lock(ctx)) co_return e;
  Err e;
  {
    std::lock_guard lock(m.mu);
    m.sealed.clear();
    Bytes plain;
    if (buffers.size() == 1) {
      plain = buffers[0];
    } else {
      m.gather.clear();
      for (const auto& b : buffers) m.gather.append(b);
      plain = m.gather.bytes();
    }
    m.out.append(m.owed.bytes());
    m.owed.clear();
    e = m.inner->seal(plain, m.sealed);
    if (!e) e = m.frameAndSeal(m.sealed, kBinary, m.out);
    m.sealed.clear();
  }
  if (!e) {
    auto [ec, n] = co_await asio::async_write(m.conn->socket(), asio::buffer(m.out.data(), m.out.size()), kTupleAwait);
    if (ec) e = socketErr(ec, "write");
  }
  m.out.clear();
  m.writing.unlock();
  if (ctx.done()) co_return ctx.err();
  co_return e;
}

void gwFlatStack::close() {
  if (!impl_->closed.exchange(true)) impl_->conn->close();
}

int gwFlatStack::protocolVersion() const { return impl_->inner->protocolVersion(); }
std::string gwFlatStack::alpn() const { return impl_->inner->alpn(); }
std::vector<std::vector<std::uint8_t>> gwFlatStack::verifiedChain() const { return impl_->inner->verifiedChain(); }
Result<std::vector<std::uint8_t>> gwFlatStack::exportKeyingMaterial(std::string_view label, Bytes context,
                                                                    std::size_t length) const {
  return impl_->inner->exportKeyingMaterial(label, context, length);
}

}  // namespace kv::testbed
