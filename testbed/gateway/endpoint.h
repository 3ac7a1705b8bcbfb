#pragma once
// One node's gateway endpoint: its HTTPS listeners (one per address, all on one port), its
// certificates and what it knows of the node. Requests pass the testbed's request log and fault
// switches first (the handler it is started with) and then reach `reply`; "/ready" answers node
// probes here, the tunnel's own paths live in files of their own beside this one. Targets in the
// log and in fault switches are "gateway-" followed by the node id.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "testbed/gateway/identity.h"
#include "testbed/gateway/leases.h"
#include "testbed/http.h"
#include "testbed/http_server.h"

namespace kv::testbed {

inline constexpr std::string_view kGatewayTargetPrefix = "gateway-";
inline constexpr std::string_view kTunnelPath = "/v1/tunnel";

struct GatewayOptions {
  std::string nodeId;
  std::string name;                    // the host name in the URL, the certificates and the inner TLS
  std::vector<std::string> addresses;  // IP literals to listen on; at least one
  std::uint16_t port = 0;              // 0: a free port, then the same one on every further address
  GatewayIdentity identity;
  const LeaseLookup* leases = nullptr;  // the control server's grants; outlives the endpoint
  // A QUIC endpoint (UDP, a free port) on the first address as well, with the inner certificate.
  bool quic = false;
  // Where the listeners' connections run (ListenSpec::connectionExecutors); empty: `ex`.
  std::vector<boost::asio::any_io_executor> connectionExecutors;
};

class quicEndpoint;

class GatewayEndpoint {
 public:
  static Result<std::shared_ptr<GatewayEndpoint>> start(boost::asio::any_io_executor ex, Clock& clock,
                                                        GatewayOptions options, Handler handler, RejectFn onReject);
  ~GatewayEndpoint();
  GatewayEndpoint(const GatewayEndpoint&) = delete;
  GatewayEndpoint& operator=(const GatewayEndpoint&) = delete;

  static std::string targetFor(std::string_view nodeId);

  const std::string& nodeId() const { return opts_.nodeId; }
  const std::string& target() const { return target_; }
  const std::string& name() const { return opts_.name; }
  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& addresses() const { return opts_.addresses; }
  // "wss://" + name (+ ":" + port unless 443) + "/v1/tunnel": the node's gateway URL.
  std::string url() const;
  GatewayIdentity identity() const;
  const LeaseLookup& leases() const { return *opts_.leases; }
  // The QUIC endpoint and the token its hellos must carry; none without the option.
  std::shared_ptr<quicEndpoint> quic() const { return quic_; }
  const std::array<std::uint8_t, 32>& quicToken() const { return quicToken_; }

  // Later handshakes use these certificates (after a change of the node's connection mode).
  Err setIdentity(GatewayIdentity identity);
  // What reaches this gateway once the request log and the fault switches have seen it.
  HttpResponse reply(const HttpRequest& req) const;
  // Closes the listeners and every connection; bounded by `deadline` per listener.
  void stop(std::chrono::steady_clock::duration deadline);

 private:
  explicit GatewayEndpoint(GatewayOptions options);

  GatewayOptions opts_;
  std::string target_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<HttpServer>> servers_;
  std::shared_ptr<quicEndpoint> quic_;
  std::array<std::uint8_t, 32> quicToken_{};
  mutable std::mutex mu_;  // guards opts_.identity
};

}  // namespace kv::testbed
