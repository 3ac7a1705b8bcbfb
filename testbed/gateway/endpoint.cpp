#include "testbed/gateway/endpoint.h"

#include <boost/asio/ip/address.hpp>

#include "host/base/crypto.h"
#include "testbed/gateway/quic_endpoint.h"
#include "testbed/gateway/ready.h"

namespace kv::testbed {
namespace {

constexpr std::size_t kMaxGatewayBodyBytes = 4096;  // nothing the host sends a gateway is larger

std::shared_ptr<const TlsIdentity> tlsOf(const CertKey& cert) {
  return std::make_shared<TlsIdentity>(TlsIdentity{cert.chainPem, cert.keyPem});
}

}  // namespace

GatewayEndpoint::GatewayEndpoint(GatewayOptions options)
    : opts_(std::move(options)), target_(targetFor(opts_.nodeId)) {}

GatewayEndpoint::~GatewayEndpoint() { stop(std::chrono::seconds(10)); }

std::string GatewayEndpoint::targetFor(std::string_view nodeId) {
  return std::string(kGatewayTargetPrefix) + std::string(nodeId);
}

Result<std::shared_ptr<GatewayEndpoint>> GatewayEndpoint::start(boost::asio::any_io_executor ex, Clock& clock,
                                                                GatewayOptions options, Handler handler,
                                                                RejectFn onReject) {
  if (options.addresses.empty()) return Err::make("gateway " + options.nodeId + ": no address to listen on");
  if (!options.leases) return Err::make("gateway " + options.nodeId + ": no lease lookup");
  std::shared_ptr<GatewayEndpoint> gw(new GatewayEndpoint(std::move(options)));
  gw->port_ = gw->opts_.port;
  for (const auto& address : gw->opts_.addresses) {
    ListenSpec params;
    params.target = gw->target_;
    params.address = address;
    params.port = gw->port_;
    params.tls = tlsOf(gw->opts_.identity.outer);
    params.maxBodyBytes = kMaxGatewayBodyBytes;
    params.sharePort = true;  // beside the testbed's hold on the node's port
    params.connectionExecutors = gw->opts_.connectionExecutors;
    auto server = HttpServer::listen(ex, clock, std::move(params), handler, onReject);
    if (!server) {
      gw->stop(std::chrono::seconds(10));
      return server.error().wrap("gateway " + gw->opts_.nodeId);
    }
    // Every address shares the first one's port, so the node has one URL.
    gw->port_ = (*server)->port();
    gw->servers_.push_back(std::move(*server));
  }
  if (gw->opts_.quic) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(gw->opts_.addresses.front(), ec);
    if (ec) return Err::fromCode(ec, "gateway " + gw->opts_.nodeId + ": QUIC address");
    if (Err e = crypto::randomBytes(gw->quicToken_)) return e;
    // On a connection thread of its own where the gateway has them (the last, which the
    // connections reach last): the endpoint carries every pool's four streams, whose lanes are
    // served on the other connection threads.
    const auto& connEx = gw->opts_.connectionExecutors;
    const auto quicEx = connEx.empty() ? ex : connEx.back();
    std::vector<boost::asio::any_io_executor> poolLanes;
    if (connEx.size() > 1) poolLanes.assign(connEx.begin(), connEx.end() - 1);
    auto started = quicEndpoint::start(quicEx, boost::asio::ip::udp::endpoint(address, 0),
                                       gw->opts_.identity.inner, gw->quicToken_, std::move(poolLanes));
    if (!started) {
      gw->stop(std::chrono::seconds(10));
      return started.error().wrap("gateway " + gw->opts_.nodeId);
    }
    gw->quic_ = std::move(*started);
  }
  return gw;
}

std::string GatewayEndpoint::url() const {
  std::string host = opts_.name.find(':') != std::string::npos ? "[" + opts_.name + "]" : opts_.name;
  return "wss://" + host + (port_ == 443 ? "" : ":" + std::to_string(port_)) + std::string(kTunnelPath);
}

GatewayIdentity GatewayEndpoint::identity() const {
  std::lock_guard lock(mu_);
  return opts_.identity;
}

Err GatewayEndpoint::setIdentity(GatewayIdentity identity) {
  auto tls = tlsOf(identity.outer);
  for (const auto& s : servers_) {
    if (Err e = s->setIdentity(tls)) return e;
  }
  std::lock_guard lock(mu_);
  opts_.identity = std::move(identity);
  return Err();
}

HttpResponse GatewayEndpoint::reply(const HttpRequest& req) const {
  if (req.path == kReadyPath) return readyReply(req);
  return HttpResponse::error(404, "not_found");
}

void GatewayEndpoint::stop(std::chrono::steady_clock::duration deadline) {
  for (const auto& s : servers_) s->stop(deadline);
  servers_.clear();
  if (quic_) quic_->stop();
  quic_.reset();
}

}  // namespace kv::testbed
