#pragma once
// The testbed gateway's QUIC endpoint: it answers the client's qualification connection
// ("veltrand-probe/1") by checking the hello's token and echoing every datagram. Its own QUIC
// wrapper, kept apart from the client's so that a fault on one side is never masked by sharing.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/base/result.h"
#include "testbed/pki.h"

namespace kv::testbed {

struct quicEndpointSwitches {
  std::atomic<bool> wrongToken{false};    // expects another token than the one offered
  std::atomic<bool> echoMismatch{false};  // alters the last byte of every probe's echo
};

class quicEndpoint {
 public:
  struct Impl;
  // Listens on `bind` (port 0: any) with the gateway's certificate; the hello must carry `token`.
  static Result<std::unique_ptr<quicEndpoint>> start(boost::asio::any_io_executor ex,
                                                     boost::asio::ip::udp::endpoint bind, const CertKey& identity,
                                                     const std::array<std::uint8_t, 32>& token);
  explicit quicEndpoint(std::shared_ptr<Impl> impl);
  ~quicEndpoint();

  boost::asio::ip::udp::endpoint local() const;
  quicEndpointSwitches& switches();
  // Hellos accepted so far.
  int hellos() const;
  // The epoch the last accepted hello carried; -1 for none.
  std::int64_t lastHelloEpoch() const;
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::testbed
