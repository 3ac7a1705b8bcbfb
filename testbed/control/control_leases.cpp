#include "testbed/control/control_leases.h"

#include <algorithm>
#include <cstdio>

#include "host/base/crypto.h"
#include "host/base/encoding.h"

namespace kv::testbed {
namespace {

namespace lease = connectionlease;

constexpr std::string_view kPrefix = "/v1/connection/";
constexpr std::size_t kMaxLeaseBody = 8192;  // a lease or a request object is far below this
constexpr std::int64_t kIPv4Prefix = 24;
constexpr std::int64_t kIPv6Prefix = 120;
constexpr const char* kTunnelDns4 = "10.77.0.1";
constexpr const char* kTunnelDns6 = "fd77:7674::1";

bool lowerHex(std::string_view s, std::size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ipv4For(int host) { return "10.77.0." + std::to_string(host); }

// The tunnel's IPv6 address carries the IPv4 address's last octet as its last byte.
std::string ipv6For(int host) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", host);
  return std::string("fd77:7674::") + hex;
}

HttpResponse refuse(int status, std::string_view code) { return HttpResponse::error(status, code); }

const char* stateWord(GrantedLease::State s) {
  switch (s) {
    case GrantedLease::State::Active: return "active";
    case GrantedLease::State::Superseded: return "superseded";
    case GrantedLease::State::Ended: return "ended";
  }
  return "";
}

}  // namespace

LeaseService::LeaseService(Clock& clock, Duration lifetime) : clock_(clock), lifetime_(lifetime) {}

bool LeaseService::handles(std::string_view path) {
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view op = path.substr(kPrefix.size());
  return op == "status" || op == "migrate" || op == "reserve" || op == "renew" || op == "end";
}

std::int64_t LeaseService::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

HttpResponse LeaseService::reply(const HttpRequest& req, std::string_view deviceId, const NodeCatalog& nodes) {
  const std::string device(deviceId);
  const std::string_view op = std::string_view(req.path).substr(kPrefix.size());
  if (op == "status") {
    if (req.method != "GET") return refuse(405, "method_not_allowed");
    return status(req, device, nodes);
  }
  if (req.method != "POST") return refuse(405, "method_not_allowed");
  auto body = parseJson(req.body, kMaxLeaseBody);
  if (!body || !body->is_object()) return refuse(400, "invalid_request");
  if (op == "migrate") return migrate(*body, device, nodes);
  if (op == "reserve") return reserve(*body, device, nodes);
  return renewOrEnd(*body, device, op == "end");
}

OrderedJson LeaseService::migrationJson(const Node& node, const std::string& deviceId) const {
  bool asked = false;
  if (auto d = devices_.find(deviceId); d != devices_.end()) asked = d->second.migrationAsked.count(node.id) > 0;
  const bool ready = asked && node.migrationReady;
  OrderedJson m = OrderedJson::object();
  m["state"] = ready ? "completed" : asked ? "pending" : "required";
  m["connectionReady"] = ready;
  return m;
}

HttpResponse LeaseService::status(const HttpRequest& req, const std::string& deviceId, const NodeCatalog& nodes) {
  auto node = nodes.find(req.queryParam("nodeId").value_or(""));
  if (!node) return refuse(404, "node_unavailable");
  OrderedJson body = OrderedJson::object();
  body["enabled"] = node->leasesEnabled;
  if (node->leasesEnabled) {
    std::lock_guard lock(mu_);
    body["migration"] = migrationJson(*node, deviceId);
  }
  return HttpResponse::json(200, body);
}

HttpResponse LeaseService::migrate(const Json& body, const std::string& deviceId, const NodeCatalog& nodes) {
  if (stringOr(body, "protocol") != kLeaseProtocol) return refuse(400, "connection_protocol_required");
  auto node = nodes.find(stringOr(body, "nodeId"));
  if (!node) return refuse(404, "node_unavailable");
  if (!node->leasesEnabled) return refuse(409, "connection_protocol_unavailable");
  if (!lowerHex(stringOr(body, "requestId"), 64)) return refuse(400, "invalid_connection_attempt");
  // The device says it no longer holds a profile of its own for the node; without that the
  // service would hand the same address out twice.
  if (!body.contains("localProfileRetired") || body["localProfileRetired"] != true) {
    return refuse(409, "migration_confirmation_required");
  }
  std::lock_guard lock(mu_);
  devices_[deviceId].migrationAsked.insert(node->id);
  OrderedJson out = OrderedJson::object();
  out["migration"] = migrationJson(*node, deviceId);
  return HttpResponse::json(200, out);
}

std::optional<int> LeaseService::hostLocked(const std::string& nodeId, const std::string& deviceId) {
  Pool& pool = pools_[nodeId];
  if (auto it = pool.byDevice.find(deviceId); it != pool.byDevice.end()) return it->second;
  for (int host = kFirstHost; host <= kLastHost; ++host) {
    if (pool.used.insert(host).second) {
      pool.byDevice[deviceId] = host;
      return host;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LeaseService::assignAddress(std::string_view nodeId, std::string_view deviceId) {
  std::lock_guard lock(mu_);
  auto host = hostLocked(std::string(nodeId), std::string(deviceId));
  if (!host) return std::nullopt;
  return ipv4For(*host);
}

HttpResponse LeaseService::reserve(const Json& body, const std::string& deviceId, const NodeCatalog& nodes) {
  auto node = nodes.find(stringOr(body, "nodeId"));
  if (!node) return refuse(404, "node_unavailable");
  if (!node->leasesEnabled) return refuse(409, "connection_protocol_unavailable");
  const std::string requestId = stringOr(body, "requestId");
  if (!lowerHex(requestId, 64)) return refuse(400, "invalid_connection_attempt");

  std::lock_guard lock(mu_);
  Device& device = devices_[deviceId];
  if (auto seen = device.requests.find(requestId); seen != device.requests.end()) {
    // A repeated request (the answer was lost on its way) gets the same lease, never a second one.
    auto it = leases_.find(seen->second);
    if (it == leases_.end() || it->second.nodeId != node->id || it->second.state != GrantedLease::State::Active) {
      return refuse(409, "connection_request_conflict");
    }
    return HttpResponse::json(200, lease::toJson(it->second.lease));
  }
  if (!device.migrationAsked.count(node->id) || !node->migrationReady) {
    return refuse(409, "migration_confirmation_required");
  }
  auto host = hostLocked(node->id, deviceId);
  if (!host) return refuse(503, "pool_exhausted");

  std::uint8_t raw[32];
  if (crypto::randomBytes(raw)) return refuse(500, "random_source_failed");
  lease::Configuration c;
  c.Protocol = std::string(kLeaseProtocol);
  c.Attempt = hexEncode(raw);
  // Seconds since the epoch as a floor keep epochs growing when the testbed starts anew, so a
  // lease a host still holds from an earlier run never outranks a new one.
  const std::int64_t now = nowMs();
  c.Epoch = std::max(device.lastEpoch + 1, now / 1000);
  device.lastEpoch = c.Epoch;
  c.Generation = ++device.generations[node->id];
  c.ExpiresAt = now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count();
  c.Network.IPv4 = ipv4For(*host);
  c.Network.IPv4Prefix = kIPv4Prefix;
  c.Network.IPv6 = ipv6For(*host);
  c.Network.IPv6Prefix = kIPv6Prefix;
  c.Network.DNS = {kTunnelDns4, kTunnelDns6};
  c.Network.MTU = lease::kLeaseMtu;

  for (auto& [attempt, held] : leases_) {
    if (held.deviceId == deviceId && held.state == GrantedLease::State::Active) {
      held.state = GrantedLease::State::Superseded;
    }
  }
  leases_[c.Attempt] = GrantedLease{c, deviceId, node->id, GrantedLease::State::Active};
  order_.push_back(c.Attempt);
  device.requests[requestId] = c.Attempt;
  pruneLocked();
  return HttpResponse::json(200, lease::toJson(c));
}

HttpResponse LeaseService::renewOrEnd(const Json& body, const std::string& deviceId, bool end) {
  auto sent = lease::decodeConfiguration(body);
  if (!sent || !lowerHex(sent->Attempt, 64)) return refuse(400, "invalid_connection_attempt");
  std::lock_guard lock(mu_);
  auto it = leases_.find(sent->Attempt);
  // Another device's attempt is as unknown to this one as an attempt never made.
  if (it == leases_.end() || it->second.deviceId != deviceId) return refuse(404, "connection_attempt_not_found");
  GrantedLease& held = it->second;
  const lease::Configuration& granted = held.lease;
  if (sent->Protocol != granted.Protocol || sent->Epoch != granted.Epoch || sent->Generation != granted.Generation ||
      !(sent->Network == granted.Network)) {
    return refuse(409, "connection_attempt_mismatch");
  }
  if (end) {
    held.state = GrantedLease::State::Ended;
    OrderedJson out = OrderedJson::object();
    out["attemptId"] = granted.Attempt;
    out["ended"] = true;
    return HttpResponse::json(200, out);
  }
  if (held.state == GrantedLease::State::Superseded) return refuse(409, "connection_superseded");
  const std::int64_t now = nowMs();
  if (held.state == GrantedLease::State::Ended || now >= granted.ExpiresAt) {
    return refuse(409, "connection_state_conflict");
  }
  held.lease.ExpiresAt = now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count();
  return HttpResponse::json(200, lease::toJson(held.lease));
}

void LeaseService::pruneLocked() {
  for (auto it = order_.begin(); order_.size() > kMaxLeases && it != order_.end();) {
    auto held = leases_.find(*it);
    if (held != leases_.end() && held->second.state == GrantedLease::State::Active) {
      ++it;
      continue;
    }
    if (held != leases_.end()) {
      // Its request id goes with it; a repeat of that request is then a new one.
      std::erase_if(devices_[held->second.deviceId].requests, [&](const auto& r) { return r.second == *it; });
      leases_.erase(held);
    }
    it = order_.erase(it);
  }
}

std::optional<GrantedLease> LeaseService::findLease(std::string_view attemptId) const {
  std::lock_guard lock(mu_);
  auto it = leases_.find(std::string(attemptId));
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LeaseService::legacyAddress(std::string_view nodeId, std::string_view deviceId) const {
  std::lock_guard lock(mu_);
  auto pool = pools_.find(std::string(nodeId));
  if (pool == pools_.end()) return std::nullopt;
  auto it = pool->second.byDevice.find(std::string(deviceId));
  if (it == pool->second.byDevice.end()) return std::nullopt;
  return ipv4For(it->second);
}

std::vector<GrantedLease> LeaseService::leases() const {
  std::lock_guard lock(mu_);
  std::vector<GrantedLease> out;
  for (const auto& attempt : order_) {
    if (auto it = leases_.find(attempt); it != leases_.end()) out.push_back(it->second);
  }
  return out;
}

OrderedJson grantedLeaseJson(const GrantedLease& g) {
  OrderedJson j = OrderedJson::object();
  j["lease"] = connectionlease::toJson(g.lease);
  j["deviceId"] = g.deviceId;
  j["nodeId"] = g.nodeId;
  j["state"] = stateWord(g.state);
  return j;
}

}  // namespace kv::testbed
