#pragma once
// The testbed gateway's QUIC endpoint: it answers the client's qualification connection
// ("veltrand-probe/1") by checking the hello's token and echoing every datagram, and serves stream
// pools ("veltrand-data-pool/1"): an empty stream 0, then four data streams that each become an
// authenticated lane handed to the tunnel server through quicPoolHooks. Its own QUIC
// wrapper, kept apart from the client's so that a fault on one side is never masked by sharing.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/base/result.h"
#include "testbed/gateway/multipath.h"
#include "testbed/tls.h"
#include "testbed/pki.h"

namespace kv::testbed {

// A fault in a pool's welcomes or lane-ready answers, on data stream 2 unless it says otherwise.
enum class poolWelcomeFault {
  none,
  wrongStream,       // the welcome says "quic_stream" 1
  primarySession,    // the lane session is the multipath session's own id
  repeatedSession,   // the lane session repeats stream 1's
  poolSessionCase,   // stream 0's "quic_pool_session" is its session in upper case
  readyKind2,        // the lane-ready answer is a control request (kind 2) with the right text
  readyText,         // the lane-ready answer is a control reply with other text
};

struct quicEndpointSwitches {
  std::atomic<bool> wrongToken{false};    // expects another token than the one offered
  std::atomic<bool> echoMismatch{false};  // alters the last byte of every probe's echo
  std::atomic<bool> poolRefused{false};   // refuses the request on a pool's first data stream
  std::atomic<bool> streamReset{false};   // resets data stream 2 both ways once its pool is served
  std::atomic<int> dropReceived{0};       // the next N datagrams that reach it are lost on the way
  std::atomic<poolWelcomeFault> poolWelcome{poolWelcomeFault::none};
};

// How the endpoint hands a stream pool ("veltrand-data-pool/1") to the tunnel server.
struct quicPoolHooks {
  // The inner TLS server of every data stream, as for the tunnel server's lanes.
  std::shared_ptr<tlsContext> inner;
  // Stream 0's lane request (its "primary_session" and "token" texts and its generation): the
  // "max_lanes" for the welcomes, or none to refuse the pool (its connection is closed).
  std::function<std::optional<int>(std::string_view primarySession, std::string_view token, std::uint64_t generation)>
      admit;
  // The four lanes in stream order once every lane-ready exchange is answered; runs until the pool
  // or the session ends.
  std::function<boost::asio::awaitable<void>(std::string_view primarySession, std::uint64_t generation,
                                             std::vector<mpLane> lanes)>
      serve;
};

class quicEndpoint {
 public:
  struct Impl;
  // Listens on `bind` (port 0: any) with the gateway's certificate; the hello must carry `token`.
  // Runs on a strand of `ex`; the pool's lanes are served on `laneExecutors` in turn (none: on
  // that strand).
  static Result<std::unique_ptr<quicEndpoint>> start(boost::asio::any_io_executor ex,
                                                     boost::asio::ip::udp::endpoint bind, const CertKey& identity,
                                                     const std::array<std::uint8_t, 32>& token,
                                                     std::vector<boost::asio::any_io_executor> laneExecutors = {});
  explicit quicEndpoint(std::shared_ptr<Impl> impl);
  ~quicEndpoint();

  boost::asio::ip::udp::endpoint local() const;
  // Without hooks a pool connection is refused.
  void setPool(quicPoolHooks hooks);
  quicEndpointSwitches& switches();
  // Hellos accepted so far.
  int hellos() const;
  // The epoch the last accepted hello carried; -1 for none.
  std::int64_t lastHelloEpoch() const;
  // Connections the endpoint holds now (handshaking, qualifying or pooled).
  int connections() const;
  // Flushes of a connection made outside the endpoint's strand so far: each one may race the
  // receive loop or a timer inside the library's unguarded state. None is ever expected.
  int offStrandFlushes() const;
  // Every lane request read on a pool's data streams so far, as its JSON text, in arrival order.
  std::vector<std::string> poolRequests() const;
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::testbed
