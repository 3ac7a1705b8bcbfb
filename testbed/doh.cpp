#include "testbed/doh.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

// ldns defines true and false as integers unless stdbool.h came first.
#include <stdbool.h>

#include <ldns/ldns.h>

#include "host/base/encoding.h"
#include "host/base/sync.h"

namespace kv::testbed {
namespace {

constexpr int kMaxAliasSteps = 16;
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeNxDomain = 3;
constexpr int kRcodeNotImp = 4;

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

ldns_rr* makeRr(const DnsRecord& r, const std::string& owner) {
  ldns_rr* rr = ldns_rr_new();
  ldns_rdf* name = ldns_dname_new_frm_str((owner + ".").c_str());
  ldns_rdf* data = nullptr;
  if (r.type == kTypeCname) {
    data = ldns_dname_new_frm_str((r.target + ".").c_str());
  } else if (r.type == kTypeA && r.address.is4()) {
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, r.address.data());
  } else if (r.type == kTypeAaaa) {
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, r.address.bytes16().data());
  }
  if (!rr || !name || !data) {
    ldns_rr_free(rr);
    ldns_rdf_deep_free(name);
    ldns_rdf_deep_free(data);
    return nullptr;
  }
  ldns_rr_set_owner(rr, name);
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(r.type));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, r.ttl);
  ldns_rr_push_rdf(rr, data);
  return rr;
}

// The records to send: the zone's answer, with the first owner spelled as the client asked, and
// repeated up to the fault's count (for tests of the client's answer limits).
std::vector<std::pair<DnsRecord, std::string>> answerRecords(const DnsAnswer& answer, std::string_view asked,
                                                              const Fault* fault) {
  std::vector<std::pair<DnsRecord, std::string>> out;
  const std::string canon = canonicalName(asked);
  std::string spelled(asked);
  if (!spelled.empty() && spelled.back() == '.') spelled.pop_back();
  for (const auto& r : answer.records) out.emplace_back(r, r.owner == canon ? spelled : r.owner);
  if (fault && fault->answers > 0 && !out.empty()) {
    const std::size_t natural = out.size();
    for (std::size_t i = 0; out.size() < static_cast<std::size_t>(fault->answers); ++i) {
      out.push_back(out[i % natural]);
    }
    out.resize(static_cast<std::size_t>(fault->answers));
  }
  return out;
}

// What a lying source says of `name`: the fault's addresses of the asked family, whatever the
// zone holds.
DnsAnswer zoneOrFault(const Zone& zone, std::string_view name, int type, const Fault* fault) {
  if (!fault || fault->addresses.empty()) return zone.resolve(name, type);
  DnsAnswer out;
  for (const auto& a : fault->addresses) {
    if ((type == kTypeA && a.is4()) || (type == kTypeAaaa && a.is6())) {
      out.records.push_back({canonicalName(name), type, a, {}, 60});
    }
  }
  return out;
}

Result<std::string> packWire(ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) {
    free(wire);
    return Err::make("doh: cannot pack the answer");
  }
  std::string out(reinterpret_cast<char*>(wire), size);
  free(wire);
  return out;
}

// Grows a packed answer to `size` bytes with an EDNS(0) padding option, so the message stays one
// that parses; sizes a padding option cannot reach get trailing zero bytes instead.
Result<std::string> padWire(ldns_pkt* pkt, std::string packed, std::int64_t size) {
  constexpr std::int64_t kOptOverhead = 11 + 4;  // OPT record header plus the option's own header
  const auto natural = static_cast<std::int64_t>(packed.size());
  if (size <= natural) return packed;
  const std::int64_t padding = size - natural - kOptOverhead;
  if (padding >= 0 && size <= static_cast<std::int64_t>(kMaxDnsMessageBytes) && !ldns_pkt_edns(pkt)) {
    std::string option(4 + static_cast<std::size_t>(padding), '\0');
    option[0] = 0;
    option[1] = 12;  // PADDING
    option[2] = static_cast<char>((padding >> 8) & 0xff);
    option[3] = static_cast<char>(padding & 0xff);
    ldns_pkt_set_edns_udp_size(pkt, 4096);
    ldns_pkt_set_edns_data(pkt, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, option.size(), option.data()));
    auto padded = packWire(pkt);
    if (padded && static_cast<std::int64_t>(padded->size()) == size) return padded;
  }
  packed.resize(static_cast<std::size_t>(size), '\0');
  return packed;
}

int parseType(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  if (t == "A") return kTypeA;
  if (t == "AAAA") return kTypeAaaa;
  if (t == "CNAME") return kTypeCname;
  if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return -1;
  }
  int v = std::stoi(t);
  return v >= 1 && v <= 65535 ? v : -1;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 254) return false;
  std::string absolute(name);
  if (absolute.back() != '.') absolute.push_back('.');
  ldns_rdf* rdf = ldns_dname_new_frm_str(absolute.c_str());
  bool ok = rdf != nullptr;
  ldns_rdf_deep_free(rdf);
  return ok;
}

boost::asio::awaitable<void> holdAnswer(const DnsAnswer& answer, Clock& clock, const Context& ctx) {
  if (answer.delay.count() > 0) co_await sleepFor(ctx, clock, answer.delay);
}

HttpResponse jsonReply(std::string_view name, int type, const DnsAnswer& answer, const Fault* fault) {
  OrderedJson body;
  body["Status"] = fault && fault->rcode ? *fault->rcode : answer.rcode;
  body["TC"] = fault && fault->truncated;
  body["RD"] = true;
  body["RA"] = true;
  body["AD"] = false;
  body["CD"] = false;
  std::string qname(name);
  if (qname.empty() || qname.back() != '.') qname.push_back('.');
  OrderedJson q;
  q["name"] = qname;
  q["type"] = type;
  body["Question"] = OrderedJson::array({q});
  auto records = answerRecords(answer, name, fault);
  if (!records.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& [r, owner] : records) {
      OrderedJson a;
      a["name"] = owner + ".";
      a["type"] = r.type;
      a["TTL"] = r.ttl;
      a["data"] = r.type == kTypeCname ? r.target + "." : r.address.toString();
      list.push_back(std::move(a));
    }
    body["Answer"] = std::move(list);
  }
  HttpResponse resp = HttpResponse::json(200, body);
  resp.setHeader("content-type", "application/dns-json");
  if (fault) padJson(resp.body, fault->bodySize);
  return resp;
}

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Zone::Zone(const ServiceConfig& config) {
  for (const auto& [role, host] : config.hosts) {
    ZoneEntry e;
    e.a = host.ipv4;
    e.aaaa = host.ipv6;
    initial_[canonicalName(host.name)] = e;
  }
  entries_ = initial_;
}

void Zone::set(std::string_view name, ZoneEntry entry) {
  std::lock_guard lock(mu_);
  entries_[canonicalName(name)] = std::move(entry);
}

bool Zone::erase(std::string_view name) {
  std::lock_guard lock(mu_);
  return entries_.erase(canonicalName(name)) > 0;
}

void Zone::reset() {
  std::lock_guard lock(mu_);
  entries_ = initial_;
}

std::optional<ZoneEntry> Zone::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(canonicalName(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

DnsAnswer Zone::resolve(std::string_view name, int type) const {
  std::lock_guard lock(mu_);
  DnsAnswer out;
  std::string current = canonicalName(name);
  std::set<std::string> seen{current};
  for (int step = 0; step <= kMaxAliasSteps; ++step) {
    auto it = entries_.find(current);
    if (it == entries_.end()) {
      out.rcode = kRcodeNxDomain;
      break;
    }
    const ZoneEntry& e = it->second;
    out.delay = std::max(out.delay, e.delay);
    if (type == kTypeA || type == kTypeAaaa) {
      for (const auto& a : type == kTypeA ? e.a : e.aaaa) out.records.push_back({current, type, a, {}, e.ttl});
    }
    if (e.cname.empty()) break;
    out.records.push_back({current, kTypeCname, {}, e.cname, e.ttl});
    if (type == kTypeCname) break;
    current = canonicalName(e.cname);
    if (!seen.insert(current).second) break;  // the cycle is in the answer; the client must spot it
  }
  // A CNAME record leads the records of its owner, as resolvers write them.
  std::stable_partition(out.records.begin(), out.records.end(),
                        [](const DnsRecord& r) { return r.type == kTypeCname; });
  return out;
}

OrderedJson Zone::json() const {
  std::lock_guard lock(mu_);
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, e] : entries_) {
    OrderedJson j;
    OrderedJson a = OrderedJson::array();
    for (const auto& ip : e.a) a.push_back(ip.toString());
    OrderedJson aaaa = OrderedJson::array();
    for (const auto& ip : e.aaaa) aaaa.push_back(ip.toString());
    j["a"] = std::move(a);
    j["aaaa"] = std::move(aaaa);
    if (!e.cname.empty()) j["cname"] = e.cname;
    if (e.delay.count()) j["delayMs"] = e.delay.count();
    j["ttl"] = e.ttl;
    out[name] = std::move(j);
  }
  return out;
}

Result<ZoneEntry> parseZoneEntry(const Json& entry) {
  if (!entry.is_object()) return Err::make("zone: entry is not an object");
  ZoneEntry e;
  for (const auto& [key, family] : {std::pair<const char*, int>{"a", 4}, {"aaaa", 6}}) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) continue;
    if (!it->is_array()) return Err::make(std::string("zone: \"") + key + "\" must be a list");
    for (const auto& v : *it) {
      auto ip = v.is_string() ? IpAddr::parse(v.get<std::string>()) : std::nullopt;
      if (!ip || (family == 4 ? !ip->is4() : !ip->is6())) {
        return Err::make(std::string("zone: bad address in \"") + key + "\"");
      }
      (family == 4 ? e.a : e.aaaa).push_back(*ip);
    }
  }
  auto cname = getString(entry, "cname");
  if (!cname) return cname.error();
  if (*cname) {
    if (!validName(**cname)) return Err::make("zone: bad alias target");
    e.cname = canonicalName(**cname);
  }
  auto delay = getInt64(entry, "delayMs");
  if (!delay) return delay.error();
  if (*delay && (**delay < 0 || **delay > 86'400'000)) return Err::make("zone: \"delayMs\" out of range");
  e.delay = std::chrono::milliseconds(delay->value_or(0));
  auto ttl = getInt64(entry, "ttl");
  if (!ttl) return ttl.error();
  if (*ttl && (**ttl < 0 || **ttl > 0x7fffffff)) return Err::make("zone: \"ttl\" out of range");
  e.ttl = static_cast<std::uint32_t>(ttl->value_or(60));
  return e;
}

boost::asio::awaitable<HttpResponse> dohReply(const HttpRequest& req, const Zone& zone, const Fault* fault,
                                              Clock& clock, const Context& ctx) {
  // The JSON form: GET with "name" and "type".
  if (req.method == "GET" && req.queryParam("name")) {
    std::string name = *req.queryParam("name");
    int type = parseType(req.queryParam("type").value_or("1"));
    if (!validName(name) || type < 0) co_return HttpResponse::error(400, "invalid_question");
    DnsAnswer answer = zoneOrFault(zone, name, type, fault);
    co_await holdAnswer(answer, clock, ctx);
    co_return jsonReply(name, type, answer, fault);
  }

  std::string message;
  if (req.method == "POST") {
    if (req.header("content-type").rfind("application/dns-message", 0) != 0) {
      co_return HttpResponse::error(415, "unsupported_media_type");
    }
    message = req.body;
  } else if (req.method == "GET" && req.queryParam("dns")) {
    auto decoded = base64Decode(*req.queryParam("dns"), Base64::UrlRaw);
    if (!decoded) co_return HttpResponse::error(400, "invalid_dns_parameter");
    message.assign(decoded->begin(), decoded->end());
  } else if (req.method == "GET") {
    co_return HttpResponse::error(400, "missing_question");
  } else {
    HttpResponse r = HttpResponse::error(405, "method_not_allowed");
    r.setHeader("allow", "GET, POST");
    co_return r;
  }
  if (message.size() < 12 || message.size() > kMaxDnsMessageBytes) {
    co_return HttpResponse::error(400, "invalid_dns_message");
  }
  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t*>(message.data()), message.size()) != LDNS_STATUS_OK) {
    co_return HttpResponse::error(400, "invalid_dns_message");
  }
  PktPtr query(parsed);

  PktPtr reply(ldns_pkt_new());
  if (!reply) co_return HttpResponse::error(500, "internal");
  std::uint16_t id = ldns_pkt_id(query.get());
  ldns_pkt_set_id(reply.get(), fault && fault->wrongId ? static_cast<std::uint16_t>(id + 1) : id);
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(query.get()));
  ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query.get()));
  ldns_pkt_set_ra(reply.get(), true);

  DnsAnswer answer;
  ldns_rr_list* questions = ldns_pkt_question(query.get());
  if (ldns_pkt_qr(query.get()) || ldns_pkt_get_opcode(query.get()) != LDNS_PACKET_QUERY ||
      ldns_rr_list_rr_count(questions) != 1) {
    answer.rcode = kRcodeFormErr;
  } else {
    ldns_rr* q = ldns_rr_list_rr(questions, 0);
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(q));
    if (ldns_rr_get_class(q) != LDNS_RR_CLASS_IN) {
      answer.rcode = kRcodeNotImp;
    } else {
      char* owner = ldns_rdf2str(ldns_rr_owner(q));
      std::string asked = owner ? owner : "";
      free(owner);
      // ldns writes escapes for unusual bytes; such names are simply unknown to the zone.
      answer = zoneOrFault(zone, asked, ldns_rr_get_type(q), fault);
      co_await holdAnswer(answer, clock, ctx);
      for (const auto& [r, spelled] : answerRecords(answer, asked, fault)) {
        if (ldns_rr* rr = makeRr(r, spelled)) ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr);
      }
    }
  }
  ldns_pkt_set_rcode(reply.get(), static_cast<uint8_t>(fault && fault->rcode ? *fault->rcode : answer.rcode));
  ldns_pkt_set_tc(reply.get(), fault && fault->truncated);

  auto packed = packWire(reply.get());
  if (!packed) co_return HttpResponse::error(500, "internal");
  if (fault && fault->bodySize > 0) {
    packed = padWire(reply.get(), std::move(*packed), fault->bodySize);
    if (!packed) co_return HttpResponse::error(500, "internal");
  }
  HttpResponse resp;
  resp.status = 200;
  resp.setHeader("content-type", "application/dns-message");
  resp.body = std::move(*packed);
  co_return resp;
}

}  // namespace kv::testbed
