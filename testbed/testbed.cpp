#include "testbed/testbed.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "testbed/admin.h"
#include "testbed/control_proxy.h"
#include "testbed/control_auth.h"
#include "testbed/gateway/endpoint.h"
#include "testbed/http_server.h"
#include "testbed/time_proof.h"

namespace kv::testbed {
namespace {

constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxServiceBodyBytes = 65536;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string urlFor(const std::string& scheme, const std::string& address, std::uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Until the control server grants leases, no attempt is known.
struct NoLeases final : LeaseLookup {
  std::optional<GrantedLease> findLease(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> legacyAddress(std::string_view, std::string_view) const override { return std::nullopt; }
};

}  // namespace

struct Testbed::Impl {
  Options opts;
  Clock* clock = nullptr;
  std::string origin;
  std::filesystem::path pkiDir;
  bool temporaryPki = false;
  std::optional<Pki> pki;
  std::optional<TimeProofSigner> signer;
  std::unique_ptr<ControlProxyService> proxies;
  std::unique_ptr<ControlAuth> auth;
  FaultTable faults;
  std::unique_ptr<RequestLog> log;
  std::unique_ptr<Zone> zone;

  struct Served {
    std::shared_ptr<HttpServer> server;
    LeafSpec leaf;
    bool proxy = false;
  };
  std::mutex mu;  // guards the leaf requests during a reissue, and the gateways
  std::vector<Served> servers;
  std::shared_ptr<HttpServer> admin;
  NoLeases noLeases;
  struct Gateway {
    std::shared_ptr<GatewayEndpoint> endpoint;
    LeafSpec leaf;
    std::string connectionMode;
    std::shared_ptr<GatewayTunnel> tunnel;
  };
  std::map<std::string, Gateway> gateways;  // by node id
  std::vector<Endpoint> endpoints;
  bool stopped = false;

  boost::asio::awaitable<HttpResponse> route(const HttpRequest& req, const Fault* f, const Context& ctx) {
    if (req.path == "/v1/time" && (req.target == "control" || startsWith(req.target, "proxy-"))) {
      co_return timeProofReply(req, *signer, clock->wallNow(), f);
    }
    if (ControlAuth::handles(req)) co_return auth->reply(req);
    if (startsWith(req.target, kGatewayTargetPrefix)) {
      if (auto gw = gatewayByTarget(req.target)) co_return gw->reply(req);
    }
    if (auto r = proxies->reply(req)) co_return std::move(*r);
    if (req.path == "/v1/client-update" && req.target == "control") co_return clientUpdateReply(req);
    if (req.path == "/dns-query" && startsWith(req.target, "doh-")) {
      co_return co_await dohReply(req, *zone, f, *clock, ctx);
    }
    co_return HttpResponse::error(404, "not_found");
  }

  // Every service request: logged, then the newest matching fault switch shapes the answer.
  boost::asio::awaitable<Reply> serve(const HttpRequest& req, const Context& ctx) {
    const std::uint64_t seq = log->begin(req);
    std::optional<Fault> fault = faults.take(req.target, req.path);
    const Fault* f = fault ? &*fault : nullptr;
    const std::uint64_t faultId = f ? f->id : 0;
    Reply reply;
    if (f && f->delay.count() > 0) {
      if (Err e = co_await sleepFor(ctx, *clock, f->delay)) {
        log->finish(seq, 0, "closed", faultId);
        reply.action = Reply::Action::Close;
        co_return reply;
      }
    }
    if (f && f->action == Fault::Action::Close) {
      log->finish(seq, 0, "closed", faultId);
      reply.action = Reply::Action::Close;
      co_return reply;
    }
    if (f && f->action == Fault::Action::Hang) {
      co_await faults.waitRelease(ctx);
      log->finish(seq, 0, "hung", faultId);
      reply.action = Reply::Action::Close;
      co_return reply;
    }
    if (f && !f->redirect.empty()) {
      reply.response = HttpResponse::error(302, "moved");
      reply.response.setHeader("location", f->redirect);
    } else if (f && f->status) {
      reply.response = HttpResponse::error(f->status, "fault");
      padJson(reply.response.body, f->bodySize);
    } else if (auto up = tunnelUpgrade(req)) {
      log->finish(seq, 101, "answered", faultId);
      reply.action = Reply::Action::Upgrade;
      reply.upgrade = std::move(*up);
      co_return reply;
    } else {
      reply.response = co_await route(req, f, ctx);
    }
    if (f) {
      if (f->body) reply.response.body = *f->body;
      if (f->malformed) reply.response.body.resize(reply.response.body.size() / 2);
      if (!f->contentType.empty()) reply.response.setHeader("content-type", f->contentType);
    }
    log->finish(seq, reply.response.status, "answered", faultId);
    co_return reply;
  }

  LeafSpec leafFor(const std::string& commonName, std::vector<std::string> names, std::vector<IpAddr> addresses) {
    // Loopback names too, so the same certificate serves a test that dials 127.0.0.1.
    names.push_back("localhost");
    for (const char* text : {"127.0.0.1", "::1"}) addresses.push_back(*IpAddr::parse(text));
    if (auto lb = IpAddr::parse(opts.loopbackAddress);
        lb && std::find(addresses.begin(), addresses.end(), *lb) == addresses.end()) {
      addresses.push_back(*lb);
    }
    WallTime now = clock->wallNow();
    return LeafSpec{commonName, std::move(names), std::move(addresses), now - std::chrono::hours(24),
                    now + std::chrono::duration_cast<std::chrono::system_clock::duration>(opts.certValidity)};
  }

  std::optional<UpgradeFn> tunnelUpgrade(const HttpRequest& req) {
    if (!startsWith(req.target, kGatewayTargetPrefix)) return std::nullopt;
    std::shared_ptr<GatewayTunnel> tunnel;
    {
      std::lock_guard lock(mu);
      auto it = gateways.find(std::string(req.target.substr(kGatewayTargetPrefix.size())));
      if (it != gateways.end()) tunnel = it->second.tunnel;
    }
    return tunnel ? tunnel->upgrade(req) : std::nullopt;
  }

  std::shared_ptr<GatewayEndpoint> gatewayByTarget(std::string_view target) {
    std::lock_guard lock(mu);
    auto it = gateways.find(std::string(target.substr(kGatewayTargetPrefix.size())));
    return it == gateways.end() ? nullptr : it->second.endpoint;
  }

  Err writeGatewayLeaves(const std::string& target, const GatewayIdentity& id) {
    if (Err e = writeLeaf(target, id.outer)) return e;
    return writeLeaf(target + "-inner", id.inner);
  }

  // One node's gateway on the gateway host's addresses (loopback: the loopback address), its
  // certificates chained as the node's connection mode asks.
  Err startGateway(boost::asio::any_io_executor ex, const std::string& nodeId, const std::string& connectionMode,
                   std::uint16_t servicePort) {
    const ServiceConfig& c = opts.config;
    std::string name = "localhost";
    std::vector<IpAddr> configured;
    if (auto it = c.hosts.find("gateway"); it != c.hosts.end()) {
      name = it->second.name;
      configured = it->second.ipv4;
      configured.insert(configured.end(), it->second.ipv6.begin(), it->second.ipv6.end());
    }
    if (configured.empty() && !opts.loopback) return Err::make("testbed: the config names no gateway address");
    GatewayOptions g;
    g.nodeId = nodeId;
    g.name = name;
    if (opts.loopback) {
      g.addresses = {opts.loopbackAddress};
    } else {
      for (const auto& a : configured) g.addresses.push_back(a.toString());
      g.port = servicePort;
    }
    LeafSpec leaf = leafFor(name, {name}, configured);
    auto id = issueGatewayIdentity(*pki, leaf, connectionMode);
    if (!id) return id.error();
    const std::string target = GatewayEndpoint::targetFor(nodeId);
    if (Err e = writeGatewayLeaves(target, *id)) return e;
    g.identity = std::move(*id);
    g.leases = &noLeases;
    TunnelOptions t = opts.gatewayTunnel;
    t.nodeId = nodeId;
    t.innerRootPem = pki->innerRoot().certPem;
    t.identity = g.identity;
    t.leases = g.leases;
    t.clock = clock;
    if (nodeId != kDefaultNode) t.tunDevice.clear();
    auto tunnel = GatewayTunnel::start(ex, std::move(t));
    if (!tunnel) return tunnel.error();
    auto gw = GatewayEndpoint::start(ex, *clock, std::move(g), serviceHandler(), rejectHandler());
    if (!gw) return gw.error();
    for (const auto& a : (*gw)->addresses()) {
      endpoints.push_back({target, a, (*gw)->port(), urlFor("https", a, (*gw)->port())});
    }
    std::lock_guard lock(mu);
    gateways[nodeId] = Gateway{*gw, leaf, connectionMode, *tunnel};
    return Err();
  }

  Handler serviceHandler() {
    return [this](const HttpRequest& req, const Context& ctx) { return serve(req, ctx); };
  }
  RejectFn rejectHandler() {
    return [this](std::string_view t, std::string_view l, std::string_view r, std::string_view why) {
      log->rejected(t, l, r, why);
    };
  }

  Err writeLeaf(const std::string& target, const CertKey& leaf) {
    std::ofstream f(pkiDir / (target + ".pem"), std::ios::binary | std::ios::trunc);
    f << leaf.certPem;
    f.close();
    return f ? Err() : Err::make("pki: cannot write " + target + ".pem");
  }

  Err listenOn(boost::asio::any_io_executor ex, const std::string& target, const std::string& address,
               std::uint16_t port, const LeafSpec& leaf, bool proxy) {
    auto issued = proxy ? pki->issueProxy(leaf) : pki->issueService(leaf);
    if (!issued) return issued.error();
    if (Err e = writeLeaf(target, *issued)) return e;
    ListenSpec params;
    params.target = target;
    params.address = address;
    params.port = opts.loopback ? 0 : port;
    params.tls = std::make_shared<TlsIdentity>(TlsIdentity{issued->chainPem, issued->keyPem});
    params.maxBodyBytes = kMaxServiceBodyBytes;
    Handler handler = serviceHandler();
    RejectFn reject = rejectHandler();
    auto server = proxy ? proxies->listen(ex, *clock, std::move(params), std::move(handler), std::move(reject))
                        : HttpServer::listen(ex, *clock, std::move(params), std::move(handler), std::move(reject));
    if (!server) return server.error();
    endpoints.push_back({target, (*server)->address(), (*server)->port(),
                         urlFor("https", (*server)->address(), (*server)->port())});
    servers.push_back({*server, leaf, proxy});
    return Err();
  }

  Err startAll(boost::asio::any_io_executor ex, Testbed& owner) {
    const ServiceConfig& c = opts.config;
    auto lb = [&](const IpAddr& a) { return opts.loopback ? opts.loopbackAddress : a.toString(); };

    std::vector<IpAddr> controlAddrs;
    if (auto it = c.hosts.find("control"); it != c.hosts.end()) {
      controlAddrs = it->second.ipv4;
      controlAddrs.insert(controlAddrs.end(), it->second.ipv6.begin(), it->second.ipv6.end());
    }
    if (controlAddrs.empty() && !opts.loopback) return Err::make("testbed: the config names no control address");
    LeafSpec controlLeaf = leafFor(c.controlHost, {c.controlHost}, controlAddrs);
    if (opts.loopback) {
      if (Err e = listenOn(ex, "control", opts.loopbackAddress, 0, controlLeaf, false)) return e;
    } else {
      for (const auto& a : controlAddrs) {
        if (Err e = listenOn(ex, "control", a.toString(), c.controlPort, controlLeaf, false)) return e;
      }
    }
    for (std::size_t i = 0; i < c.proxies.size(); ++i) {
      const auto& p = c.proxies[i];
      std::string target = "proxy-" + std::to_string(i + 1);
      if (Err e = listenOn(ex, target, lb(p.address), p.port, leafFor(target, {}, {p.address}), true)) return e;
    }
    for (std::size_t i = 0; i < c.doh.size(); ++i) {
      const auto& d = c.doh[i].endpoint;
      std::string target = "doh-" + std::to_string(i + 1);
      if (Err e = listenOn(ex, target, lb(d.address), d.port, leafFor(target, {}, {d.address}), false)) return e;
    }
    if (Err e = startGateway(ex, std::string(kDefaultNode), std::string(kModeCdn), 443)) return e;

    if (!opts.admin.empty()) {
      ListenSpec params;
      params.target = "admin";
      if (startsWith(opts.admin, "unix:")) {
        params.address = opts.admin;
      } else {
        std::size_t colon = opts.admin.rfind(':');
        if (colon == std::string::npos) return Err::make("testbed: admin address needs a port");
        params.address = opts.admin.substr(0, colon);
        if (params.address.size() > 2 && params.address.front() == '[') params.address = params.address.substr(1, params.address.size() - 2);
        auto ip = IpAddr::parse(params.address);
        // The admin API steers every fault: it never listens beyond this machine.
        if (!ip || !ip->isLoopback()) return Err::make("testbed: the admin API listens on loopback or a unix socket only");
        params.port = static_cast<std::uint16_t>(std::stoul(opts.admin.substr(colon + 1)));
      }
      params.maxBodyBytes = kMaxAdminBodyBytes;
      auto server = HttpServer::listen(ex, *clock, std::move(params), adminHandler(owner),
                                       [](std::string_view, std::string_view, std::string_view, std::string_view) {});
      if (!server) return server.error();
      admin = *server;
      std::string url = startsWith(admin->address(), "unix:") ? admin->address()
                                                             : urlFor("http", admin->address(), admin->port());
      endpoints.push_back({"admin", admin->address(), admin->port(), url});
    }
    return Err();
  }

  void stopAll() {
    if (stopped) return;
    stopped = true;
    faults.clear();  // lets hung requests go
    if (admin) admin->stop(kStopLimit);
    for (auto& s : servers) s.server->stop(kStopLimit);
    std::map<std::string, Gateway> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(gateways);
    }
    for (auto& [id, gw] : gone) {
      gw.tunnel->stop();
      gw.endpoint->stop(kStopLimit);
    }
    if (temporaryPki) {
      std::error_code ec;
      std::filesystem::remove_all(pkiDir, ec);
    }
  }
};

Testbed::Testbed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Testbed::~Testbed() { stop(); }

Result<std::unique_ptr<Testbed>> Testbed::start(boost::asio::any_io_executor ex, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->clock = impl->opts.clock ? impl->opts.clock : &systemClock();
  impl->origin = impl->opts.origin.empty() ? impl->opts.config.controlOrigin : impl->opts.origin;
  impl->log = std::make_unique<RequestLog>(*impl->clock);
  impl->zone = std::make_unique<Zone>(impl->opts.config);

  if (impl->opts.pkiDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-testbed-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Err::make("testbed: cannot make a temporary folder");
    impl->pkiDir = tmpl;
    impl->temporaryPki = true;
  } else {
    impl->pkiDir = impl->opts.pkiDir;
  }
  auto pki = Pki::generate(impl->clock->wallNow(), impl->opts.certValidity, impl->opts.config.proxyCaPem,
                           proxyCaKeyPem());
  if (!pki) return pki.error();
  impl->pki = std::move(*pki);
  if (Err e = impl->pki->writeRoots(impl->pkiDir)) return e;

  auto signer = TimeProofSigner::create(timeProofKeyPem(), impl->opts.config.labels.timeProof, impl->origin);
  if (!signer) return signer.error();
  impl->signer = std::move(*signer);
  Impl* self = impl.get();
  impl->proxies = std::make_unique<ControlProxyService>(ControlProxyOptions{
      impl->origin, impl->opts.config.labels.proxyLogin, impl->clock,
      // Tunnels lead only to the control server, named as its origin or as its bound address.
      [self](std::string_view host, std::uint16_t port) -> std::optional<TunnelTarget> {
        const Endpoint* control = nullptr;
        for (const auto& e : self->endpoints) {
          if (e.target == "control" && !control) control = &e;
          if (e.target == "control" && e.address == host && e.port == port) return TunnelTarget{e.address, e.port};
        }
        if (!control || host != self->opts.config.controlHost || port != self->opts.config.controlPort) {
          return std::nullopt;
        }
        return TunnelTarget{control->address, control->port};
      }});
  const auto& hosts = impl->opts.config.hosts;
  impl->auth = std::make_unique<ControlAuth>(ControlAuthOptions{
      impl->origin, impl->opts.config.labels.login, impl->opts.config.labels.enrollment,
      hosts.count("gateway") ? hosts.at("gateway").name : "localhost", impl->pki->innerRoot(), impl->clock});

  std::unique_ptr<Testbed> tb(new Testbed(std::move(impl)));
  if (Err e = tb->impl_->startAll(std::move(ex), *tb)) {
    tb->stop();
    return e;
  }
  return tb;
}

void Testbed::stop() {
  if (impl_) impl_->stopAll();
}

const std::vector<Endpoint>& Testbed::endpoints() const { return impl_->endpoints; }

const Endpoint* Testbed::endpoint(std::string_view target) const {
  for (const auto& e : impl_->endpoints) {
    if (e.target == target) return &e;
  }
  return nullptr;
}

const std::filesystem::path& Testbed::pkiDir() const { return impl_->pkiDir; }
const Pki& Testbed::pki() const { return *impl_->pki; }
const ServiceConfig& Testbed::config() const { return impl_->opts.config; }

std::shared_ptr<const GatewayEndpoint> Testbed::gateway(std::string_view nodeId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->gateways.find(std::string(nodeId));
  return it == impl_->gateways.end() ? nullptr : it->second.endpoint;
}
std::shared_ptr<GatewayTunnel> Testbed::gatewayTunnel(std::string_view nodeId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->gateways.find(std::string(nodeId));
  return it == impl_->gateways.end() ? nullptr : it->second.tunnel;
}
const std::string& Testbed::origin() const { return impl_->origin; }
FaultTable& Testbed::faults() { return impl_->faults; }
RequestLog& Testbed::log() { return *impl_->log; }
Zone& Testbed::zone() { return *impl_->zone; }

Err Testbed::reissue(std::string_view target, WallTime notBefore, WallTime notAfter) {
  std::lock_guard lock(impl_->mu);
  bool found = false;
  for (auto& [nodeId, gw] : impl_->gateways) {
    if (gw.endpoint->target() != target) continue;
    found = true;
    gw.leaf.notBefore = notBefore;
    gw.leaf.notAfter = notAfter;
    auto id = issueGatewayIdentity(*impl_->pki, gw.leaf, gw.connectionMode);
    if (!id) return id.error();
    if (Err e = gw.endpoint->setIdentity(*id)) return e;
    if (Err e = impl_->writeGatewayLeaves(std::string(target), *id)) return e;
  }
  for (auto& s : impl_->servers) {
    if (s.server->target() != target) continue;
    found = true;
    s.leaf.notBefore = notBefore;
    s.leaf.notAfter = notAfter;
    auto issued = s.proxy ? impl_->pki->issueProxy(s.leaf) : impl_->pki->issueService(s.leaf);
    if (!issued) return issued.error();
    if (Err e = s.server->setIdentity(std::make_shared<TlsIdentity>(TlsIdentity{issued->chainPem, issued->keyPem}))) {
      return e;
    }
    if (Err e = impl_->writeLeaf(std::string(target), *issued)) return e;
  }
  return found ? Err() : Err::make("testbed: no endpoint named " + std::string(target));
}

OrderedJson Testbed::statusJson() const {
  OrderedJson j;
  j["service"] = impl_->opts.config.service;
  j["origin"] = impl_->origin;
  j["pki"] = impl_->pkiDir.string();
  j["admin"] = impl_->admin ? (startsWith(impl_->admin->address(), "unix:")
                                   ? impl_->admin->address()
                                   : urlFor("http", impl_->admin->address(), impl_->admin->port()))
                            : "";
  OrderedJson list = OrderedJson::array();
  for (const auto& e : impl_->endpoints) {
    OrderedJson item;
    item["target"] = e.target;
    item["address"] = e.address;
    item["port"] = e.port;
    item["url"] = e.url;
    list.push_back(std::move(item));
  }
  j["endpoints"] = std::move(list);
  return j;
}

}  // namespace kv::testbed
