/*
 * Turns the text list of prefixes into sorted address ranges and answers whether an address falls
 * into one. Parse accepts the list as a whole or not at all, and builds one table of ranges per
 * family. Contains picks the table by family and searches it by halving, which is correct only
 * because Parse has enforced order and disjointness. Default keeps the one parsed copy, which is
 * not changed afterwards and so can be read without a lock.
 */
#include "host/country/dataset.h"

#include <algorithm>
#include <array>

#include "host/base/crypto.h"
#include "host/base/encoding.h"

namespace kv::country {

namespace embedded {
extern const unsigned char kList[];
extern const std::size_t kListSize;
}  // namespace embedded

const ErrTag errDataUnavailable{"country routing data unavailable"};

// The facts of data/country/cn-prefixes.txt (see its README). A regenerated list changes them
// together with the list; the country tests check that they agree with what is built in.
const ListFacts kBuiltinFacts{
    .updatedAt = "2026-06-18",
    .ipv4 = 5488,
    .ipv6 = 2012,
    .basis = "rir-delegation",
    .sha256 = "704ca1c845149ed7191a148806e4ecc899700e2096c24b5fb34d50894a5f917d",
};

namespace {

const std::vector<IpPrefix>& reservedRanges() {
  static const std::vector<IpPrefix> ranges = [] {
    std::vector<IpPrefix> v;
    for (const char* text : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                             "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3", "::/96", "::ffff:0:0/96", "fc00::/7",
                             "fe80::/10", "ff00::/8"}) {
      v.push_back(*IpPrefix::parse(text));
    }
    return v;
  }();
  return ranges;
}

std::uint64_t bigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::uint32_t key4(const IpAddr& a) {
  const auto b = a.bytes4();
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

Err unavailable() { return Err::make(errDataUnavailable); }

// The last range starting at or below `key` decides, since ranges are sorted and disjoint.
template <class Ranges, class Key>
bool inRanges(const Ranges& ranges, const Key& key) {
  // With ranges 10-19 and 30-39, key 25 finds 30-39 as the first range starting above it. The
  // range before it ends at 19, so the answer is no. Key 5 lies before every range and stops at
  // the begin check.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), key,
                             [](const Key& k, const auto& r) { return k < r.first; });
  if (it == ranges.begin()) return false;
  return !(std::prev(it)->last < key);
}

}  // namespace

bool PublicPrefix(const IpPrefix& p) {
  if (!p.valid()) return false;
  const IpAddr& a = p.addr();
  if (a.is4in6()) return false;
  static const IpAddr broadcast = IpAddr::v4({255, 255, 255, 255});
  if (a.isUnspecified() || a == broadcast || a.isLoopback() || a.isMulticast() || a.isLinkLocalUnicast()) return false;
  if (p.bits() < (a.is4() ? 8 : 16)) return false;
  // Overlap counts in both directions, so a prefix that merely contains a reserved range is
  // refused too.
  return std::none_of(reservedRanges().begin(), reservedRanges().end(),
                      [&p](const IpPrefix& r) { return p.overlaps(r); });
}

Result<Dataset> Parse(std::string_view data, std::string_view expectedDigest, std::size_t ipv4Count,
                      std::size_t ipv6Count) {
  if (data.size() > kMaxListBytes) return unavailable();
  const auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  // The digest covers the raw bytes, including a final newline, and is checked before any line is
  // interpreted.
  if (hexEncode(digest) != expectedDigest) return unavailable();

  std::string_view body = data;
  // One final newline is dropped so that it does not count as an extra, empty line. A second one
  // would remain and fail as an unparsable prefix.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (lines > kMaxListLines || lines != ipv4Count + ipv6Count) return unavailable();

  Dataset d;
  d.prefixes_.reserve(lines);
  d.v4_.reserve(ipv4Count);
  d.v6_.reserve(ipv6Count);
  std::size_t start = 0;
  for (std::size_t n = 0; n < lines; ++n) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    const std::string_view line = body.substr(start, end - start);
    start = end + 1;

    auto p = IpPrefix::parse(line);
    if (!p || !p->valid() || p->masked().toString() != line || !PublicPrefix(*p)) return unavailable();
    if (!d.prefixes_.empty()) {
      const IpPrefix& prev = d.prefixes_.back();
      // Strict ascent also excludes duplicates. Comparing with the previous prefix is enough: in
      // ascending order, a prefix reaching over a later one would also overlap its direct
      // successor.
      if (!(prev.addr() < p->addr()) || prev.overlaps(*p)) return unavailable();
    }
    d.prefixes_.push_back(*p);

    // The range's last address: the prefix's address with every host bit set.
    auto bytes = p->addr().bytes16();
    const int offset = p->addr().is4() ? 96 : 0;
    for (int bit = offset + p->bits(); bit < 128; ++bit) bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if (p->addr().is4()) {
      d.v4_.push_back({key4(p->addr()), key4(IpAddr::v4({bytes[12], bytes[13], bytes[14], bytes[15]}))});
    } else {
      const auto& first = p->addr().bytes16();
      d.v6_.push_back({{bigEndian64(first.data()), bigEndian64(first.data() + 8)},
                       {bigEndian64(bytes.data()), bigEndian64(bytes.data() + 8)}});
    }
  }
  if (d.v4_.size() != ipv4Count || d.v6_.size() != ipv6Count) return unavailable();
  return d;
}

bool Dataset::Contains(const IpAddr& a) const {
  if (!a.valid() || a.is4in6()) return false;
  if (a.is4()) return inRanges(v4_, key4(a));
  const auto& b = a.bytes16();
  return inRanges(v6_, U128{bigEndian64(b.data()), bigEndian64(b.data() + 8)});
}

std::string_view builtinList() {
  return {reinterpret_cast<const char*>(embedded::kList), embedded::kListSize};
}

Result<const Dataset*> Default() {
  // The static holds a failure as well as a success, so a failed parse is not tried again. The
  // returned pointer refers into it and must not be freed.
  static const Result<Dataset> parsed =
      Parse(builtinList(), kBuiltinFacts.sha256, kBuiltinFacts.ipv4, kBuiltinFacts.ipv6);
  if (!parsed) return parsed.error();
  return &*parsed;
}

OrderedJson chinaRouteInfo() {
  OrderedJson info;
  info["basis"] = kBuiltinFacts.basis;
  info["ipv4"] = kBuiltinFacts.ipv4;
  info["ipv6"] = kBuiltinFacts.ipv6;
  info["sha256"] = kBuiltinFacts.sha256;
  info["updatedAt"] = kBuiltinFacts.updatedAt;
  return info;
}

}  // namespace kv::country
