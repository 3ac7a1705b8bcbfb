/*
 * Runs the testbed: it issues certificates, opens the control, proxy, DoH, gateway and admin
 * listeners, and takes them down again. The service listeners share one handler, serve(), which
 * logs a request, applies a matching fault and otherwise lets route() choose who answers; the
 * admin listener has a handler of its own. Testbed is a thin shell over Impl, which owns the state
 * they share. start() builds the services first and opens listeners last, since their handlers use
 * those services. Node changes take nodesMu and then, for the gateway map, mu; gateways are
 * stopped without mu, because their requests take it.
 */
#include "testbed/testbed.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "testbed/admin.h"
#include "testbed/control/control_api.h"
#include "testbed/control/control_auth.h"
#include "testbed/control_proxy.h"
#include "testbed/gateway/endpoint.h"
#include "testbed/http_server.h"
#include "testbed/control/time_proof.h"

namespace kv::testbed {
namespace {

// Each server's stop gets this limit afresh, so stopping several in turn is not bounded by ten
// seconds overall.
constexpr auto kStopLimit = std::chrono::seconds(10);
// Used for the proxy and DoH listeners; the control listener takes the larger limit below.
constexpr std::size_t kMaxServiceBodyBytes = 65536;
constexpr std::size_t kMaxControlBodyBytes = 750'000;  // the largest request body the host sends

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string urlFor(const std::string& scheme, const std::string& address, std::uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string tunnelUrl(const std::string& name, std::uint16_t port) {
  const std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  return "wss://" + host + (port == 443 ? "" : ":" + std::to_string(port)) + std::string(kTunnelPath);
}

bool jsonBody(const HttpResponse& r) { return startsWith(r.header("content-type"), "application/json"); }

// Applies a JSON merge patch: a null removes a member, objects merge, other values replace.
// {"a":1,"b":2} patched with {"a":null,"c":3} becomes {"b":2,"c":3}. A body that is no JSON object
// stays as it is.
void applyPatch(HttpResponse& r, const Json& patch) {
  auto doc = parseOrderedJson(r.body, r.body.size() + 1);
  if (!doc || !doc->is_object()) return;
  // The patch goes through text to become an OrderedJson, so the reply keeps its own member order.
  doc->merge_patch(OrderedJson::parse(patch.dump()));
  r.body = dumpJson(*doc);
}

Err writeSecretFile(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  // The creation mask has no effect on a file that exists already, so an old file with wider
  // permissions must go first. A missing file is no error here.
  std::filesystem::remove(path, ec);
  // Created owner-only, so a private key is never readable by others, not even for a moment.
  std::ofstream f;
  // With this mask a file asked for as 0666 is created as 0600. The mask belongs to the whole
  // process, so it is changed only around the open and put back at once.
  const mode_t old = ::umask(077);
  f.open(path, std::ios::binary | std::ios::trunc);
  ::umask(old);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  // Tested after close(), so a failed open, a failed write and a failed final flush all end up
  // here.
  if (!f) return Err::make("pki: cannot write " + path.string());
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return Err();
}

// Accepts an IP address without "/" or a name of 1 to 253 lower-case letters, digits, "-" and ".",
// with no leading or doubled dot. "gw.test" passes; "GW", ".gw" and "a..b" do not.
bool exportableName(std::string_view name) {
  if (IpAddr::parse(name)) return name.find('/') == std::string_view::npos;
  return !name.empty() && name.size() <= 253 && name.front() != '.' &&
         name.find("..") == std::string_view::npos && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

}  // namespace

// The handlers and callbacks keep this object's raw address, so it lives behind a unique_ptr and
// must outlast every listener. The Testbed destructor sees to that by stopping them first.
struct Testbed::Impl {
  Options opts;
  // Not owned: the caller's clock from the options, or the system clock. Certificates, proofs,
  // leases and fault delays go by it, so a test clock moves them together.
  Clock* clock = nullptr;
  boost::asio::any_io_executor ex;
  // The options' origin if one is given, else the config's control origin.
  std::string origin;
  std::filesystem::path pkiDir;
  // True only when start() made pkiDir itself; stopAll() deletes the folder in that case and
  // leaves a caller's folder alone.
  bool temporaryPki = false;
  // Empty only while start() is still building. The handlers dereference it and the signer
  // unchecked, so both must be set before a listener opens.
  std::optional<Pki> pki;
  std::optional<TimeProofSigner> signer;
  std::unique_ptr<ControlProxyService> proxies;
  std::unique_ptr<ControlAuth> auth;
  FaultTable faults;
  std::unique_ptr<RequestLog> log;
  std::unique_ptr<Zone> zone;
  NodeCatalog nodes;
  std::unique_ptr<LeaseService> leases;
  std::unique_ptr<SupportStore> support;
  std::unique_ptr<ControlApi> api;

  struct Served {
    std::shared_ptr<HttpServer> server;
    // Kept so that reissue() can change the dates and sign again for the same names and addresses.
    LeafSpec leaf;
    // Selects the issuer for a new certificate: issueProxy when true, issueService when false.
    bool proxy = false;
  };
  // A node's own gateway; `endpoint` is null while the node is offline. The port stays, so the
  // node's URL does too: `hold` keeps it bound for as long as the URL names it, so no other
  // socket is given it while the gateway is off, and connections to it are refused meanwhile.
  struct Gateway {
    std::shared_ptr<GatewayEndpoint> endpoint;
    LeafSpec leaf;
    // The mode the certificates were last made for, or are to be made for while the gateway is
    // off. applyGateway() compares it with the node's to see whether new ones are needed.
    std::string connectionMode;
    std::uint16_t port = 0;
    std::shared_ptr<GatewayTunnel> tunnel;  // with the endpoint
    std::shared_ptr<PortHold> hold;
  };
  std::mutex mu;  // guards the leaf requests during a reissue, the gateways and the endpoints
  std::vector<Served> servers;
  std::shared_ptr<HttpServer> admin;
  std::map<std::string, Gateway> gateways;  // by node id
  // The default node's TUN device (with the gateway's tunnel option): made with its first gateway
  // and kept while the gateway is switched off and on, so the addresses given to it stay.
  std::shared_ptr<GatewayTun> gatewayTun;
  // Filled in the order control, proxies, DoH. The first control entry is where a tunnel to the
  // control host name leads.
  std::vector<Endpoint> fixedEndpoints;     // control, proxies, DoH
  std::optional<Endpoint> adminEndpoint;
  // Node changes run one at a time, each with its gateway's start or stop; never held by a
  // request, so a stop may wait for the gateway's requests.
  std::mutex nodesMu;
  // Lets stopAll() run its work once, though a failed start, an explicit stop() and the destructor
  // may each call it.
  bool stopped = false;

  boost::asio::awaitable<HttpResponse> route(const HttpRequest& req, const Fault* f, const Context& ctx) {
    // The first match answers, so order matters. Time proofs are given by the control server and
    // the proxies alike; on another target the same path falls through to the checks below.
    if (req.path == "/v1/time" && (req.target == "control" || startsWith(req.target, "proxy-"))) {
      co_return timeProofReply(req, *signer, clock->wallNow(), f);
    }
    if (ControlAuth::handles(req)) co_return auth->reply(req);
    if (ControlApi::handles(req)) co_return api->reply(req, f ? f->catalog : "");
    if (auto r = proxies->reply(req)) co_return std::move(*r);
    if (req.path == "/dns-query" && startsWith(req.target, "doh-")) {
      co_return co_await dohReply(req, *zone, f, *clock, ctx);
    }
    if (startsWith(req.target, kGatewayTargetPrefix)) {
      // The shared pointer keeps the endpoint alive while it replies, even if the node goes
      // offline meanwhile. A null one, for an unknown or offline node, ends in the 404 below.
      if (auto gw = gatewayByTarget(req.target)) co_return gw->reply(req);
    }
    co_return HttpResponse::error(404, "not_found");
  }

  // Every service request: logged, then the newest matching fault switch shapes the answer.
  boost::asio::awaitable<Reply> serve(const HttpRequest& req, const Context& ctx) {
    const std::uint64_t seq = log->begin(req);
    // A local copy of the fault, so the pointer f stays valid across the awaits below even if the
    // table is cleared meanwhile.
    std::optional<Fault> fault = faults.take(req.target, req.path);
    const Fault* f = fault ? &*fault : nullptr;
    const std::uint64_t faultId = f ? f->id : 0;
    Reply reply;
    // The delay comes before every other effect, so it combines with a close, a hang, a redirect
    // or a normal answer. If the sleep fails, the connection is closed and logged with status 0.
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
    // A hang without cutBody holds back the whole reply, then closes without one. With cutBody the
    // request goes on, and the hang comes after the partial body.
    if (f && f->action == Fault::Action::Hang && !f->cutBody) {
      co_await faults.waitRelease(ctx);
      log->finish(seq, 0, "hung", faultId);
      reply.action = Reply::Action::Close;
      co_return reply;
    }
    // A redirect wins over a status, a status over a tunnel upgrade, and an upgrade over route().
    // So a redirect or status fault can refuse a tunnel, while the body and header changes below
    // never touch an upgrade.
    if (f && !f->redirect.empty()) {
      reply.response = HttpResponse::error(302, "moved");
      reply.response.setHeader("location", f->redirect);
    } else if (f && f->status) {
      reply.response = HttpResponse::error(f->status, "fault");
    } else if (auto up = tunnelUpgrade(req)) {
      // Logged before the upgrade runs, because this function returns here and does not see how
      // the tunnel ends.
      log->finish(seq, 101, "answered", faultId);
      reply.action = Reply::Action::Upgrade;
      reply.upgrade = std::move(*up);
      co_return reply;
    } else {
      reply.response = co_await route(req, f, ctx);
    }
    if (f) {
      // Each step works on the result of the one before: a fixed body replaces a patched one,
      // padding grows it, and malformed then keeps the first half, so 100 bytes become 50.
      if (f->patch) applyPatch(reply.response, *f->patch);
      if (f->body) reply.response.body = *f->body;
      // Looks at the reply's own content type, so it has to come before the fault's contentType is
      // put in place.
      if (f->bodySize && jsonBody(reply.response)) padJson(reply.response.body, f->bodySize);
      if (f->malformed) reply.response.body.resize(reply.response.body.size() / 2);
      if (!f->contentType.empty()) reply.response.setHeader("content-type", f->contentType);
      // Set last, so a fault's header can also override the content type set just above.
      for (const auto& [name, value] : f->headers) reply.response.setHeader(name, value);
      if (f->cutBody) reply.cutBody = static_cast<std::size_t>(*f->cutBody);
      if (f->cutBody && f->action == Fault::Action::Hang) {
        // Runs after this coroutine has returned, so it captures only the Impl and never f, which
        // points at a local.
        reply.holdAfterCut = [this](const Context& c) -> boost::asio::awaitable<void> {
          co_await faults.waitRelease(c);
        };
      }
    }
    log->finish(seq, reply.response.status, reply.cutBody ? "cut" : "answered", faultId);
    co_return reply;
  }

  Handler serviceHandler() {
    // serve() takes the request and context by reference and may suspend, so the caller has to
    // keep both alive until the awaitable finishes.
    return [this](const HttpRequest& req, const Context& ctx) { return serve(req, ctx); };
  }
  RejectFn rejectHandler() {
    return [this](std::string_view t, std::string_view l, std::string_view r, std::string_view why) {
      log->rejected(t, l, r, why);
    };
  }

  LeafSpec leafFor(const std::string& commonName, std::vector<std::string> names, std::vector<IpAddr> addresses) {
    // Loopback names too, so the same certificate serves a test that dials 127.0.0.1.
    names.push_back("localhost");
    for (const char* text : {"127.0.0.1", "::1"}) addresses.push_back(*IpAddr::parse(text));
    // Adds a loopback address other than the two above, such as 127.0.0.2. One already in the list
    // is not repeated, and text that does not parse is skipped.
    if (auto lb = IpAddr::parse(opts.loopbackAddress);
        lb && std::find(addresses.begin(), addresses.end(), *lb) == addresses.end()) {
      addresses.push_back(*lb);
    }
    // Validity starts a day back, so a peer whose clock runs somewhat behind still accepts the
    // certificate. With a validity of 48 hours it runs from 24 hours ago to 48 hours ahead.
    WallTime now = clock->wallNow();
    return LeafSpec{commonName, std::move(names), std::move(addresses), now - std::chrono::hours(24),
                    now + std::chrono::duration_cast<std::chrono::system_clock::duration>(opts.certValidity)};
  }

  // Writes the certificate alone, not its key. A new issue overwrites the file, so when control
  // listens on several addresses it holds the one issued last.
  Err writeLeaf(const std::string& target, const CertKey& leaf) {
    std::ofstream f(pkiDir / (target + ".pem"), std::ios::binary | std::ios::trunc);
    f << leaf.certPem;
    f.close();
    return f ? Err() : Err::make("pki: cannot write " + target + ".pem");
  }

  Err writeGatewayLeaves(const std::string& target, const GatewayIdentity& id) {
    if (Err e = writeLeaf(target, id.outer)) return e;
    return writeLeaf(target + "-inner", id.inner);
  }

  // ---- gateways ----

  std::shared_ptr<GatewayEndpoint> gatewayByTarget(std::string_view target) {
    // The lock covers only the lookup. The request then runs without it, which lets a stop wait
    // for running requests. The target must start with the gateway prefix, as the callers check.
    std::lock_guard lock(mu);
    auto it = gateways.find(std::string(target.substr(kGatewayTargetPrefix.size())));
    return it == gateways.end() ? nullptr : it->second.endpoint;
  }

  // A request at a gateway's tunnel or lane path becomes that gateway's tunnel connection.
  std::optional<UpgradeFn> tunnelUpgrade(const HttpRequest& req) {
    if (!startsWith(req.target, kGatewayTargetPrefix)) return std::nullopt;
    std::shared_ptr<GatewayTunnel> tunnel;
    {
      std::lock_guard lock(mu);
      auto it = gateways.find(std::string(req.target.substr(kGatewayTargetPrefix.size())));
      // The endpoint is checked as well, so an offline node's tunnel path gets no upgrade and goes
      // on to the ordinary routes.
      if (it != gateways.end() && it->second.endpoint) tunnel = it->second.tunnel;
    }
    return tunnel ? tunnel->upgrade(req) : std::nullopt;
  }

  // IPv4 addresses come before IPv6. Without a "gateway" role the result is "localhost" and no
  // addresses, which openGateway() accepts only in loopback mode.
  std::pair<std::string, std::vector<IpAddr>> gatewayHost() const {
    if (auto it = opts.config.hosts.find("gateway"); it != opts.config.hosts.end()) {
      std::vector<IpAddr> addrs = it->second.ipv4;
      addrs.insert(addrs.end(), it->second.ipv6.begin(), it->second.ipv6.end());
      return {it->second.name, addrs};
    }
    return {"localhost", {}};
  }

  // The node's gateway on the gateway host's addresses (loopback: the loopback address) at
  // `port` (0: a free one), its certificates chained as the node's connection mode asks; `hold`
  // is the port's hold when it has one already, else one is taken.
  Result<Gateway> openGateway(const Node& n, std::uint16_t port, std::optional<LeafSpec> leaf,
                              std::shared_ptr<PortHold> hold) {
    auto [name, configured] = gatewayHost();
    if (configured.empty() && !opts.loopback) return Err::make("testbed: the config names no gateway address");
    GatewayOptions g;
    g.nodeId = n.id;
    g.name = name;
    if (opts.loopback) {
      g.addresses = {opts.loopbackAddress};
    } else {
      for (const auto& a : configured) g.addresses.push_back(a.toString());
    }
    g.port = port;
    // A gateway that comes back brings its old leaf, so dates set by reissue() survive being
    // switched off. Only a new one gets fresh dates.
    if (!leaf) leaf = leafFor(name, {name}, configured);
    auto id = issueGatewayIdentity(*pki, *leaf, n.connectionMode);
    if (!id) return id.error();
    if (Err e = writeGatewayLeaves(GatewayEndpoint::targetFor(n.id), *id)) return e;
    g.identity = std::move(*id);
    g.leases = leases.get();
    // A copy, since the fields below differ from node to node.
    TunnelOptions t = opts.gatewayTunnel;
    t.nodeId = n.id;
    t.innerRootPem = pki->innerRoot().certPem;
    t.identity = g.identity;
    t.leases = g.leases;
    t.clock = clock;
    // An explicit label in the options wins; the config's label only fills an empty one.
    if (t.resumeLabel.empty()) t.resumeLabel = opts.config.labels.primaryResumeMac;
    // The TUN device belongs to the default node alone; the other nodes' tunnels run without one.
    if (n.id != kDefaultNode) t.tunDevice.clear();
    if (!t.tunDevice.empty()) {
      // Opened once and then shared by each later tunnel of this node; stopAll() lets it go.
      if (!gatewayTun) {
        auto made = GatewayTun::open(t.tunDevice);
        if (!made) return made.error();
        gatewayTun = std::move(*made);
      }
      t.tun = gatewayTun;
    }
    g.quic = t.quic;
    g.connectionExecutors = opts.gatewayExecutors;
    // Copied now, because g is moved into the endpoint before the port hold needs the addresses.
    const std::vector<std::string> addresses = g.addresses;
    auto tunnel = GatewayTunnel::start(ex, std::move(t));
    if (!tunnel) return tunnel.error();
    auto gw = GatewayEndpoint::start(ex, *clock, std::move(g), serviceHandler(), rejectHandler());
    if (!gw) return gw.error();
    if (auto quic = (*gw)->quic()) (*tunnel)->attachQuic(std::move(quic), (*gw)->quicToken());
    // Taken after the endpoint listens, since with port 0 the real number is known only then. A
    // gateway that comes back passes in the hold it already has.
    if (!hold) {
      auto made = PortHold::bind(addresses, (*gw)->port());
      if (!made) {
        (*tunnel)->stop();
        (*gw)->stop(kStopLimit);
        // The caller gets no Gateway to stop on this path, so both parts are stopped here first.
        return made.error().wrap("gateway " + n.id);
      }
      hold = std::move(*made);
    }
    return Gateway{*gw, *leaf, n.connectionMode, (*gw)->port(), *tunnel, std::move(hold)};
  }

  // With forget the whole entry goes, and with it its port hold and leaf. Without it the entry
  // stays, so the node can return on the same port with the same certificate details.
  void stopGateway(const std::string& nodeId, bool forget) {
    std::shared_ptr<GatewayEndpoint> endpoint;
    std::shared_ptr<GatewayTunnel> tunnel;
    {
      std::lock_guard lock(mu);
      auto it = gateways.find(nodeId);
      if (it == gateways.end()) return;
      // The pointers are taken out under the lock but stopped after it: the gateway's running
      // requests take mu too, and stopping under it could wait for them forever.
      endpoint = std::exchange(it->second.endpoint, nullptr);
      tunnel = std::exchange(it->second.tunnel, nullptr);
      if (forget) gateways.erase(it);
    }
    if (tunnel) tunnel->stop();
    if (endpoint) endpoint->stop(kStopLimit);
  }

  // The node named by except is skipped, because during a change its old form is still in the
  // catalog and would count as a user of its own name.
  bool remoteNameInUse(const std::string& name, const std::string& except) const {
    for (const auto& n : nodes.list()) {
      if (n.id != except && n.remote && n.remote->name == name) return true;
    }
    return false;
  }

  // The DNS zone keeps a remote gateway's name while a node uses it; the config's own names stay.
  void releaseRemoteName(const Node& before, const std::string& nodeId) {
    // If two nodes use "gw.test" and one is removed, the zone entry stays for the other.
    if (!before.remote || remoteNameInUse(before.remote->name, nodeId)) return;
    for (const auto& [role, host] : opts.config.hosts) {
      if (canonicalName(host.name) == canonicalName(before.remote->name)) return;
    }
    zone->erase(before.remote->name);
  }

  // Brings the node's gateway in line with the node (before: the node as it was, if it existed)
  // and fills in its gateway name and URL. `firstPort` is the port a new local gateway asks for.
  Err applyGateway(Node& n, const Node* before, std::uint16_t firstPort) {
    // Comes before the new name is set: if a change keeps the name, the set below puts it back
    // with the new address.
    if (before) releaseRemoteName(*before, n.id);
    if (n.remote) {
      // A node that turns remote gives up its local gateway and port for good; with no local
      // gateway this does nothing.
      stopGateway(n.id, true);
      // The result is used unchecked, so the node's address has to be a valid IP address by this
      // point.
      auto ip = IpAddr::parse(n.remote->address);
      ZoneEntry entry;
      (ip->is4() ? entry.a : entry.aaaa).push_back(*ip);
      zone->set(n.remote->name, std::move(entry));
      n.gatewayName = n.remote->name;
      n.url = tunnelUrl(n.remote->name, n.remote->port);
      return Err();
    }
    std::optional<Gateway> held;
    {
      // Works from a copy, so mu is not held while gateways start and stop. The caller's nodesMu,
      // or the single pass at startup, keeps other node changes out.
      std::lock_guard lock(mu);
      if (auto it = gateways.find(n.id); it != gateways.end()) held = it->second;
    }
    n.gatewayName = gatewayHost().first;
    // Four cases: going offline stops the gateway but keeps its entry; a changed mode swaps
    // certificates while it runs; a new or returning gateway is opened; an online one with the
    // same mode is left alone.
    if (held && !n.online) {
      stopGateway(n.id, false);
      // Certificates made when it comes back, or by a reissue meanwhile, follow the new mode.
      std::lock_guard lock(mu);
      gateways[n.id].connectionMode = n.connectionMode;
    } else if (held && held->endpoint && held->connectionMode != n.connectionMode) {
      // Signs the stored leaf again for the new mode, so the listener, the port and the dates stay
      // as they were.
      auto id = issueGatewayIdentity(*pki, held->leaf, n.connectionMode);
      if (!id) return id.error();
      if (Err e = held->endpoint->setIdentity(*id)) return e;
      if (held->tunnel) held->tunnel->setIdentity(*id);
      if (Err e = writeGatewayLeaves(held->endpoint->target(), *id)) return e;
      std::lock_guard lock(mu);
      gateways[n.id].connectionMode = n.connectionMode;
    } else if (!held || (!held->endpoint && n.online)) {
      // A gateway switched on again listens where it did, so the node keeps its URL.
      auto gw = openGateway(n, held ? held->port : firstPort,
                            held ? std::optional<LeafSpec>(held->leaf) : std::nullopt,
                            held ? held->hold : nullptr);
      if (!gw) return gw.error();
      if (!n.online) {
        // A node added offline still gets its port, so its URL leads somewhere that refuses.
        gw->tunnel->stop();
        gw->tunnel = nullptr;
        gw->endpoint->stop(kStopLimit);
        gw->endpoint = nullptr;
      }
      std::lock_guard lock(mu);
      // Stored only after the start has succeeded, so a failed start leaves the earlier entry in
      // place.
      gateways[n.id] = std::move(*gw);
    }
    std::lock_guard lock(mu);
    n.url = tunnelUrl(n.gatewayName, gateways[n.id].port);
    return Err();
  }

  // ---- start and stop ----

  Err listenOn(const std::string& target, const std::string& address, std::uint16_t port, const LeafSpec& leaf,
               bool proxy, std::size_t maxBody) {
    // Proxies get certificates from another issuer than the control and DoH listeners.
    auto issued = proxy ? pki->issueProxy(leaf) : pki->issueService(leaf);
    if (!issued) return issued.error();
    if (Err e = writeLeaf(target, *issued)) return e;
    ListenSpec params;
    params.target = target;
    params.address = address;
    // Port 0 lets the system choose, so a loopback testbed needs no privileged port. The number it
    // chose is read back from the server below for the endpoint list.
    params.port = opts.loopback ? 0 : port;
    params.tls = std::make_shared<TlsIdentity>(TlsIdentity{issued->chainPem, issued->keyPem});
    params.maxBodyBytes = maxBody;
    auto server = proxy ? proxies->listen(ex, *clock, std::move(params), serviceHandler(), rejectHandler())
                        : HttpServer::listen(ex, *clock, std::move(params), serviceHandler(), rejectHandler());
    if (!server) return server.error();
    fixedEndpoints.push_back({target, (*server)->address(), (*server)->port(),
                              urlFor("https", (*server)->address(), (*server)->port())});
    // reissue() finds the server through this list and signs the kept leaf again.
    servers.push_back({*server, leaf, proxy});
    return Err();
  }

  // Returns at the first error and leaves the listeners opened so far running; start() then calls
  // stop() to close them.
  Err startAll(Testbed& owner) {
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
      if (Err e = listenOn("control", opts.loopbackAddress, 0, controlLeaf, false, kMaxControlBodyBytes)) return e;
    } else {
      // One listener for each address, all under the target "control", so a fault or a reissue
      // aimed at that name covers them all.
      for (const auto& a : controlAddrs) {
        if (Err e = listenOn("control", a.toString(), c.controlPort, controlLeaf, false, kMaxControlBodyBytes)) {
          return e;
        }
      }
    }
    for (std::size_t i = 0; i < c.proxies.size(); ++i) {
      const auto& p = c.proxies[i];
      // Targets count from 1, so the first proxy is "proxy-1". Fault matching, route() and
      // reissue() go by these names, and route() relies on the "proxy-" and "doh-" prefixes.
      std::string target = "proxy-" + std::to_string(i + 1);
      // The leaf carries the configured address even when the proxy listens on loopback, so a
      // client that checks for that address still accepts it.
      if (Err e = listenOn(target, lb(p.address), p.port, leafFor(target, {}, {p.address}), true, kMaxServiceBodyBytes)) {
        return e;
      }
    }
    for (std::size_t i = 0; i < c.doh.size(); ++i) {
      const auto& d = c.doh[i].endpoint;
      std::string target = "doh-" + std::to_string(i + 1);
      if (Err e = listenOn(target, lb(d.address), d.port, leafFor(target, {}, {d.address}), false,
                           kMaxServiceBodyBytes)) {
        return e;
      }
    }
    // In the service namespace the first node's gateway is the gateway host's port 443; the
    // others, and every gateway on loopback, take free ports.
    bool first = true;
    for (Node n : opts.nodes) {
      // Remote nodes do not use up the 443 slot. For a remote node, then A, then B outside
      // loopback, the ports asked for are 0 (unused), 443 and 0, because first turns false only
      // after A.
      const std::uint16_t port = !opts.loopback && first && !n.remote ? 443 : 0;
      first = first && n.remote.has_value();
      // Runs before the add, so the catalog receives the node with its gateway name and URL filled
      // in.
      if (Err e = applyGateway(n, nullptr, port)) return e;
      if (Err e = nodes.add(std::move(n))) return e;
    }

    // Opened last, so the first admin call finds every other listener and node in place. An empty
    // setting means no admin listener.
    if (!opts.admin.empty()) {
      ListenSpec params;
      params.target = "admin";
      if (startsWith(opts.admin, "unix:")) {
        params.address = opts.admin;
      } else {
        // The last colon splits off the port, since an IPv6 address has colons of its own:
        // "[::1]:8080" gives "[::1]" and 8080, and the brackets are then stripped to "::1".
        std::size_t colon = opts.admin.rfind(':');
        if (colon == std::string::npos) return Err::make("testbed: admin address needs a port");
        params.address = opts.admin.substr(0, colon);
        if (params.address.size() > 2 && params.address.front() == '[') params.address = params.address.substr(1, params.address.size() - 2);
        // Only a literal address passes; a name such as "localhost" does not parse and is refused.
        auto ip = IpAddr::parse(params.address);
        // The admin API steers every fault: it never listens beyond this machine.
        if (!ip || !ip->isLoopback()) return Err::make("testbed: the admin API listens on loopback or a unix socket only");
        params.port = static_cast<std::uint16_t>(std::stoul(opts.admin.substr(colon + 1)));
      }
      params.maxBodyBytes = kMaxAdminBodyBytes;
      // The reject callback is empty, so connections refused here do not show up in the log of
      // service requests.
      auto server = HttpServer::listen(ex, *clock, std::move(params), adminHandler(owner),
                                       [](std::string_view, std::string_view, std::string_view, std::string_view) {});
      if (!server) return server.error();
      admin = *server;
      std::string url = startsWith(admin->address(), "unix:") ? admin->address()
                                                             : urlFor("http", admin->address(), admin->port());
      adminEndpoint = Endpoint{"admin", admin->address(), admin->port(), url};
    }
    return Err();
  }

  void stopAll() {
    if (stopped) return;
    stopped = true;
    faults.clear();  // lets hung requests go
    // Stopped before the service listeners, so no admin call can add a node or a fault while they
    // shut down.
    if (admin) admin->stop(kStopLimit);
    for (auto& s : servers) s.server->stop(kStopLimit);
    std::map<std::string, Gateway> gone;
    {
      std::lock_guard lock(mu);
      // The map is emptied under the lock and the gateways are stopped outside it, for the same
      // reason as in stopGateway(): their last requests may need mu.
      gone.swap(gateways);
    }
    for (auto& [id, gw] : gone) {
      if (gw.tunnel) gw.tunnel->stop();
      if (gw.endpoint) gw.endpoint->stop(kStopLimit);
    }
    // Let go only after the tunnels that share the device have been stopped.
    gatewayTun.reset();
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
  impl->ex = std::move(ex);
  // The Impl keeps a bare pointer, so a clock passed in the options must outlive the testbed.
  impl->clock = impl->opts.clock ? impl->opts.clock : &systemClock();
  impl->origin = impl->opts.origin.empty() ? impl->opts.config.controlOrigin : impl->opts.origin;
  impl->log = std::make_unique<RequestLog>(*impl->clock);
  impl->zone = std::make_unique<Zone>(impl->opts.config);

  if (impl->opts.pkiDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-testbed-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so afterwards tmpl is the path of the new
    // folder.
    if (!::mkdtemp(tmpl.data())) return Err::make("testbed: cannot make a temporary folder");
    impl->pkiDir = tmpl;
    impl->temporaryPki = true;
  } else {
    impl->pkiDir = impl->opts.pkiDir;
  }
  // The proxy CA is not made here: its certificate comes from the config and its key is the
  // built-in one, so the two must belong together.
  auto pki = Pki::generate(impl->clock->wallNow(), impl->opts.certValidity, impl->opts.config.proxyCaPem,
                           proxyCaKeyPem());
  if (!pki) return pki.error();
  impl->pki = std::move(*pki);
  if (Err e = impl->pki->writeRoots(impl->pkiDir)) return e;

  auto signer = TimeProofSigner::create(timeProofKeyPem(), impl->opts.config.labels.timeProof, impl->origin);
  if (!signer) return signer.error();
  impl->signer = std::move(*signer);
  // The callbacks keep this pointer. Moving the unique_ptr into the Testbed later does not move
  // the Impl, so the pointer stays right.
  Impl* self = impl.get();
  impl->proxies = std::make_unique<ControlProxyService>(ControlProxyOptions{
      impl->origin, impl->opts.config.labels.proxyLogin, impl->clock,
      // Tunnels lead only to the control server, named as its origin or as its bound address.
      [self](std::string_view host, std::uint16_t port) -> std::optional<TunnelTarget> {
        const Endpoint* control = nullptr;
        for (const auto& e : self->fixedEndpoints) {
          if (e.target == "control" && !control) control = &e;
          if (e.target == "control" && e.address == host && e.port == port) return TunnelTarget{e.address, e.port};
        }
        if (!control || host != self->opts.config.controlHost || port != self->opts.config.controlPort) {
          return std::nullopt;
        }
        return TunnelTarget{control->address, control->port};
      }});
  impl->leases = std::make_unique<LeaseService>(*impl->clock, impl->opts.leaseLifetime);
  impl->support = std::make_unique<SupportStore>(*impl->clock);
  ControlAuthOptions authOpts{impl->origin, impl->opts.config.labels.login, impl->opts.config.labels.enrollment,
                              self->gatewayHost().first, impl->pki->innerRoot(), impl->clock};
  // Completes the registration terms from the node as it is at that moment. A response means
  // refusal; nullopt means the terms are ready.
  authOpts.describeNode = [self](RegistrationTerms& terms, std::string_view deviceId) -> std::optional<HttpResponse> {
    auto node = self->nodes.find(terms.nodeId);
    if (!node) return HttpResponse::error(404, "node_unavailable");
    terms.gatewayHost = node->gatewayName;
    terms.gatewayUrl = node->url;
    terms.connectionLeases = node->leaseRequired;
    terms.connectionMode = node->connectionMode;
    terms.nameI18n = node->nameI18n;
    terms.regionI18n = node->regionI18n;
    // Only a node without leases gets its address at registration, and an empty pool gives a 503.
    // For a node that requires leases, expectedIP is left untouched.
    if (!node->leaseRequired) {
      auto address = self->leases->assignAddress(node->id, deviceId);
      if (!address) return HttpResponse::error(503, "pool_exhausted");
      terms.expectedIP = *address;
    }
    return std::nullopt;
  };
  impl->auth = std::make_unique<ControlAuth>(std::move(authOpts));
  impl->api = std::make_unique<ControlApi>(*impl->auth, impl->nodes, *impl->leases, *impl->support);

  std::unique_ptr<Testbed> tb(new Testbed(std::move(impl)));
  // The Testbed has to exist by now, since the admin handler is given a reference to it. On
  // failure, stop() closes whatever was opened already.
  if (Err e = tb->impl_->startAll(*tb)) {
    tb->stop();
    return e;
  }
  return tb;
}

void Testbed::stop() {
  if (impl_) impl_->stopAll();
}

std::vector<Endpoint> Testbed::endpoints() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Endpoint> out = impl_->fixedEndpoints;
  for (const auto& [id, gw] : impl_->gateways) {
    // Offline gateways are left out, though their ports stay held. An online one gives an entry
    // for each address it listens on.
    if (!gw.endpoint) continue;
    for (const auto& a : gw.endpoint->addresses()) {
      out.push_back({gw.endpoint->target(), a, gw.port, urlFor("https", a, gw.port)});
    }
  }
  if (impl_->adminEndpoint) out.push_back(*impl_->adminEndpoint);
  return out;
}

std::optional<Endpoint> Testbed::endpoint(std::string_view target) const {
  // Returns the first match, so with control on several addresses this is the first one opened.
  // The entry is copied because the list is a temporary.
  for (auto& e : endpoints()) {
    if (e.target == target) return e;
  }
  return std::nullopt;
}

const std::filesystem::path& Testbed::pkiDir() const { return impl_->pkiDir; }
const Pki& Testbed::pki() const { return *impl_->pki; }
const ServiceConfig& Testbed::config() const { return impl_->opts.config; }
const std::string& Testbed::origin() const { return impl_->origin; }
FaultTable& Testbed::faults() { return impl_->faults; }
RequestLog& Testbed::log() { return *impl_->log; }
Zone& Testbed::zone() { return *impl_->zone; }
LeaseService& Testbed::leases() { return *impl_->leases; }
SupportStore& Testbed::support() { return *impl_->support; }

// Null both for an unknown node and for one that is offline or remote.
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

std::vector<Node> Testbed::nodes() const { return impl_->nodes.list(); }

Result<Node> Testbed::addNode(const Json& node) {
  auto n = parseNode(node);
  if (!n) return n.error();
  std::lock_guard lock(impl_->nodesMu);
  // Checked before the gateway is touched, because applyGateway() would take the existing node's
  // gateway for this one's and change it.
  if (impl_->nodes.find(n->id)) return Err::make("node: \"" + n->id + "\" exists already");
  if (Err e = impl_->applyGateway(*n, nullptr, 0)) return e;
  if (Err e = impl_->nodes.add(*n)) return e;
  return n;
}

Result<Node> Testbed::changeNode(std::string_view id, const Json& change) {
  std::lock_guard lock(impl_->nodesMu);
  auto before = impl_->nodes.find(id);
  if (!before) return Err::make("node: no node \"" + std::string(id) + "\"");
  // The present node is passed along as the base for the change.
  auto n = parseNode(change, &*before);
  if (!n) return n.error();
  // Goes before the catalog update, so the node stored and returned has its new gateway name and
  // URL, and a failure leaves the catalog's old node in place.
  if (Err e = impl_->applyGateway(*n, &*before, 0)) return e;
  if (Err e = impl_->nodes.replace(*n)) return e;
  return n;
}

Err Testbed::removeNode(std::string_view id) {
  std::lock_guard lock(impl_->nodesMu);
  auto before = impl_->nodes.find(id);
  if (!before) return Err::make("node: no node \"" + std::string(id) + "\"");
  // Leaves the catalog first, so new registrations no longer find the node while its gateway is
  // stopping.
  impl_->nodes.remove(id);
  impl_->releaseRemoteName(*before, before->id);
  impl_->stopGateway(before->id, true);
  return Err();
}

void Testbed::setRelease(Json release) { impl_->api->setRelease(std::move(release)); }
Json Testbed::release() const { return impl_->api->release(); }
void Testbed::revokeTokens() { impl_->auth->revokeTokens(); }

Err Testbed::reissue(std::string_view target, WallTime notBefore, WallTime notAfter) {
  // Held throughout, so no gateway is swapped or stopped between signing its certificate and
  // installing it.
  std::lock_guard lock(impl_->mu);
  bool found = false;
  for (auto& [nodeId, gw] : impl_->gateways) {
    if (GatewayEndpoint::targetFor(nodeId) != target) continue;
    found = true;
    // The dates go into the stored leaf, so an offline gateway comes back with them; until then
    // only its certificate files change.
    gw.leaf.notBefore = notBefore;
    gw.leaf.notAfter = notAfter;
    auto id = issueGatewayIdentity(*impl_->pki, gw.leaf, gw.connectionMode);
    if (!id) return id.error();
    if (gw.endpoint) {
      if (Err e = gw.endpoint->setIdentity(*id)) return e;
      if (gw.tunnel) gw.tunnel->setIdentity(*id);
    }
    if (Err e = impl_->writeGatewayLeaves(std::string(target), *id)) return e;
  }
  // Does not end at the first match: several control listeners may share the target, and each gets
  // its own new certificate.
  for (auto& s : impl_->servers) {
    if (s.server->target() != target) continue;
    found = true;
    s.leaf.notBefore = notBefore;
    s.leaf.notAfter = notAfter;
    auto issued = s.proxy ? impl_->pki->issueProxy(s.leaf) : impl_->pki->issueService(s.leaf);
    if (!issued) return issued.error();
    // Replaces the identity on the running server, so its address and port do not change.
    if (Err e = s.server->setIdentity(std::make_shared<TlsIdentity>(TlsIdentity{issued->chainPem, issued->keyPem}))) {
      return e;
    }
    if (Err e = impl_->writeLeaf(std::string(target), *issued)) return e;
  }
  return found ? Err() : Err::make("testbed: no endpoint named " + std::string(target));
}

Err Testbed::exportPki(const std::filesystem::path& dir, const std::vector<std::string>& gatewayNames) const {
  // All names are checked before the folder is made, so one bad name means nothing is written.
  for (const auto& name : gatewayNames) {
    // The name becomes part of file names: nothing that could leave the folder.
    if (!exportableName(name)) return Err::make("pki: \"" + name + "\" is no host name or IP address");
  }
  std::error_code ec;
  // A folder that exists already is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err::fromCode(ec, "pki: create " + dir.string());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  const Pki& pki = *impl_->pki;
  // Points at the texts inside the Pki, so no further copies of the keys are made here.
  const std::pair<const char*, const std::string*> roots[] = {{"service-root.pem", &pki.serviceRoot().certPem},
                                                              {"service-root-key.pem", &pki.serviceRoot().keyPem},
                                                              {"inner-root.pem", &pki.innerRoot().certPem},
                                                              {"inner-root-key.pem", &pki.innerRoot().keyPem}};
  for (const auto& [file, text] : roots) {
    if (Err e = writeSecretFile(dir / file, *text)) return e;
  }
  for (const auto& name : gatewayNames) {
    std::vector<std::string> names;
    std::vector<IpAddr> addresses;
    // An address has to go into the certificate's address list and a host name into its name list,
    // because clients look for each in its own list.
    if (auto ip = IpAddr::parse(name)) {
      addresses.push_back(*ip);
    } else {
      names.push_back(name);
    }
    const LeafSpec leaf = impl_->leafFor(name, names, addresses);
    auto outer = pki.issueService(leaf);
    if (!outer) return outer.error();
    // The same names and dates as the outer certificate, from the inner issuer, so both expire
    // together.
    auto inner = pki.issueInner(leaf);
    if (!inner) return inner.error();
    // "gw.test" gives four files: gateway-gw.test.pem, gateway-gw.test-key.pem,
    // gateway-gw.test-inner.pem and gateway-gw.test-inner-key.pem.
    const std::string base = "gateway-" + name;
    const std::pair<std::string, const std::string*> files[] = {{base + ".pem", &outer->chainPem},
                                                                {base + "-key.pem", &outer->keyPem},
                                                                {base + "-inner.pem", &inner->chainPem},
                                                                {base + "-inner-key.pem", &inner->keyPem}};
    for (const auto& [file, text] : files) {
      if (Err e = writeSecretFile(dir / file, *text)) return e;
    }
  }
  return Err();
}

OrderedJson Testbed::statusJson() const {
  OrderedJson j;
  j["service"] = impl_->opts.config.service;
  j["origin"] = impl_->origin;
  j["pki"] = impl_->pkiDir.string();
  // Empty without an admin listener. With one, the admin endpoint also appears in the list below.
  j["admin"] = impl_->adminEndpoint ? impl_->adminEndpoint->url : "";
  OrderedJson list = OrderedJson::array();
  // endpoints() takes mu itself, so this must not be called with that lock held.
  for (const auto& e : endpoints()) {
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
