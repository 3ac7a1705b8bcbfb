#pragma once
// The client's QUIC connection on a UDP socket it is handed (the network session's socket pinned
// to the physical interface): TLS 1.3 handshake with one ALPN name, unreliable datagrams, and the
// application close. The QUIC library and its TLS stack stay inside quic_client.cpp.
//
// Every call except close() must be made from a task on the executor the connection was dialled
// on; close() may come from anywhere (a context's end hook) and acts once.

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
#include "host/net/tls.h"

namespace kv::tunnel {

extern const ErrTag errQUICClosed;  // "QUIC connection closed"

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

  // Closes with an application error code and reason, then the socket; only the first call acts.
  void close(std::uint64_t code, std::string_view reason);
  std::string alpn() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::tunnel
