// The one translation unit that instantiates Beast's WebSocket stream (over our byte-stream
// adapter, so the TLS below it is compiled once in tls.cpp).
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
#include <tuple>
#include <vector>

#include "host/net/detail.h"
#include "host/net/errors.h"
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

struct WsState {
  WsState(const asio::any_io_executor& ex, std::shared_ptr<ByteStream> l)
      : strand(asio::make_strand(ex)), ws(detail::StreamAdapter(strand, l)), lower(std::move(l)) {}
  detail::Strand strand;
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

class WsByteStream final : public ByteStream {
 public:
  // The bound context's hook does not own the state: a context can end on any thread, and a state
  // it kept alive past the stream could outlive the executor its socket belongs to.
  WsByteStream(std::shared_ptr<WsState> st, const Context& bound)
      : st_(std::move(st)), bound_(bound), hook_(bound.onEnd([w = std::weak_ptr<WsState>(st_)] {
          if (auto s = w.lock()) s->close();
        })) {}
  ~WsByteStream() override {
    bound_.removeOnEnd(hook_);
    st_->close();
  }

  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    if (ctx.done()) co_return ctx.err();
    if (bound_.done()) co_return bound_.err();
    auto st = st_;
    if (st->closed) co_return Err::make(errClosed);
    if (buf.empty()) co_return std::size_t{0};
    ScopedHook hook(ctx, [st] { st->close(); });
    for (;;) {
      auto op = [st, buf]() -> asio::awaitable<std::tuple<error_code, std::size_t, bool>> {
        auto [e, got] = co_await st->ws.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
        co_return std::tuple<error_code, std::size_t, bool>{e, got, st->ws.got_text()};
      };
      auto [ec, n, text] = co_await detail::onStrand(st->strand, op);
      if (ctx.done()) co_return ctx.err();
      if (bound_.done()) co_return bound_.err();
      if (ec) co_return wsError(*st, ec, true);
      if (text) {
        st->close();
        co_return Err::make("websocket: text message on a binary stream");
      }
      if (n > 0) co_return n;
      // An empty message carries nothing; wait for the next one.
    }
  }

  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    if (ctx.done()) co_return ctx.err();
    if (bound_.done()) co_return bound_.err();
    auto st = st_;
    if (st->closed) co_return Err::make(errClosed);
    auto bufs = detail::asioBuffers(buffers);
    ScopedHook hook(ctx, [st] { st->close(); });
    auto op = [st, bufs = std::move(bufs)]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      st->ws.binary(true);
      co_return co_await st->ws.async_write(bufs, kTuple);
    };
    auto [ec, n] = co_await detail::onStrand(st->strand, op);
    if (ctx.done()) co_return ctx.err();
    if (bound_.done()) co_return bound_.err();
    if (ec) co_return wsError(*st, ec, false);
    co_return Err();
  }

  void close() override { st_->close(); }

 private:
  std::shared_ptr<WsState> st_;
  Context bound_;
  Context::HookId hook_;
};

class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl(std::shared_ptr<WsState> st, Response r) : st_(std::move(st)), response_(std::move(r)) {}
  ~WebSocketImpl() override {
    if (!streamTaken_) st_->close();
  }
  const Response& handshakeResponse() const override { return response_; }
  void setReadLimit(std::size_t bytes) override {
    auto st = st_;
    asio::post(st->strand, [st, bytes] { st->ws.read_message_max(bytes); });
  }
  std::unique_ptr<ByteStream> byteStream(const Context& bound) override {
    streamTaken_ = true;
    return std::make_unique<WsByteStream>(st_, bound);
  }
  void closeNow() override { st_->close(); }

 private:
  std::shared_ptr<WsState> st_;
  Response response_;
  bool streamTaken_ = false;
};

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
  co_return std::unique_ptr<WebSocket>(std::make_unique<WebSocketImpl>(std::move(st), std::move(response)));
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
  co_return std::unique_ptr<WebSocket>(std::make_unique<WebSocketImpl>(std::move(st), std::move(seen)));
}

}  // namespace kv::net
