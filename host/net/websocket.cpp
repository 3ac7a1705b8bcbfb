// WebSocket on Beast for the upgrade (over our byte-stream adapter); the binary messages that
// follow are framed by a codec of our own that joins the flat stream path of the layers below
// (host/net/flat_stream.h). Beast's frame code runs only as an asynchronous stream of its own and
// keeps what it has read, so it cannot be one pass of that path.
#include "host/net/websocket.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <vector>

#include "host/net/detail.h"
#include "host/net/errors.h"
#include "host/net/flat_stream.h"
#include "host/net/stream_adapter.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace kv::net {
namespace detail {

// Beast closes the lowest layer when a WebSocket fails.
void beast_close_socket(StreamAdapter& s) { s.lower().close(); }

// Beast tears a stream down after a close; ours simply closes the byte stream below.
void teardown(beast::role_type, StreamAdapter& s, error_code& ec) {
  s.lower().close();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, StreamAdapter& s, Handler&& handler) {
  s.lower().close();
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

}  // namespace detail

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The stream below during the upgrade: it hands on bytes up to the end of the HTTP header and no
// further until asked again, so that frames that follow the header in the same read stay here for
// the frame codec instead of in Beast's buffer.
class HeaderStream final : public ByteStream {
 public:
  explicit HeaderStream(std::shared_ptr<ByteStream> lower) : lower_(std::move(lower)) {}

  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    if (buf.empty()) co_return std::size_t{0};
    if (held_.empty()) {
      std::uint8_t* p = held_.prepare(4096);
      auto n = co_await lower_->readSome(ctx, MutableBytes(p, 4096));
      if (!n) co_return n.error();
      held_.commit(*n);
    }
    std::size_t n = std::min(buf.size(), held_.size());
    if (!ended_) {
      static constexpr char kEnd[] = "\r\n\r\n";
      for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(held_.data()[i]);
        matched_ = c == kEnd[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
        if (matched_ == 4) {
          ended_ = true;
          n = i + 1;
          break;
        }
      }
    }
    std::memcpy(buf.data(), held_.data(), n);
    held_.consume(n);
    co_return n;
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    return lower_->write(ctx, buffers);
  }
  void close() override { lower_->close(); }

  detail::ByteBuf& held() { return held_; }

 private:
  std::shared_ptr<ByteStream> lower_;
  detail::ByteBuf held_;
  int matched_ = 0;
  bool ended_ = false;
};

struct WsState {
  WsState(const asio::any_io_executor& ex, std::shared_ptr<ByteStream> l)
      : strand(asio::make_strand(ex)),
        header(std::make_shared<HeaderStream>(l)),
        ws(detail::StreamAdapter(strand, header)),
        lower(std::move(l)) {}
  detail::Strand strand;
  std::shared_ptr<HeaderStream> header;
  websocket::stream<detail::StreamAdapter> ws;
  std::shared_ptr<ByteStream> lower;
  std::atomic<bool> closed{false};

  void close() {
    if (!closed.exchange(true)) lower->close();
  }
};

Err wsError(WsState& st, const error_code& ec, bool reading) {
  if (ec == websocket::error::message_too_big) return Err::make(errMessageTooLarge);
  if (ec == websocket::error::closed) return Err::make(errEOF);
  const auto& errs = st.ws.next_layer().errors();
  if (ec == detail::lowerError()) {
    Err e = reading ? errs.read : errs.write;
    if (!e) e = reading ? errs.write : errs.read;
    if (e) return e;
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return Err::make(errUnexpectedEOF);
  if (st.closed) return Err::make(errClosed);
  return Err::make("websocket: " + ec.message());
}

// RFC 6455 framing of binary messages, one layer of a flat stack. Each sealed batch leaves as
// messages of at most kMessage bytes (one frame each, masked on the client side), and below a TLS
// session each of its records as a message of its own, framed and masked where it lands; incoming
// messages may be fragmented, control frames are answered (ping) or end the stream (close).
class WsLink final : public detail::Link {
 public:
  static constexpr std::size_t kMessage = 16 * 1024 + 256;  // a full TLS record and its overhead

  WsLink(bool client, std::size_t readLimit) : client_(client), limit_(readLimit) {}

  void setReadLimit(std::size_t bytes) { limit_ = bytes; }
  // Frames read past the upgrade's answer, decoded before anything the layer below hands up.
  detail::ByteBuf& carried() { return carried_; }

  Err seal(std::span<const Bytes> up, detail::ByteBuf& down, detail::Link*) override {
    std::size_t total = 0;
    for (const auto& b : up) total += b.size();
    std::size_t span = 0, off = 0;
    while (total > 0) {
      const std::size_t len = std::min(total, kMessage);
      std::uint8_t key[4] = {};
      if (client_ && !nextKey(key)) return Err::make("websocket: no random mask");
      header(down, 0x2, len, key);
      std::uint8_t* dst = down.prepare(len);
      std::size_t done = 0;
      while (done < len) {
        while (off == up[span].size()) {
          ++span;
          off = 0;
        }
        const std::size_t n = std::min(len - done, up[span].size() - off);
        copyMasked(dst + done, up[span].data() + off, n, key, done, client_);
        done += n;
        off += n;
      }
      down.commit(len);
      total -= len;
    }
    return Err();
  }

  bool framesPieces() const override { return true; }
  Err sealPiece(Bytes piece, detail::ByteBuf& down) override {
    const Bytes one[1] = {piece};
    return seal(one, down, nullptr);
  }

  Err open(std::span<const Bytes> in, detail::ByteBuf& up, std::vector<Bytes>* views, detail::ByteBuf& reply) override {
    if (!carried_.empty()) {
      // Its bytes go up as copies, and so does the rest of this call's.
      detail::ByteBuf first;
      first.setWipes(carried_.wipes());
      first.swap(carried_);
      views = nullptr;
      if (Err e = openAll(first.bytes(), up, nullptr, reply)) return e;
    }
    for (const Bytes& b : in) {
      if (Err e = openAll(b, up, views, reply)) return e;
    }
    return Err();
  }

  Err lowerFailed(Err e) const override { return is(e, errEOF) ? Err::make(errUnexpectedEOF) : e; }
  void carriesPlaintext(bool on) override {
    rx_.setWipes(on);
    carried_.setWipes(on);
  }

 private:
  Err openAll(Bytes b, detail::ByteBuf& up, std::vector<Bytes>* views, detail::ByteBuf& reply) {
    Bytes rest = b;
    while (!rest.empty()) {
      // A frame's head (or a whole control frame) gathered across reads is finished first; the
      // rest is read where it lies.
      Err e = rx_.empty() ? openFrom(rest, up, views, reply) : openHeld(rest, up, views, reply);
      if (e) return e;
    }
    return Err();
  }

  // The payload bytes of the data frame in progress at the front of `in`: up as views, or copied
  // (unmasked) into `up`.
  void payload(Bytes& in, detail::ByteBuf& up, std::vector<Bytes>* views) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
    if (views && !masked_) {
      views->push_back(in.first(n));
    } else {
      std::uint8_t* dst = up.prepare(n);
      if (masked_) {
        copyMasked(dst, in.data(), n, key_, pos_);
      } else {
        std::memcpy(dst, in.data(), n);
      }
      up.commit(n);
    }
    pos_ += n;
    left_ -= n;
    in = in.subspan(n);
  }

  // Decodes from `in` where it lies, as far as whole frame heads reach; the head of a frame (or a
  // control frame) cut off by the end of `in` is kept in `rx_`.
  Err openFrom(Bytes& in, detail::ByteBuf& up, std::vector<Bytes>* views, detail::ByteBuf& reply) {
    while (!in.empty()) {
      if (left_ > 0) {
        payload(in, up, views);
        continue;
      }
      std::size_t used = 0;
      Err e = frameHead(in, used, reply);
      if (e) return e;
      if (used == 0) {
        rx_.append(in);
        in = {};
        return Err();
      }
      in = in.subspan(used);
    }
    return Err();
  }

  // With a head gathered in `rx_`: adds bytes of `in` until the head is whole, then goes on as
  // openFrom does.
  Err openHeld(Bytes& in, detail::ByteBuf& up, std::vector<Bytes>* views, detail::ByteBuf& reply) {
    // A frame head is at most 14 bytes, a control frame at most 2 + 4 + 125.
    constexpr std::size_t kMaxHead = 131;
    const std::size_t had = rx_.size();
    const std::size_t add = std::min(in.size(), kMaxHead - std::min(had, kMaxHead));
    rx_.append(in.first(add));
    std::size_t used = 0;
    Err e = frameHead(rx_.bytes(), used, reply);
    if (e) return e;
    if (used == 0) {
      in = in.subspan(add);
      return Err();
    }
    // The head ended `used - had` bytes into `in`; what followed it there is read where it lies.
    rx_.clear();
    in = in.subspan(used - had);
    return openFrom(in, up, views, reply);
  }

  // Reads one frame head at the front of `b` (and a control frame whole): `used` is how many bytes
  // it took, 0 when `b` holds too little of it.
  Err frameHead(Bytes b, std::size_t& used, detail::ByteBuf& reply) {
    used = 0;
    if (b.size() < 2) return Err();
    const std::uint8_t* h = b.data();
    const bool fin = (h[0] & 0x80) != 0;
    const int op = h[0] & 0x0f;
    const bool masked = (h[1] & 0x80) != 0;
    std::uint64_t len = h[1] & 0x7f;
    const std::size_t hlen = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (b.size() < hlen) return Err();
    if ((h[0] & 0x70) != 0) return protocolError("bad reserved bits");
    if (masked == client_) {
      return protocolError(client_ ? "masked frame from the server" : "unmasked frame from the client");
    }
    std::size_t at = 2;
    if (len == 126) {
      len = (std::uint64_t{h[2]} << 8) | h[3];
      at = 4;
      if (len < 126) return protocolError("frame length not in its shortest form");
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      at = 10;
      if (len >> 63) return protocolError("frame length with its top bit set");
      if (len <= 0xffff) return protocolError("frame length not in its shortest form");
    }
    std::uint8_t key[4] = {};
    if (masked) std::memcpy(key, h + at, 4);
    if (op >= 0x8) {
      if (!fin || len > 125) return protocolError("bad control frame");
      if (op != 0x8 && op != 0x9 && op != 0xA) return protocolError("bad opcode");
      // A close body starts with its two-byte status code.
      if (op == 0x8 && len == 1) return protocolError("close frame with a one-byte body");
      if (b.size() < hlen + len) return Err();
      std::uint8_t body[125];
      copyMasked(body, h + hlen, static_cast<std::size_t>(len), key, 0, masked);
      used = hlen + static_cast<std::size_t>(len);
      if (op == 0x8) {
        // The peer's close: answered with its status, then the stream has ended.
        if (!control(reply, 0x8, Bytes(body, std::min<std::size_t>(static_cast<std::size_t>(len), 2)))) {
          return Err::make("websocket: no random mask");
        }
        return Err::make(errEOF);
      }
      if (op == 0x9 && !control(reply, 0xA, Bytes(body, static_cast<std::size_t>(len)))) {
        return Err::make("websocket: no random mask");
      }
      return Err();
    }
    if (op == 0x1) return protocolError("text message on a binary stream");
    if (op == 0x0 ? !inMessage_ : (op != 0x2 || inMessage_)) return protocolError("bad opcode");
    // Compared as what is left of the limit: a sum could wrap past it.
    if (message_ > limit_ || len > limit_ - message_) return Err::make(errMessageTooLarge);
    message_ += len;
    used = hlen;
    inMessage_ = !fin;
    if (fin) message_ = 0;
    left_ = len;
    masked_ = masked;
    std::memcpy(key_, key, 4);
    pos_ = 0;
    return Err();
  }

  void header(detail::ByteBuf& out, int op, std::size_t len, const std::uint8_t key[4]) const {
    std::uint8_t h[14];
    std::size_t n = 0;
    h[n++] = static_cast<std::uint8_t>(0x80 | op);
    const std::uint8_t m = client_ ? 0x80 : 0;
    if (len < 126) {
      h[n++] = static_cast<std::uint8_t>(m | len);
    } else if (len <= 0xffff) {
      h[n++] = m | 126;
      h[n++] = static_cast<std::uint8_t>(len >> 8);
      h[n++] = static_cast<std::uint8_t>(len);
    } else {
      h[n++] = m | 127;
      for (int i = 7; i >= 0; --i) h[n++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (8 * i));
    }
    if (client_) {
      std::memcpy(h + n, key, 4);
      n += 4;
    }
    out.append(h, n);
  }

  bool control(detail::ByteBuf& out, int op, Bytes payload) {
    std::uint8_t key[4] = {};
    if (client_ && !nextKey(key)) return false;
    header(out, op, payload.size(), key);
    std::uint8_t* dst = out.prepare(payload.size() + 1);
    copyMasked(dst, payload.data(), payload.size(), key, 0, client_);
    out.commit(payload.size());
    return true;
  }

  // Copies `n` bytes from `src` to `dst`, XORed with the key from `pos` bytes into the payload when
  // `on`: the copy and the mask in one pass.
  static void copyMasked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
                         std::uint64_t pos, bool on = true) {
    if (!on) {
      if (n) std::memcpy(dst, src, n);
      return;
    }
    // Sixteen bytes at a time: the compiler's vectors, SSE2 on every x86-64.
    using Block = std::uint8_t __attribute__((vector_size(16)));
    std::uint8_t k[16];
    for (int i = 0; i < 16; ++i) k[i] = key[(pos + static_cast<std::uint64_t>(i)) % 4];
    Block kb;
    std::memcpy(&kb, k, 16);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      Block v[4];
      std::memcpy(v, src + i, 64);
      for (auto& b : v) b ^= kb;
      std::memcpy(dst + i, v, 64);
    }
    for (; i + 16 <= n; i += 16) {
      Block v;
      std::memcpy(&v, src + i, 16);
      v ^= kb;
      std::memcpy(dst + i, &v, 16);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i % 16];
  }

  // Mask keys come from OpenSSL's generator, drawn a batch at a time.
  bool nextKey(std::uint8_t key[4]) {
    if (keyAt_ == keys_.size()) {
      if (RAND_bytes(keys_.data(), static_cast<int>(keys_.size())) != 1) return false;
      keyAt_ = 0;
    }
    std::memcpy(key, keys_.data() + keyAt_, 4);
    keyAt_ += 4;
    return true;
  }

  static Err protocolError(const char* what) {
    return Err::make(errWebSocketProtocol, std::string("websocket: ") + what);
  }

  const bool client_;
  std::size_t limit_;
  detail::ByteBuf rx_;         // bytes of a frame header or control frame not yet whole
  detail::ByteBuf carried_;
  std::uint64_t left_ = 0;     // payload bytes of the current data frame still to come
  std::uint64_t pos_ = 0;      // payload bytes of it seen so far (the mask's phase)
  std::uint64_t message_ = 0;  // bytes of the current message so far
  bool masked_ = false;
  bool inMessage_ = false;
  std::uint8_t key_[4] = {};
  std::array<std::uint8_t, 256> keys_{};
  std::size_t keyAt_ = keys_.size();
};

class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl(detail::FlatStream flat, WsLink* link, Response r)
      : flat_(std::move(flat)), core_(flat_.core()), link_(link), response_(std::move(r)) {}
  ~WebSocketImpl() override {
    if (!streamTaken_) flat_.close();
  }
  const Response& handshakeResponse() const override { return response_; }
  void setReadLimit(std::size_t bytes) override {
    std::lock_guard lock(core_->mu);
    link_->setReadLimit(bytes);
  }
  std::unique_ptr<ByteStream> byteStream(const Context& bound) override {
    streamTaken_ = true;
    auto s = std::make_unique<detail::FlatByteStream>(std::move(flat_));
    s->flatStream().bindTo(bound);
    return s;
  }
  void closeNow() override { core_->close(); }

 private:
  detail::FlatStream flat_;
  std::shared_ptr<detail::FlatCore> core_;
  WsLink* link_;  // owned by the stack
  Response response_;
  bool streamTaken_ = false;
};

// After a successful upgrade: the framing joins the stack of the stream below, with the bytes
// read past the HTTP header.
std::unique_ptr<WebSocket> established(WsState& st, bool client, std::size_t readLimit, Response r) {
  auto link = std::make_unique<WsLink>(client, readLimit);
  WsLink* raw = link.get();
  link->carried().swap(st.header->held());
  auto flat = detail::FlatStream::stack(st.lower, std::move(link));
  return std::make_unique<WebSocketImpl>(std::move(flat), raw, std::move(r));
}

void configure(websocket::stream<detail::StreamAdapter>& ws, std::size_t readLimit) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  ws.auto_fragment(false);
  ws.read_message_max(readLimit);
  ws.binary(true);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWebSocket(const Context& ctx, Transport& transport,
                                                                  std::string url, WebSocketOptions options) {
  auto u = parseUrl(url);
  if (!u) co_return u.error();
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme == "http") u->scheme = "ws";
  for (const auto& [name, value] : options.headers.fields()) {
    if (!validHeaderField(name, value)) co_return Err::make("websocket: invalid header field \"" + name + "\"");
  }
  auto conn = co_await transport.connect(ctx, *u, options.trace.get());
  if (!conn) co_return conn.error();
  if (options.trace && options.trace->gotConn) options.trace->gotConn(false, Duration::zero());
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<WsState>(ex, std::shared_ptr<ByteStream>(std::move(*conn)));
  configure(st->ws, options.readLimit);
  Headers extra = std::move(options.headers);
  st->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [name, value] : extra.fields()) req.set(name, value);
  }));
  ScopedHook hook(ctx, [st] { st->close(); });
  const std::string host = u->authority();
  const std::string target = u->target;
  auto op = [st, host, target]() -> asio::awaitable<std::tuple<error_code, websocket::response_type>> {
    websocket::response_type r;
    auto [e] = co_await st->ws.async_handshake(r, host, target, kTuple);
    co_return std::tuple<error_code, websocket::response_type>{e, std::move(r)};
  };
  auto [ec, res] = co_await detail::onStrand(st->strand, op);
  if (ctx.done()) {
    st->close();
    co_return ctx.err();
  }
  Response response;
  response.status = res.result_int();
  response.reason = std::string(res.reason());
  for (const auto& f : res) response.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (ec) {
    Err e;
    if (ec == websocket::error::upgrade_declined || (response.status != 0 && response.status != 101)) {
      e = Err::withDetail(std::make_shared<WebSocketHandshakeError>(response.status),
                          "websocket: bad handshake (status " + std::to_string(response.status) + ")");
    } else {
      e = wsError(*st, ec, true).wrap("websocket handshake");
    }
    st->close();
    co_return e;
  }
  co_return established(*st, true, options.readLimit, std::move(response));
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(const Context& ctx,
                                                                    std::unique_ptr<ByteStream> conn,
                                                                    std::size_t readLimit) {
  constexpr std::uint32_t kMaxRequestHeader = 16 * 1024;  // bytes of request line and fields
  if (ctx.done()) co_return ctx.err();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<WsState>(ex, std::shared_ptr<ByteStream>(std::move(conn)));
  configure(st->ws, readLimit);
  ScopedHook hook(ctx, [st] { st->close(); });
  auto op = [st]() -> asio::awaitable<std::tuple<error_code, websocket::request_type>> {
    beast::flat_buffer buf;
    beast::http::request_parser<beast::http::empty_body> p;
    p.header_limit(kMaxRequestHeader);
    auto [e, n] = co_await beast::http::async_read(st->ws.next_layer(), buf, p, kTuple);
    websocket::request_type r;
    if (e) co_return std::tuple<error_code, websocket::request_type>{e, std::move(r)};
    auto parsed = p.release();
    r.method(parsed.method());
    r.target(parsed.target());
    r.version(parsed.version());
    for (const auto& f : parsed) r.insert(f.name_string(), f.value());
    auto [a] = co_await st->ws.async_accept(r, kTuple);
    co_return std::tuple<error_code, websocket::request_type>{a, std::move(r)};
  };
  auto [ec, req] = co_await detail::onStrand(st->strand, op);
  if (ctx.done()) {
    st->close();
    co_return ctx.err();
  }
  if (ec) {
    Err e = wsError(*st, ec, true).wrap("websocket accept");
    st->close();
    co_return e;
  }
  // The server keeps the client's request here: its target and headers.
  Response seen;
  seen.reason = std::string(req.target());
  for (const auto& f : req) seen.headers.add(std::string(f.name_string()), std::string(f.value()));
  co_return established(*st, false, readLimit, std::move(seen));
}

}  // namespace kv::net
