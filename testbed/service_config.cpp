#include "testbed/service_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "host/base/encoding.h"
#include "host/base/json.h"

namespace kv::testbed {
namespace {

constexpr std::size_t kMaxConfigBytes = 1 << 20;

Err bad(std::string_view what) { return Err::make("service config: " + std::string(what)); }

// "https://<host>[:port][/path]" into host and port; the path must equal `path` when given.
Result<EndpointAddress> parseHttpsUrl(std::string_view url, std::string_view path, bool needIp) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return bad("not an https URL: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view hostPort = rest.substr(0, slash);
  std::string_view urlPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (urlPath != path) return bad("unexpected path in " + std::string(url));
  std::string_view host = hostPort;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return bad("bad IPv6 literal in " + std::string(url));
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad port in " + std::string(url));
      port = after.substr(1);
    }
  } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  EndpointAddress out;
  out.url = std::string(url);
  out.port = 443;
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("bad port in " + std::string(url));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (auto ip = IpAddr::parse(host)) {
    out.address = *ip;
  } else if (needIp) {
    return bad("host is not an IP literal: " + std::string(url));
  }
  return out;
}

Result<std::string> requireString(const Json& obj, std::string_view key) {
  auto v = getString(obj, key);
  if (!v) return v.error();
  if (!*v) return bad("missing \"" + std::string(key) + "\"");
  return std::move(**v);
}

Result<std::vector<IpAddr>> addressList(const Json& obj, std::string_view key, int family) {
  std::vector<IpAddr> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array()) return bad("\"" + std::string(key) + "\" must be a list");
  for (const auto& item : *it) {
    auto ip = item.is_string() ? IpAddr::parse(item.get<std::string>()) : std::nullopt;
    if (!ip || (family == 4 ? !ip->is4() : !ip->is6())) return bad("bad address in \"" + std::string(key) + "\"");
    out.push_back(*ip);
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One DNS-over-HTTPS source: its provider, its endpoint, whether it speaks the wire format, and
// how long it waits before it answers.
Result<DohSourceConfig> parseDohSource(const Json& s) {
  if (!s.is_object()) return bad("\"dohSources\" must hold objects");
  DohSourceConfig src;
  auto provider = requireString(s, "provider");
  if (!provider) return provider.error();
  src.provider = *provider;
  auto endpoint = requireString(s, "endpoint");
  if (!endpoint) return endpoint.error();
  auto url = parseHttpsUrl(*endpoint, "/dns-query", true);
  if (!url) return url.error();
  src.endpoint = *url;
  auto wire = getBool(s, "wire");
  if (!wire) return wire.error();
  src.wire = wire->value_or(false);
  auto delay = getInt64(s, "delayMs");
  if (!delay) return delay.error();
  src.delayMs = static_cast<int>(delay->value_or(0));
  return src;
}

// One of the testbed's hosts: its name and addresses.
Result<HostAddresses> parseHost(const Json& h) {
  if (!h.is_object()) return bad("\"testbed.hosts\" entries must be objects");
  HostAddresses entry;
  auto name = requireString(h, "name");
  if (!name) return name.error();
  entry.name = lower(*name);
  auto v4 = addressList(h, "ipv4", 4);
  if (!v4) return v4.error();
  auto v6 = addressList(h, "ipv6", 6);
  if (!v6) return v6.error();
  entry.ipv4 = std::move(*v4);
  entry.ipv6 = std::move(*v6);
  return entry;
}

}  // namespace

Result<ServiceConfig> parseServiceConfig(std::string_view json) {
  auto doc = parseJson(json, kMaxConfigBytes);
  if (!doc) return doc.error().wrap("service config");
  if (!doc->is_object()) return bad("not an object");
  ServiceConfig c;

  auto service = requireString(*doc, "service");
  if (!service) return service.error();
  c.service = *service;

  auto origin = requireString(*doc, "controlOrigin");
  if (!origin) return origin.error();
  auto originUrl = parseHttpsUrl(*origin, "", false);
  if (!originUrl) return originUrl.error();
  c.controlOrigin = *origin;
  c.controlPort = originUrl->port;
  {
    std::string_view hostPort = std::string_view(*origin).substr(8);
    c.controlHost = lower(std::string(hostPort.substr(0, hostPort.rfind(':') == std::string_view::npos
                                                             ? hostPort.size()
                                                             : hostPort.rfind(':'))));
  }

  const Json* proxies = doc->contains("controlProxies") ? &(*doc)["controlProxies"] : nullptr;
  if (!proxies || !proxies->is_array()) return bad("\"controlProxies\" must be a list");
  for (const auto& p : *proxies) {
    if (!p.is_string()) return bad("\"controlProxies\" must hold URLs");
    auto url = parseHttpsUrl(p.get<std::string>(), "", true);
    if (!url) return url.error();
    c.proxies.push_back(*url);
  }

  const Json* doh = doc->contains("dohSources") ? &(*doc)["dohSources"] : nullptr;
  if (!doh || !doh->is_array()) return bad("\"dohSources\" must be a list");
  for (const auto& s : *doh) {
    auto src = parseDohSource(s);
    if (!src) return src.error();
    c.doh.push_back(std::move(*src));
  }
  auto small = getString(*doc, "dohSmallGroupProvider");
  if (!small) return small.error();
  c.dohSmallGroupProvider = small->value_or("");

  auto key = requireString(*doc, "timeProofPublicKey");
  if (!key) return key.error();
  auto der = base64Decode(*key);
  if (!der) return bad("\"timeProofPublicKey\" is not Base64");
  c.timeProofPublicKey = std::move(*der);

  auto ca = requireString(*doc, "proxyCaPem");
  if (!ca) return ca.error();
  c.proxyCaPem = *ca;

  const Json* labels = doc->contains("labels") ? &(*doc)["labels"] : nullptr;
  if (!labels || !labels->is_object()) return bad("\"labels\" must be an object");
  struct LabelField {
    const char* key;
    std::string* out;
  };
  const LabelField fields[] = {{"timeProof", &c.labels.timeProof},   {"proxyLogin", &c.labels.proxyLogin},
                               {"login", &c.labels.login},           {"enrollment", &c.labels.enrollment},
                               {"primaryResumeMac", &c.labels.primaryResumeMac}};
  for (const auto& f : fields) {
    auto v = requireString(*labels, f.key);
    if (!v) return v.error();
    *f.out = *v;
  }
  c.labels.primaryResumeMac.push_back('\0');

  if (auto tb = doc->find("testbed"); tb != doc->end() && tb->is_object()) {
    if (auto hosts = tb->find("hosts"); hosts != tb->end()) {
      if (!hosts->is_object()) return bad("\"testbed.hosts\" must be an object");
      for (const auto& [role, h] : hosts->items()) {
        auto entry = parseHost(h);
        if (!entry) return entry.error();
        c.hosts.emplace(role, std::move(*entry));
      }
    }
  }
  return c;
}

Result<ServiceConfig> builtinServiceConfig() { return parseServiceConfig(builtinServiceJson()); }

}  // namespace kv::testbed
