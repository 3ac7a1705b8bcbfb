#pragma once
// The client's QUIC connection on a UDP socket it is handed (the network session's socket pinned
// to the physical interface): TLS 1.3 handshake with one ALPN name, unreliable datagrams,
// bidirectional streams with the peer's credit, and the application close. The QUIC library and its TLS stack stay inside quic_client.cpp.
//
// Every call except close() must be made from a task on the executor the connection was dialled
// on; close() may come from anywhere (a context's end hook) and acts once. A stream's bytes are
// read and written through its handoff, by one reader and one writer on any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/net/tls.h"

namespace kv {
class streamHandoff;
}

namespace kv::tunnel {

extern const ErrTag errQUICClosed;       // "QUIC connection closed"
extern const ErrTag errQUICStreamReset;  // "QUIC stream reset": the gateway abandoned a stream

struct quicDialSettings {
  net::TlsConfig tls;  // its ALPN list holds exactly the one name offered
  std::string host;    // the name the certificate is checked against when tls.serverName is empty
  Duration handshakeTimeout = std::chrono::seconds(4);
  Duration idleTimeout = std::chrono::seconds(30);
  Duration keepAlive = std::chrono::seconds(2);
  Clock* clock = nullptr;  // null: the system clock
};

class quicClientConnection {
 public:
  struct Impl;
  explicit quicClientConnection(std::shared_ptr<Impl> impl);
  ~quicClientConnection();
  quicClientConnection(const quicClientConnection&) = delete;
  quicClientConnection& operator=(const quicClientConnection&) = delete;

  // Handshakes over `socket` (open, not connected) with `remote`, bounded by the context and the
  // handshake timeout. On failure the socket is closed.
  static boost::asio::awaitable<Result<std::unique_ptr<quicClientConnection>>> dial(
      const Context& ctx, boost::asio::ip::udp::socket socket, boost::asio::ip::udp::endpoint remote,
      quicDialSettings settings);

  // Queues one datagram and sends what the congestion window allows.
  Err sendDatagram(std::span<const std::uint8_t> data);
  // The next received datagram; ctx.err() when the context ends first.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receiveDatagram(const Context& ctx);

  // Opens the next bidirectional stream, waiting within the context for the gateway's credit.
  boost::asio::awaitable<Result<std::int64_t>> openStream(const Context& ctx);
  // The bytes of an open stream; null for an unknown one. Reads give at least one byte: errEOF once
  // the gateway has finished its side, an errQUICStreamReset error once it reset the stream, the
  // connection's error once it ended; the consumed bytes' flow credit goes back to the gateway.
  // Writes return once every byte is queued, a bounded amount ahead of what the transport has
  // taken within the gateway's credit and the congestion window; they fail once the stream can no
  // longer send.
  std::shared_ptr<streamHandoff> streamBytes(std::int64_t stream) const;
  // Finishes the sending direction (FIN once the data before it is sent).
  Err shutdownStreamWrite(std::int64_t stream);
  // Abandons both directions with an application error code; from any task.
  void cancelStream(std::int64_t stream, std::uint64_t code);

  // Closes with an application error code and reason, then the socket; only the first call acts.
  void close(std::uint64_t code, std::string_view reason);
  std::string alpn() const;
  boost::asio::ip::udp::endpoint localAddress() const;
  boost::asio::ip::udp::endpoint remoteAddress() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A byte stream over one stream of the connection, for the inner TLS that runs over it. Closing
// it ends the whole connection: a lane over a stream has no life of its own.
class quicStreamConn final : public ByteStream {
 public:
  // Made on the connection's executor; read and written from any one thread.
  quicStreamConn(std::shared_ptr<quicClientConnection> conn, std::int64_t stream);
  ~quicStreamConn() override = default;

  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override;
  // Woken once the rest of the inner TLS record is in, not for each burst of it.
  boost::asio::awaitable<Result<std::size_t>> readAwaiting(const Context& ctx, MutableBytes buf,
                                                           std::size_t awaited) override;
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override;
  using ByteStream::write;
  void close() override { (void)Close(); }
  // Cancels the stream's reading and writing (application error 0), then closes the connection
  // with code 0 and "channel ended"; the result of that close.
  Err Close();

  boost::asio::ip::udp::endpoint localAddress() const { return conn_->localAddress(); }
  boost::asio::ip::udp::endpoint remoteAddress() const { return conn_->remoteAddress(); }
  std::int64_t streamId() const { return stream_; }

 private:
  std::shared_ptr<quicClientConnection> conn_;
  std::int64_t stream_;
  std::shared_ptr<streamHandoff> bytes_;
};

}  // namespace kv::tunnel
