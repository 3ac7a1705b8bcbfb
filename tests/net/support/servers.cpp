#include "servers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <tuple>

#include "host/base/sync.h"
#include "host/net/stream_adapter.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace kv::net::test {

Loop::Loop(int threads) {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Loop::~Loop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

TlsServerConfig serverTls(const std::string& certPem, const std::string& keyPem) {
  TlsServerConfig c;
  c.certificate = certPem;
  c.privateKey = keyPem;
  return c;
}

RawServer::RawServer(Loop& loop, ConnHandler handler, std::optional<TlsServerConfig> tls)
    : loop_(loop), handler_(std::move(handler)), tls_(std::move(tls)), life_(withCancel(Context())) {
  auto l = TcpListener::listen(loop.executor(), "127.0.0.1", 0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  port_ = listener_->port();
  tasks_.add();
  spawn(loop.executor(), acceptLoop());
}

RawServer::~RawServer() {
  life_.cancel();
  listener_->close();
  tasks_.wait();
}

std::string RawServer::lastTlsError() const {
  std::lock_guard l(mu_);
  return tlsError_;
}

asio::awaitable<void> RawServer::acceptLoop() {
  const Context ctx = life_.ctx;
  for (;;) {
    auto conn = co_await listener_->accept(ctx);
    if (!conn) break;
    ++accepted_;
    tasks_.add();
    spawn(loop_.executor(), [](RawServer* self, Context c, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
      std::unique_ptr<ByteStream> stream = std::move(s);
      if (self->tls_) {
        auto t = co_await tlsServer(c, std::move(stream), *self->tls_);
        if (!t) {
          std::lock_guard l(self->mu_);
          self->tlsError_ = t.error().message();
        } else {
          stream = std::move(*t);
        }
      }
      if (stream) {
        ConnHandler h = self->handler_;
        co_await h(c, std::move(stream));
      }
      self->tasks_.done();
    }(this, ctx, std::move(*conn)));
  }
  tasks_.done();
}

asio::awaitable<void> serveHttp(const Context& ctx, std::shared_ptr<ByteStream> conn, HttpHandler handler) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  detail::StreamAdapter ad(ex, conn);
  ScopedHook hook(ctx, [conn] { conn->close(); });
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(ad, buf, p, kTuple);
    if (ec) break;
    ServerRequest req;
    req.method = std::string(p.get().method_string());
    req.target = std::string(p.get().target());
    for (const auto& f : p.get()) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = p.get().body();
    ServerResponse r = handler(req);
    if (!r.raw.empty()) {
      if (Err werr = co_await conn->write(ctx, Bytes(reinterpret_cast<const std::uint8_t*>(r.raw.data()), r.raw.size()))) break;
      if (r.close) break;
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    for (const auto& [name, value] : r.headers.fields()) res.insert(name, value);
    res.body() = r.body;
    res.prepare_payload();
    res.keep_alive(!r.close && p.get().keep_alive());
    auto [wec, wn] = co_await http::async_write(ad, res, kTuple);
    if (wec || r.close || !p.get().keep_alive()) break;
  }
  conn->close();
}

HttpServer::HttpServer(Loop& loop, HttpHandler handler, std::optional<TlsServerConfig> tls) {
  raw_ = std::make_unique<RawServer>(
      loop,
      [handler](const Context& ctx, std::unique_ptr<ByteStream> conn) -> asio::awaitable<void> {
        co_await serveHttp(ctx, std::shared_ptr<ByteStream>(std::move(conn)), handler);
      },
      std::move(tls));
}

asio::awaitable<void> pipe(const Context& ctx, std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b) {
  auto one = [](Context c, std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to,
                std::shared_ptr<Event> finished) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto n = co_await from->readSome(c, buf);
      if (!n) break;
      if (Err werr = co_await to->write(c, Bytes(buf.data(), *n))) break;
    }
    from->close();
    to->close();
    finished->set();
  };
  auto back = std::make_shared<Event>();
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, one(ctx, b, a, back));
  auto forth = std::make_shared<Event>();
  co_await one(ctx, a, b, forth);
  (void)co_await back->wait(Context());
}

ConnectProxy::ConnectProxy(Loop& loop, Decision decide, std::optional<TlsServerConfig> tls)
    : decide_(std::move(decide)) {
  raw_ = std::make_unique<RawServer>(
      loop,
      [this](const Context& ctx, std::unique_ptr<ByteStream> c) -> asio::awaitable<void> {
        constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
        std::shared_ptr<ByteStream> conn(std::move(c));
        auto ex = co_await asio::this_coro::executor;
        detail::StreamAdapter ad(ex, conn);
        boost::beast::flat_buffer buf;
        http::request_parser<http::empty_body> p;
        auto [ec, n] = co_await http::async_read_header(ad, buf, p, kTuple);
        if (ec) co_return;
        ServerRequest req;
        req.method = std::string(p.get().method_string());
        req.target = std::string(p.get().target());
        for (const auto& f : p.get()) req.headers.add(std::string(f.name_string()), std::string(f.value()));
        {
          std::lock_guard l(mu_);
          requests_.push_back(req);
        }
        const int status = req.method == "CONNECT" ? decide_(req) : 405;
        std::string answer = "HTTP/1.1 " + std::to_string(status) +
                             (status == 200 ? " Connection established" : " Refused") + "\r\nX-Proxy: test\r\n" +
                             (status == 407 ? "Proxy-Authenticate: Basic\r\n" : "") + "Content-Length: 0\r\n\r\n";
        if (Err werr = co_await conn->write(ctx, Bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())))
          co_return;
        if (status != 200) {
          conn->close();
          co_return;
        }
        auto colon = req.target.rfind(':');
        auto port = static_cast<std::uint16_t>(std::stoi(req.target.substr(colon + 1)));
        auto up = co_await dialTcp(ctx, "127.0.0.1", port);
        if (!up) {
          conn->close();
          co_return;
        }
        co_await pipe(ctx, conn, std::shared_ptr<ByteStream>(std::move(*up)));
      },
      std::move(tls));
}

std::vector<ServerRequest> ConnectProxy::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

}  // namespace kv::net::test
