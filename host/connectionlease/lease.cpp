/*
 * Converts leases and renewal records between JSON and structs, and judges whether they may be
 * used. The decoders check only JSON types, so a decoded value still has to go through Validate or
 * Valid before anyone relies on it. Configuration::Validate checks the lease's own fields and then
 * hands over to Network::Validate, which sends each address through Address. Renewal::Record and
 * ParseRenewal are the two directions of the prefixed record. The functions share no mutable
 * state.
 */
#include "host/connectionlease/lease.h"

#include <algorithm>

namespace kv::connectionlease {

const ErrTag errInvalidLeaseAddress{"invalid lease address"};
const ErrTag errUnsupportedInterface{"unsupported interface parameters"};
const ErrTag errInvalidIPv6Prefix{"invalid IPv6 prefix"};
const ErrTag errIPv6PrefixWithoutAddress{"IPv6 prefix without address"};
const ErrTag errInvalidDnsCount{"invalid DNS count"};
const ErrTag errConflictingDns{"conflicting DNS address"};
const ErrTag errInvalidLease{"invalid or expired connection lease"};
const ErrTag errRenewalPayloadLimit{"renewal payload limit"};
const ErrTag errInvalidRenewalRecord{"invalid renewal record"};

namespace {

// The length must match exactly and upper-case digits fail, so an identifier has a single accepted
// spelling.
bool lowerHex(std::string_view s, std::size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isLinkLocalMulticast(const IpAddr& a) {
  const auto& b = a.bytes16();
  if (a.is4()) {
    const auto v4 = a.bytes4();
    return v4[0] == 224 && v4[1] == 0 && v4[2] == 0;  // 224.0.0.0/24
  }
  // The low four bits of the second byte are the scope and the high four are flags. The mask drops
  // the flags, so ff12::1 matches as well as ff02::1.
  return b[0] == 0xff && (b[1] & 0x0f) == 0x02;  // ff02::/16
}

// An IPv6 text with a zone ("fe80::1%eth0") is an address, just not one a lease may use: it earns
// the lease address error rather than the parser's.
bool isZonedIPv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  // A percent sign with nothing after it is not a zone, so "fe80::1%" stays an unparsable text.
  if (percent == std::string_view::npos || percent + 1 == text.size()) return false;
  auto base = IpAddr::parse(text.substr(0, percent));
  return base && base->is6();
}

bool isBroadcast(const IpAddr& a) {
  if (!a.is4()) return false;
  const auto v4 = a.bytes4();
  return v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
}

// ---- decoding helpers: absent keys keep the zero value, wrong types fail ----

Err readString(const Json& obj, std::string_view key, std::string& out) {
  auto v = getString(obj, key);
  if (!v) return v.error();
  // The result has two layers: the outer one carries a type error, the inner one is empty when
  // there is no value. In both cases `out` is left untouched.
  if (*v) out = std::move(**v);
  return {};
}

Err readInt(const Json& obj, std::string_view key, std::int64_t& out) {
  auto v = getInt64(obj, key);
  if (!v) return v.error();
  if (*v) out = **v;
  return {};
}

Err notAnObject(std::string_view what) { return Err::make(std::string(what) + ": not a JSON object"); }

}  // namespace

Result<IpAddr> Address(std::string_view text, bool ipv4) {
  const Err invalid = Err::make(errInvalidLeaseAddress);
  auto parsed = IpAddr::parse(text);
  // A text that parses but prints differently is refused. This gives each address one spelling,
  // which lets Network::Validate detect duplicates by comparing strings.
  if (!parsed || parsed->toString() != text) return invalid;
  const IpAddr& a = *parsed;
  if (ipv4 ? !a.is4() : (!a.is6() || a.is4in6())) return invalid;
  if (a.isUnspecified() || a.isLoopback() || a.isMulticast() || a.isLinkLocalUnicast() || isLinkLocalMulticast(a) ||
      isBroadcast(a)) {
    return invalid;
  }
  return a;
}

// The first failed check decides the error, so the order of the checks is visible to callers. A
// bad IPv4 prefix length and a wrong MTU share one error.
Err Network::Validate() const {
  if (auto a = Address(IPv4, true); !a) return a.error();
  if (IPv4Prefix < 1 || IPv4Prefix > 32 || MTU != kLeaseMtu) return Err::make(errUnsupportedInterface);
  if (!IPv6.empty()) {
    if (auto a = Address(IPv6, false); !a) return a.error();
    if (IPv6Prefix < 1 || IPv6Prefix > 128) return Err::make(errInvalidIPv6Prefix);
  } else if (IPv6Prefix != 0) {
    // Without an IPv6 address the prefix length must be exactly 0; a leftover 64 fails here.
    return Err::make(errIPv6PrefixWithoutAddress);
  }
  if (DNS.empty() || DNS.size() > 3) return Err::make(errInvalidDnsCount);
  for (std::size_t i = 0; i < DNS.size(); ++i) {
    const std::string& server = DNS[i];
    auto parsed = IpAddr::parse(server);
    // Text that is no address at all gets the parser's message. A zoned IPv6 address passes this
    // line and fails in Address below, which gives it the lease address error.
    if (!parsed && !isZonedIPv6(server)) return Err::make("ParseAddr(\"" + server + "\"): unable to parse IP");
    if (auto a = Address(server, parsed && parsed->is4()); !a) return a.error();
    // Only the entries before i are searched, so an entry never matches itself. With servers A, B,
    // A the third one, at i = 2, finds the first and is reported as repeated.
    const bool repeated = std::find(DNS.begin(), DNS.begin() + static_cast<std::ptrdiff_t>(i), server) !=
                          DNS.begin() + static_cast<std::ptrdiff_t>(i);
    // A DNS server may not be the interface's own address in either family.
    if (repeated || server == IPv4 || (!IPv6.empty() && server == IPv6)) return Err::make(errConflictingDns);
  }
  return {};
}

Err Configuration::Validate(std::int64_t nowMs) const {
  // The expiry is exclusive: at nowMs == ExpiresAt the lease has already ended. All these failures
  // share one error, and the network settings are looked at only after they pass.
  if (Protocol != kLeaseProtocol || !lowerHex(Attempt, 64) || Epoch <= 0 || Generation <= 0 || nowMs >= ExpiresAt) {
    return Err::make(errInvalidLease);
  }
  return Network.Validate();
}

// Epoch and Generation start at 1, while AuthEpoch and Sequence may be 0. Both times are known to
// be positive and in order before they are subtracted, so the difference cannot overflow. A window
// of 60000 ms passes and 60001 fails. Nonce, Node and Instance are not checked.
bool Renewal::Valid() const {
  return Protocol == kRenewalProtocol && lowerHex(Session, 32) && lowerHex(Attempt, 64) && Epoch > 0 &&
         Generation > 0 && AuthEpoch >= 0 && Sequence >= 0 && lowerHex(Challenge, 32) && IssuedAt > 0 &&
         ValidUntil > IssuedAt && ValidUntil - IssuedAt <= kMaxRenewalWindowMs;
}

Result<std::vector<std::uint8_t>> Renewal::Record() const {
  const std::string json = dumpJson(toJson(*this));
  // The limit counts the JSON alone. With the 12-byte prefix a full record has 1012 bytes, which
  // stays within the 1024 that ParseRenewal accepts.
  if (json.size() > kMaxRenewalJson) return Err::make(errRenewalPayloadLimit);
  std::vector<std::uint8_t> out;
  out.reserve(kRenewalPrefix.size() + json.size());
  out.insert(out.end(), kRenewalPrefix.begin(), kRenewalPrefix.end());
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

Result<Renewal> ParseRenewal(std::span<const std::uint8_t> record) {
  const std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  // Here the size covers the whole record, prefix included, and is checked before any JSON is
  // parsed.
  if (record.size() > kMaxRenewalRecord || !text.starts_with(kRenewalPrefix)) {
    return Err::make(errInvalidRenewalRecord);
  }
  auto json = parseJson(text.substr(kRenewalPrefix.size()), kMaxRenewalRecord);
  if (!json) return json.error();
  // A body of JSON null decodes without error to an empty Renewal, which Valid then refuses
  // because its protocol does not match.
  return decodeRenewal(*json);
}

// The order of the assignments is the order of the keys in the output, so moving a line changes
// the written text.
OrderedJson toJson(const Network& n) {
  OrderedJson j = OrderedJson::object();
  j["ipv4"] = n.IPv4;
  j["ipv4Prefix"] = n.IPv4Prefix;
  // Leaving the key out loses nothing: decodeNetwork keeps the empty string or 0 for an absent
  // key, so the value survives a round trip.
  if (!n.IPv6.empty()) j["ipv6"] = n.IPv6;
  if (n.IPv6Prefix != 0) j["ipv6Prefix"] = n.IPv6Prefix;
  j["dnsServers"] = n.DNS;
  j["mtu"] = n.MTU;
  return j;
}

OrderedJson toJson(const Configuration& c) {
  OrderedJson j = OrderedJson::object();
  j["protocol"] = c.Protocol;
  j["attemptId"] = c.Attempt;
  j["epoch"] = c.Epoch;
  j["generation"] = c.Generation;
  j["expiresAt"] = c.ExpiresAt;
  j["network"] = toJson(c.Network);
  return j;
}

OrderedJson toJson(const Renewal& r) {
  OrderedJson j = OrderedJson::object();
  j["protocol"] = r.Protocol;
  j["session"] = r.Session;
  j["attemptId"] = r.Attempt;
  j["epoch"] = r.Epoch;
  j["generation"] = r.Generation;
  j["authEpoch"] = r.AuthEpoch;
  j["sequence"] = r.Sequence;
  // From here on empty or zero fields are left out, whereas the counters above are written even
  // when they are 0.
  if (!r.Nonce.empty()) j["nonce"] = r.Nonce;
  if (!r.Challenge.empty()) j["challenge"] = r.Challenge;
  if (r.IssuedAt != 0) j["issuedAt"] = r.IssuedAt;
  if (r.ValidUntil != 0) j["validUntil"] = r.ValidUntil;
  if (!r.Node.empty()) j["node"] = r.Node;
  if (!r.Instance.empty()) j["instance"] = r.Instance;
  return j;
}

Result<Network> decodeNetwork(const Json& v) {
  Network n;
  if (v.is_null()) return n;
  if (!v.is_object()) return notAnObject("network");
  if (Err e = readString(v, "ipv4", n.IPv4)) return e;
  if (Err e = readInt(v, "ipv4Prefix", n.IPv4Prefix)) return e;
  if (Err e = readString(v, "ipv6", n.IPv6)) return e;
  if (Err e = readInt(v, "ipv6Prefix", n.IPv6Prefix)) return e;
  if (Err e = readInt(v, "mtu", n.MTU)) return e;
  // An absent or null list leaves DNS empty, which Validate later reports as a count error. A
  // single entry that is not a string fails the whole decode.
  if (auto it = v.find("dnsServers"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Err::make("json: \"dnsServers\" must be a list of strings");
    for (const auto& s : *it) {
      if (!s.is_string()) return Err::make("json: \"dnsServers\" must be a list of strings");
      n.DNS.push_back(s.get<std::string>());
    }
  }
  return n;
}

Result<Configuration> decodeConfiguration(const Json& v) {
  Configuration c;
  if (v.is_null()) return c;
  if (!v.is_object()) return notAnObject("connection lease");
  if (Err e = readString(v, "protocol", c.Protocol)) return e;
  if (Err e = readString(v, "attemptId", c.Attempt)) return e;
  if (Err e = readInt(v, "epoch", c.Epoch)) return e;
  if (Err e = readInt(v, "generation", c.Generation)) return e;
  if (Err e = readInt(v, "expiresAt", c.ExpiresAt)) return e;
  // A missing "network" and a null one both end as default settings, so it is Validate that
  // rejects such a lease.
  if (auto it = v.find("network"); it != v.end()) {
    auto n = decodeNetwork(*it);
    if (!n) return n.error();
    c.Network = std::move(*n);
  }
  return c;
}

Result<Renewal> decodeRenewal(const Json& v) {
  Renewal r;
  if (v.is_null()) return r;
  if (!v.is_object()) return notAnObject("renewal");
  // Each table row pairs a JSON key with a pointer to the member it fills. A new field needs a row
  // here and a line in toJson, or it is lost in one direction.
  struct Text {
    const char* key;
    std::string Renewal::*field;
  };
  struct Number {
    const char* key;
    std::int64_t Renewal::*field;
  };
  static constexpr Text kTexts[] = {{"protocol", &Renewal::Protocol}, {"session", &Renewal::Session},
                                    {"attemptId", &Renewal::Attempt}, {"nonce", &Renewal::Nonce},
                                    {"challenge", &Renewal::Challenge}, {"node", &Renewal::Node},
                                    {"instance", &Renewal::Instance}};
  static constexpr Number kNumbers[] = {{"epoch", &Renewal::Epoch},         {"generation", &Renewal::Generation},
                                        {"authEpoch", &Renewal::AuthEpoch}, {"sequence", &Renewal::Sequence},
                                        {"issuedAt", &Renewal::IssuedAt},   {"validUntil", &Renewal::ValidUntil}};
  // All texts are read before the numbers, so when one of each has the wrong type, the text's
  // error is returned.
  for (const auto& t : kTexts) {
    if (Err e = readString(v, t.key, r.*t.field)) return e;
  }
  for (const auto& n : kNumbers) {
    if (Err e = readInt(v, n.key, r.*n.field)) return e;
  }
  return r;
}

}  // namespace kv::connectionlease
