#pragma once
// A TLS connection the testbed serves: its TCP socket and the testbed's own TLS session over it.
// The HTTP server reads requests from it; a request that upgrades hands the whole connection over
// (socket, session and the bytes already decrypted past the request), so that the protocol taking
// it over drives the session in its own pass, with nothing in between.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "testbed/tls.h"

namespace kv::testbed {

class tlsConnection : public std::enable_shared_from_this<tlsConnection> {
 public:
  tlsConnection(boost::asio::ip::tcp::socket socket, std::unique_ptr<tlsSession> session);

  // The server handshake; the error says why it failed.
  boost::asio::awaitable<Err> handshake();
  // At least one byte of plaintext: errEOF at the peer's close.
  boost::asio::awaitable<Result<std::size_t>> readSome(MutableBytes buf);
  // Every byte, in order, as records of the session.
  boost::asio::awaitable<Err> write(std::span<const Bytes> buffers);
  // Closes the socket on its own executor, from any thread, once. Only on a shared connection.
  void close();

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  tlsSession& session() { return *pump_.session; }
  // Plaintext decrypted already and not yet read; whoever takes the connection over reads it first.
  byteBuf& decrypted() { return pump_.plain; }

 private:
  // Writes `out` whole to the socket and empties it.
  boost::asio::awaitable<Err> send(byteBuf& out, const char* what);

  boost::asio::ip::tcp::socket socket_;
  tlsPump pump_;
  std::atomic<bool> closed_{false};
};

// The byte stream an upgraded TLS request is handed: the bytes of the request and what followed
// it, then the connection's. The connection itself stays reachable for a taker that drives it.
class tlsUpgraded final : public ByteStream {
 public:
  tlsUpgraded(std::shared_ptr<tlsConnection> conn, std::string request, std::string rest);
  ~tlsUpgraded() override;

  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override;
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override;
  using ByteStream::write;
  void close() override { conn_->close(); }

  // For the taker that drives the connection itself: the connection, and the plaintext that came
  // after the request (its own protocol's first bytes, if the client sent any yet; what the
  // connection decrypted beyond them follows in its decrypted()). This stream then no longer
  // closes the connection when it goes.
  struct taken {
    std::shared_ptr<tlsConnection> connection;
    std::string rest;
  };
  taken take();

 private:
  std::shared_ptr<tlsConnection> conn_;
  std::string replay_;
  std::size_t requestBytes_ = 0;
  std::size_t offset_ = 0;
  bool taken_ = false;
};

}  // namespace kv::testbed
