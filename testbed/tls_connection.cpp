#include "testbed/tls_connection.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kv::testbed {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSocketChunk = 64 * 1024;

Err socketErr(const boost::system::error_code& ec, const char* what) {
  if (ec == asio::error::eof) return Err::make(errEOF);
  return Err::fromCode(ec, what);
}
}  // namespace

tlsConnection::tlsConnection(asio::ip::tcp::socket socket, std::unique_ptr<tlsSession> session)
    : socket_(std::move(socket)), pump_(std::move(session)) {
  pump_.in.resize(kSocketChunk);
}

asio::awaitable<Err> tlsConnection::send(byteBuf& out, const char* what) {
  if (out.empty()) co_return Err();
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out.data(), out.size()), kTuple);
  out.clear();
  if (ec) co_return socketErr(ec, what);
  co_return Err();
}

asio::awaitable<Err> tlsConnection::handshake() {
  while (!pump_.session->established()) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(pump_.in), kTuple);
    if (ec) co_return socketErr(ec, "tls handshake");
    Err e = pump_.take(n);
    // The alert a failed handshake leaves goes out before the close.
    Err sent = co_await send(pump_.readOut, "tls handshake");
    if (e) co_return e;
    if (sent) co_return sent;
  }
  co_return Err();
}

asio::awaitable<Result<std::size_t>> tlsConnection::readSome(MutableBytes buf) {
  while (pump_.plain.empty()) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(pump_.in), kTuple);
    if (ec) co_return socketErr(ec, "read");
    Err e = pump_.take(n);
    if (e && pump_.plain.empty()) co_return e;
  }
  co_return pump_.give(buf);
}

asio::awaitable<Err> tlsConnection::write(std::span<const Bytes> buffers) {
  if (Err e = pump_.seal(buffers)) co_return e;
  co_return co_await send(pump_.writeOut, "write");
}

void tlsConnection::close() {
  if (closed_.exchange(true)) return;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

// ---- tlsUpgraded ----

tlsUpgraded::tlsUpgraded(std::shared_ptr<tlsConnection> conn, std::string request, std::string rest)
    : conn_(std::move(conn)), replay_(std::move(request)), requestBytes_(replay_.size()) {
  replay_ += rest;
}

tlsUpgraded::~tlsUpgraded() {
  if (!taken_) conn_->close();
}

tlsUpgraded::taken tlsUpgraded::take() {
  taken_ = true;
  std::string rest = replay_.substr(std::min(std::max(offset_, requestBytes_), replay_.size()));
  replay_.clear();
  requestBytes_ = offset_ = 0;
  return {conn_, std::move(rest)};
}

asio::awaitable<Result<std::size_t>> tlsUpgraded::readSome(const Context& ctx, MutableBytes buf) {
  if (ctx.done()) co_return ctx.err();
  if (offset_ < replay_.size()) {
    const std::size_t n = std::min(buf.size(), replay_.size() - offset_);
    std::memcpy(buf.data(), replay_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  ScopedHook hook(ctx, [c = conn_.get()] { c->close(); });
  auto n = co_await conn_->readSome(buf);
  if (ctx.done()) co_return ctx.err();
  co_return n;
}

asio::awaitable<Err> tlsUpgraded::write(const Context& ctx, std::span<const Bytes> buffers) {
  if (ctx.done()) co_return ctx.err();
  ScopedHook hook(ctx, [c = conn_.get()] { c->close(); });
  Err e = co_await conn_->write(buffers);
  if (ctx.done()) co_return ctx.err();
  co_return e;
}

}  // namespace kv::testbed
