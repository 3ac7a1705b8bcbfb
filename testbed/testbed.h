#pragma once
// The reference service in one object: the control origin's and the control proxies' time
// proofs, the DoH sources, the nodes' gateway endpoints, the admin API, the PKI made at start,
// fault switches and the request log. kestrova-testbed runs one; tests may run one in process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "testbed/doh.h"
#include "testbed/faults.h"
#include "testbed/gateway/tunnel.h"
#include "testbed/pki.h"
#include "testbed/request_log.h"
#include "testbed/service_config.h"

namespace kv::testbed {

class GatewayEndpoint;

struct Options {
  ServiceConfig config;
  // true: every endpoint on `loopbackAddress` with a free port; false: the config's own
  // addresses and ports (inside the service namespace).
  bool loopback = true;
  std::string loopbackAddress = "127.0.0.1";
  std::string origin;                 // the origin time proofs sign; "" = config.controlOrigin
  std::string admin = "127.0.0.1:0";  // "address:port", "unix:<path>", or "" for none
  std::filesystem::path pkiDir;       // "" = a temporary folder, removed at stop
  Duration certValidity = std::chrono::hours(24 * 90);
  Clock* clock = nullptr;             // default: the system clock
  // The default node's tunnel server: lanes offered, inner protocol, renewal window, and a TUN
  // device to forward into instead of reflecting. Node, identity, leases and clock are the
  // testbed's own; other nodes' gateways reflect.
  TunnelOptions gatewayTunnel;
};

struct Endpoint {
  // "control", "proxy-1".."proxy-3", "doh-1".."doh-4", "gateway-<node id>", "admin"
  std::string target;
  std::string address;
  std::uint16_t port = 0;
  std::string url;  // "https://address:port", or "http://..." / "unix:<path>" for the admin API
};

class Testbed {
 public:
  static Result<std::unique_ptr<Testbed>> start(boost::asio::any_io_executor ex, Options options);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Ends every connection and waits for them (bounded); the PKI folder goes if it was temporary.
  void stop();

  const std::vector<Endpoint>& endpoints() const;
  // The first endpoint of that target, or nullptr.
  const Endpoint* endpoint(std::string_view target) const;
  const std::filesystem::path& pkiDir() const;
  const Pki& pki() const;
  const ServiceConfig& config() const;
  const std::string& origin() const;
  // The gateway endpoint the testbed runs for a node; nullptr for none.
  std::shared_ptr<const GatewayEndpoint> gateway(std::string_view nodeId) const;
  // Its tunnel server, for the fault switches and grants of a test; nullptr for none.
  std::shared_ptr<GatewayTunnel> gatewayTunnel(std::string_view nodeId) const;

  FaultTable& faults();
  RequestLog& log();
  Zone& zone();

  // Issues a new leaf for every endpoint of `target` with that validity (for certificate-date
  // tests); later handshakes use it.
  Err reissue(std::string_view target, WallTime notBefore, WallTime notAfter);

  // {"service", "origin", "pki", "admin", "endpoints": [{"target", "address", "port", "url"}]}
  OrderedJson statusJson() const;

 private:
  struct Impl;
  explicit Testbed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::testbed
