#pragma once
// The reference service in one object: the control server (time proofs, login and enrollment,
// the node catalog, connection leases, support tickets, the client release), the control proxies,
// the DoH sources, the nodes' gateway endpoints, the admin API, the PKI made at start, fault
// switches and the request log. kestrova-testbed runs one; tests may run one in process.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "testbed/control/control_leases.h"
#include "testbed/doh.h"
#include "testbed/faults.h"
#include "testbed/gateway/tunnel.h"
#include "testbed/control/nodes.h"
#include "testbed/pki.h"
#include "testbed/request_log.h"
#include "testbed/service_config.h"
#include "testbed/control/support.h"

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
  Duration leaseLifetime = kDefaultLeaseLifetime;
  std::vector<Node> nodes = defaultNodes();  // the catalog at start, in order
  Clock* clock = nullptr;             // default: the system clock
  // The default node's tunnel server: lanes offered, inner protocol, renewal window, and a TUN
  // device to forward into instead of reflecting. Node, identity, leases and clock are the
  // testbed's own; other nodes' gateways reflect.
  TunnelOptions gatewayTunnel;
  // Where the gateways' connections run, each on the one that serves the fewest (the caller's,
  // like the executor the testbed is started with, and outliving it); empty: that executor. One
  // io_context of one thread each lets a tunnel's lanes use a core each without their tasks
  // hopping between threads.
  std::vector<boost::asio::any_io_executor> gatewayExecutors;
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

  // Every endpoint listening now: control, proxies, DoH sources, gateways (by node id), admin.
  std::vector<Endpoint> endpoints() const;
  // The first endpoint of that target.
  std::optional<Endpoint> endpoint(std::string_view target) const;
  const std::filesystem::path& pkiDir() const;
  const Pki& pki() const;
  const ServiceConfig& config() const;
  const std::string& origin() const;
  // The gateway endpoint the testbed runs for a node; nullptr for none (a remote gateway, an
  // offline or unknown node).
  std::shared_ptr<const GatewayEndpoint> gateway(std::string_view nodeId) const;
  // Its tunnel server, for the fault switches and grants of a test; nullptr for none.
  std::shared_ptr<GatewayTunnel> gatewayTunnel(std::string_view nodeId) const;

  FaultTable& faults();
  RequestLog& log();
  Zone& zone();
  LeaseService& leases();
  SupportStore& support();

  // The catalog, and changes to it from the admin API's JSON (see parseNode): a new node gets its
  // gateway, a change of connection mode new certificates, "online" false stops the gateway's
  // listener (and true starts it again on the same port), a "gateway" elsewhere puts its name
  // into the DNS zone.
  std::vector<Node> nodes() const;
  Result<Node> addNode(const Json& node);
  Result<Node> changeNode(std::string_view id, const Json& change);
  Err removeNode(std::string_view id);

  // What "/v1/client-update" offers as "release" (null at start).
  void setRelease(Json release);
  Json release() const;
  // Every bearer token issued so far stops working.
  void revokeTokens();

  // Issues a new leaf for every endpoint of `target` with that validity (for certificate-date
  // tests); later handshakes use it. A gateway's target renews both its certificates.
  Err reissue(std::string_view target, WallTime notBefore, WallTime notAfter);

  // Writes the run's roots with their private keys and, for each name, a gateway's certificates
  // and keys into `dir` (made 0700, files 0600), so that a gateway outside the testbed can serve
  // a node to the host: service-root.pem, service-root-key.pem, inner-root.pem,
  // inner-root-key.pem, and gateway-<name>.pem / -key.pem (under the service root: the outer TLS
  // of a "cdn" node), gateway-<name>-inner.pem / -inner-key.pem (under the inner root: the inner
  // TLS, and the outer TLS of a "direct" node). A name is a lower-case host name or an IP address.
  Err exportPki(const std::filesystem::path& dir, const std::vector<std::string>& gatewayNames) const;

  // {"service", "origin", "pki", "admin", "endpoints": [{"target", "address", "port", "url"}]}
  OrderedJson statusJson() const;

 private:
  struct Impl;
  explicit Testbed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::testbed
