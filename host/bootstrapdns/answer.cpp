/*
 * Builds DNS queries and turns their replies, in wire form or as DoH JSON, into a short list of
 * addresses. A host is screened by Eligible; Question returns a message with its random id, and
 * the same id, host and type go to ParseWire, which matches the reply against them. ParseJson has
 * no id to compare and relies on the echoed question alone. Both parsers first check the reply as
 * a whole and then skip single records they cannot use, so success may carry an empty list. No
 * state is kept between calls.
 */
#include "host/bootstrapdns/answer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

// ldns defines true and false as integers unless stdbool.h came first.
#include <stdbool.h>

#ifdef _WIN32
// ldns's headers use Winsock's types and expect its headers to have come first.
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include <ldns/ldns.h>

#include "host/base/crypto.h"
#include "host/base/json.h"

namespace kv::bootstrapdns {

const ErrTag errDohRedirect{"DoH redirect rejected"};
const ErrTag errDohRequiresHttps{"DoH requires HTTPS"};
const ErrTag errDohHttpStatus{"DoH HTTP status"};
const ErrTag errDohBodyBound{"DoH body bound"};
const ErrTag errDohJsonRejected{"DoH JSON rejected"};
const ErrTag errDohMediaType{"DoH media type"};
const ErrTag errDnsResponseBound{"DNS response bound"};
const ErrTag errDnsHeaderRejected{"DNS header rejected"};
const ErrTag errDnsQuestionMismatch{"DNS question mismatch"};
const ErrTag errDnsNegative{"DNS negative response"};
const ErrTag errDnsAliasCycle{"DNS alias cycle"};

namespace {

// Entries must be lower case without a trailing dot, as Eligible compares them with a name in that
// form. Names without a dot are refused earlier, so the one-label entries match only as the last
// label.
constexpr std::array<std::string_view, 8> kLocalNames = {"localhost", "local",    "test", "invalid",
                                                         "example",   "internal", "lan",  "home.arpa"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the caller's text, so that text must outlive it. Just one dot goes: "a.."
// becomes "a.".
std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Sizes are compared first because this form of std::equal reads `b` for as long as `a` lasts.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Frees the packet together with its records, so every list, record or name obtained from it is
// borrowed and ends with it.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

Err ldnsError(ldns_status status) { return Err::make(std::string("dns: ") + ldns_get_errorstr_by_id(status)); }

// The absolute query name for `host`: one trailing "." removed, then one appended.
std::string absoluteName(std::string_view host) {
  // "example.com" and "example.com." both give "example.com."; an empty host gives ".", the root.
  std::string name(withoutTrailingDot(host));
  name.push_back('.');
  return name;
}

// A name in wire form with ASCII letters folded, for comparisons without regard to case. The
// label length bytes are at most 63, below every letter, so folding the whole form is safe.
std::string foldedWire(const ldns_rdf* dname) {
  const auto* data = reinterpret_cast<const char*>(ldns_rdf_data(dname));
  return lower(std::string_view(data, ldns_rdf_size(dname)));
}

// Empty when ldns cannot encode the name, which ParseWire reports as a question mismatch.
std::optional<std::string> foldedWireOf(std::string_view host) {
  ldns_rdf* raw = nullptr;
  const std::string name = absoluteName(host);
  if (ldns_str2rdf_dname(&raw, name.c_str()) != LDNS_STATUS_OK) return std::nullopt;
  RdfPtr rdf(raw);
  return foldedWire(rdf.get());
}

// The result belongs to `rr`. The type is checked so that callers may read the bytes as that type;
// a record without data gives null.
const ldns_rdf* firstRdf(const ldns_rr* rr, ldns_rdf_type type) {
  if (ldns_rr_rd_count(rr) < 1) return nullptr;
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  return rdf && ldns_rdf_get_type(rdf) == type ? rdf : nullptr;
}

}  // namespace

bool Eligible(std::string_view host) {
  if (IpAddr::parse(host)) return false;
  // A zoned IPv6 literal ("fe80::1%eth0") is an address as well.
  if (auto zone = host.find('%'); zone != std::string_view::npos) {
    // Only the part before "%" can parse as an address. When it is not IPv6, the host goes on to
    // the name checks.
    auto ip = IpAddr::parse(host.substr(0, zone));
    if (ip && ip->is6()) return false;
  }
  const std::string name = lower(withoutTrailingDot(host));
  // Refuses single labels, also "com." since its dot is already gone, and the empty host.
  if (name.find('.') == std::string::npos) return false;
  for (std::string_view local : kLocalNames) {
    if (name == local) return false;
    // The dot before the suffix keeps the match on whole labels: "printer.lan" is local, "my.vlan"
    // is not. The name must be strictly longer, or the index of that dot would be out of range.
    if (name.size() > local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0 &&
        name[name.size() - local.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

Result<DnsQuery> Question(std::string_view name, std::uint16_t type) {
  std::array<std::uint8_t, 2> idBytes{};
  if (Err e = crypto::randomBytes(idBytes)) return e;
  DnsQuery out;
  // The first byte is the high one: 0x12, 0x34 give 0x1234.
  out.id = static_cast<std::uint16_t>(idBytes[0] << 8 | idBytes[1]);

  ldns_rdf* qname = nullptr;
  const std::string absolute = absoluteName(name);
  if (ldns_status s = ldns_str2rdf_dname(&qname, absolute.c_str()); s != LDNS_STATUS_OK) return ldnsError(s);
  // The packet takes the name.
  PktPtr pkt(ldns_pkt_query_new(qname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return Err::make("dns: cannot build the query");
  // Must precede ldns_pkt2wire, which writes the id into the message; the caller gets the same
  // value in `out.id`.
  ldns_pkt_set_id(pkt.get(), out.id);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status s = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (s != LDNS_STATUS_OK) {
    std::free(wire);
    return ldnsError(s);
  }
  // ldns allocates `wire` with malloc, so the bytes are copied out and the buffer goes back
  // through std::free.
  out.message.assign(wire, wire + size);
  std::free(wire);
  return out;
}

Result<std::vector<IpAddr>> ParseWire(std::span<const std::uint8_t> message, std::string_view host,
                                      std::uint16_t type, std::uint16_t id) {
  // The header's answer count is checked before parsing, so a reply cannot make the parser build
  // thousands of records.
  if (message.size() < kMinWireBytes || message.size() > kMaxBodyBytes) return Err::make(errDnsResponseBound);
  // The answer count is big-endian: bytes 1, 2 mean 258. Reading bytes 6 and 7 relies on
  // kMinWireBytes being at least 8.
  const std::size_t announced = static_cast<std::size_t>(message[6]) << 8 | message[7];
  if (announced > kMaxWireAnswers) return Err::make(errDnsResponseBound);

  ldns_pkt* raw = nullptr;
  if (ldns_status s = ldns_wire2pkt(&raw, message.data(), message.size()); s != LDNS_STATUS_OK) {
    ldns_pkt_free(raw);
    return ldnsError(s);
  }
  PktPtr pkt(raw);
  // Both lists are borrowed from `pkt`; a null list counts as empty.
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  const std::size_t questionCount = questions ? ldns_rr_list_rr_count(questions) : 0;
  const std::size_t answerCount = answers ? ldns_rr_list_rr_count(answers) : 0;
  // The reply must carry our id, be a response to a plain query, be complete and hold one
  // question. Header counts and parsed lists are both checked, as the code below indexes the
  // lists.
  if (ldns_pkt_id(pkt.get()) != id || !ldns_pkt_qr(pkt.get()) || ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_QUERY ||
      ldns_pkt_tc(pkt.get()) || ldns_pkt_qdcount(pkt.get()) != 1 || questionCount != 1 ||
      ldns_pkt_ancount(pkt.get()) > kMaxWireAnswers || answerCount > kMaxWireAnswers) {
    return Err::make(errDnsHeaderRejected);
  }

  const ldns_rr* q = ldns_rr_list_rr(questions, 0);
  const auto expected = foldedWireOf(host);
  const std::string qname = foldedWire(ldns_rr_owner(q));
  // `expected` is tested before it is dereferenced. Names compare in folded wire form, so a server
  // may change the case of letters.
  if (!expected || qname != *expected || ldns_rr_get_type(q) != type || ldns_rr_get_class(q) != LDNS_RR_CLASS_IN) {
    return Err::make(errDnsQuestionMismatch);
  }
  // Tested after the question, so a negative result is reported only for the name and type that
  // were asked.
  if (ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR) return Err::make(errDnsNegative);

  // The owners whose records answer the question: the name and the aliases it leads to.
  std::set<std::string> owners{qname};
  std::string current = qname;
  // Each step scans all answers again, so aliases may come in any order. With a to b and b to c,
  // the owners become a, b, c and the next scan finds nothing. Reaching kMaxAliases is no error:
  // the walk stops and later owners are not added.
  for (int step = 0; step < kMaxAliases; ++step) {
    const ldns_rdf* target = nullptr;
    for (std::size_t i = 0; i < answerCount && !target; ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(answers, i);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_CNAME && ldns_rr_get_class(rr) == LDNS_RR_CLASS_IN &&
          foldedWire(ldns_rr_owner(rr)) == current) {
        target = firstRdf(rr, LDNS_RDF_TYPE_DNAME);
        // Leaves `target` null, which also ends the outer loop; the owners found so far still
        // count.
        if (!target) break;
      }
    }
    if (!target) break;
    current = foldedWire(target);
    // A failed insert means the name was seen before, as in a to b to a, or an alias to itself.
    if (!owners.insert(current).second) return Err::make(errDnsAliasCycle);
  }

  std::vector<IpAddr> out;
  for (std::size_t i = 0; i < answerCount && out.size() < kAddressesPerReply; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    // Records of other types or of owners outside the alias chain are passed over without failing
    // the reply.
    if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_get_type(rr) != type ||
        !owners.contains(foldedWire(ldns_rr_owner(rr)))) {
      continue;
    }
    if (type == kTypeA) {
      const ldns_rdf* rdf = firstRdf(rr, LDNS_RDF_TYPE_A);
      // The copy below takes exactly four bytes, so a record of another length must be skipped
      // here.
      if (!rdf || ldns_rdf_size(rdf) != 4) continue;
      std::array<std::uint8_t, 4> b{};
      std::copy_n(ldns_rdf_data(rdf), 4, b.begin());
      out.push_back(IpAddr::v4(b));
    } else if (type == kTypeAAAA) {
      const ldns_rdf* rdf = firstRdf(rr, LDNS_RDF_TYPE_AAAA);
      if (!rdf || ldns_rdf_size(rdf) != 16) continue;
      std::array<std::uint8_t, 16> b{};
      std::copy_n(ldns_rdf_data(rdf), 16, b.begin());
      out.push_back(IpAddr::v6(b));
    }
  }
  return out;
}

namespace {

// The JSON form decoded as a record with case-insensitive keys: a key of the wrong type is a
// decoding error, null counts as absent, other keys are ignored.
struct JsonReply {
  // Optional, so that a missing status differs from 0, which means success; ParseJson refuses a
  // missing one.
  std::optional<std::int64_t> status;
  bool truncated = false;
  struct Q {
    std::string name;
    std::int64_t type = 0;
  };
  struct A {
    std::int64_t type = 0;
    std::string data;
  };
  std::vector<Q> questions;
  std::vector<A> answers;
};

Err decodeError(std::string_view key, const char* want) {
  return Err::make("json: DoH reply field \"" + std::string(key) + "\" is not " + want);
}

// Leaves `out` untouched when the key is absent or null, so the field's default stands.
Err readInt(const OrderedJson& obj, std::string_view key, std::int64_t& out) {
  const OrderedJson* v = memberFold(obj, key);
  if (!v || v->is_null()) return Err();
  if (!readInt64(*v, out)) return decodeError(key, "an integer");
  return Err();
}

Err readText(const OrderedJson& obj, std::string_view key, std::string& out) {
  const OrderedJson* v = memberFold(obj, key);
  if (!v || v->is_null()) return Err();
  if (!v->is_string()) return decodeError(key, "a string");
  out = v->get<std::string>();
  return Err();
}

// Each element of the list under `key` as an object (null elements stay zero).
template <class T, class F>
Err readList(const OrderedJson& obj, std::string_view key, std::vector<T>& out, F each) {
  const OrderedJson* v = memberFold(obj, key);
  if (!v || v->is_null()) return Err();
  if (!v->is_array()) return decodeError(key, "a list");
  for (const auto& item : *v) {
    T t;
    if (!item.is_null()) {
      if (!item.is_object()) return decodeError(key, "a list of objects");
      if (Err e = each(item, t)) return e;
    }
    // Null elements are added too and count towards the list's size: a question list of one null
    // has size 1 and then fails on type 0.
    out.push_back(std::move(t));
  }
  return Err();
}

Result<JsonReply> decodeJsonReply(std::string_view body) {
  auto doc = parseOrderedJson(body, kMaxBodyBytes);
  if (!doc) return doc.error();
  JsonReply r;
  // A null document gives a record without status, which ParseJson then rejects.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return Err::make("json: DoH reply is not an object");
  // Read here rather than through readInt, which cannot tell an absent value from a number.
  if (const OrderedJson* s = memberFold(*doc, "Status"); s && !s->is_null()) {
    std::int64_t v = 0;
    if (!readInt64(*s, v)) return decodeError("Status", "an integer");
    r.status = v;
  }
  if (const OrderedJson* tc = memberFold(*doc, "TC"); tc && !tc->is_null()) {
    if (!tc->is_boolean()) return decodeError("TC", "a boolean");
    r.truncated = tc->get<bool>();
  }
  if (Err e = readList(*doc, "Question", r.questions, [](const OrderedJson& o, JsonReply::Q& q) -> Err {
        if (Err bad = readText(o, "Name", q.name)) return bad;
        return readInt(o, "Type", q.type);
      })) {
    return e;
  }
  if (Err e = readList(*doc, "Answer", r.answers, [](const OrderedJson& o, JsonReply::A& a) -> Err {
        if (Err bad = readInt(o, "Type", a.type)) return bad;
        return readText(o, "Data", a.data);
      })) {
    return e;
  }
  return r;
}

}  // namespace

Result<std::vector<IpAddr>> ParseJson(std::string_view body, std::string_view host, std::uint16_t type) {
  auto reply = decodeJsonReply(body);
  if (!reply) return reply.error();
  const JsonReply& r = *reply;
  // The order matters: the status is present before it is read, and the list has one element
  // before index 0 is used. "Example.com." matches "example.com".
  if (r.truncated || !r.status || *r.status != 0 || r.questions.size() != 1 || r.questions[0].type != type ||
      !equalFold(withoutTrailingDot(r.questions[0].name), withoutTrailingDot(host)) ||
      r.answers.size() > kMaxJsonAnswers) {
    return Err::make(errDohJsonRejected);
  }
  std::vector<IpAddr> out;
  for (const auto& a : r.answers) {
    if (out.size() >= kAddressesPerReply) break;
    // Alias entries drop out here when an address type was asked; answers are chosen by type, as
    // their owner names are not decoded.
    if (a.type != type) continue;
    auto ip = IpAddr::parse(a.data);
    // The text must be of the family asked for: "::1" under kTypeA is skipped. Any type other than
    // kTypeA is held to IPv6.
    if (!ip || (type == kTypeA ? !ip->is4() : !ip->is6())) continue;
    out.push_back(*ip);
  }
  return out;
}

}  // namespace kv::bootstrapdns
