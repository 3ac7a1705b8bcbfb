/*
 * Checks the country prefix list: parsing its text under a digest and two family counts, the rule
 * for public prefixes, and address lookup. Format cases go through parseOwn, which hashes the very
 * text it passes on, while the digest check itself is tried on the built-in list with one byte
 * changed. Lookup is probed first at hand-picked edges of a five-prefix list, then along the whole
 * built-in list, where addresses are turned into 128-bit integers and back so that neighbours can
 * be found by adding or subtracting one.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/country/dataset.h"

namespace kv::country {
namespace {

// The hex text is compared character by character with kBuiltinFacts.sha256, so the letter case
// that hexEncode produces matters.
std::string digestOf(std::string_view data) {
  return hexEncode(crypto::sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
}

// Parses a list under its own digest, so that only the format rules decide.
Result<Dataset> parseOwn(std::string_view data, std::size_t v4, std::size_t v6) {
  return Parse(data, digestOf(data), v4, v6);
}

// Dereferences the parse result unchecked, so the text must be a valid address literal.
IpAddr addr(const char* text) { return *IpAddr::parse(text); }

__extension__ using U128 = unsigned __int128;

U128 toU128(const IpAddr& a) {
  U128 v = 0;
  for (std::size_t i = 0; i < a.size(); ++i) v = v << 8 | a.data()[i];
  return v;
}

IpAddr fromU128(U128 v, bool v4) {
  if (v4) {
    return IpAddr::v4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
  std::array<std::uint8_t, 16> b{};
  // Fills from byte 15 backwards, taking the low eight bits and shifting them out, so the result
  // is in network order.
  for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return IpAddr::v6(b);
}

TEST(CountryDataset, BuiltInListPassesItsOwnCheckValues) {
  auto d = Default();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(Default().value(), *d);  // one shared instance

  // The facts the UI is told are those of the list really built in.
  EXPECT_EQ(digestOf(builtinList()), kBuiltinFacts.sha256);
  EXPECT_EQ((*d)->ipv4Count(), kBuiltinFacts.ipv4);
  EXPECT_EQ((*d)->ipv6Count(), kBuiltinFacts.ipv6);
  EXPECT_EQ((*d)->prefixes().size(), kBuiltinFacts.ipv4 + kBuiltinFacts.ipv6);
  // The counts, digest and date are spelled out here, so replacing the built-in list means
  // changing this literal as well as kBuiltinFacts.
  EXPECT_EQ(dumpJson(chinaRouteInfo()),
            "{\"basis\":\"rir-delegation\",\"ipv4\":5488,\"ipv6\":2012,"
            "\"sha256\":\"704ca1c845149ed7191a148806e4ecc899700e2096c24b5fb34d50894a5f917d\","
            "\"updatedAt\":\"2026-06-18\"}");
}

TEST(CountryDataset, OneChangedByteFailsTheDigestEvenWhenWellFormed) {
  std::string list(builtinList());
  // Pins the first line, since the edit below relies on index 4 being the third octet.
  ASSERT_EQ(list.substr(0, 11), "1.0.1.0/24\n");
  list[4] = '0';  // 1.0.0.0/24: still canonical, public and ascending
  auto r = Parse(list, kBuiltinFacts.sha256, kBuiltinFacts.ipv4, kBuiltinFacts.ipv6);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), errDataUnavailable));
  EXPECT_EQ(r.error().message(), "country routing data unavailable");
  // The same altered text parses under its own digest, which shows that the refusal above came
  // from the digest and not from the format.
  EXPECT_TRUE(parseOwn(list, kBuiltinFacts.ipv4, kBuiltinFacts.ipv6).ok());

  // The digest is compared as text: upper-case digits are another digest.
  std::string upper(kBuiltinFacts.sha256);
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(Parse(builtinList(), upper, kBuiltinFacts.ipv4, kBuiltinFacts.ipv6).ok());
}

TEST(CountryDataset, StrictFormat) {
  struct Case {
    const char* data;
    // Counts handed to Parse. Both must hold separately: one line of each family with counts 2 and
    // 0 is refused although the sum is right.
    std::size_t v4, v6;
    bool ok;
  };
  const Case cases[] = {
      {"1.0.1.0/24\n1.0.4.0/22\n2001:db8::/32\n", 2, 1, true},
      {"1.0.1.0/24\n1.0.4.0/22\n2001:db8::/32", 2, 1, true},  // no final line feed
      {"1.0.1.0/24\n\n1.0.4.0/22\n", 2, 0, false},            // empty line
      {"1.0.1.0/24\n1.0.4.0/22\n\n", 2, 0, false},            // empty last line
      {"1.0.1.0/24\r\n1.0.4.0/22\r\n", 2, 0, false},
      {"1.0.1.5/24\n", 1, 0, false},  // host bits set
      {"1.0.1.0/24\n1.0.1.0/24\n", 2, 0, false},
      {"1.0.0.0/16\n1.0.1.0/24\n", 2, 0, false},  // overlap
      {"1.0.4.0/22\n1.0.1.0/24\n", 2, 0, false},  // out of order
      {"2001:db8::/32\n1.0.1.0/24\n", 1, 1, false},  // IPv6 before IPv4
      {"1.0.1.0/24\n10.1.0.0/16\n", 2, 0, false},    // not public
      {"2001:DB8::/32\n", 0, 1, false},              // not the canonical text
      {"2001:0db8::/32\n", 0, 1, false},
      {"01.0.1.0/24\n", 1, 0, false},
      {" 1.0.1.0/24\n", 1, 0, false},
      {"1.0.1.0/24 # cn\n", 1, 0, false},
      {"1.0.1.0\n", 1, 0, false},  // a prefix, not an address
      {"1.0.1.0/24\n2001:db8::/32\n", 1, 0, false},  // line count differs from the counts
      {"1.0.1.0/24\n2001:db8::/32\n", 2, 0, false},  // family counts differ
      {"", 0, 0, false},
      {"\n", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = parseOwn(c.data, c.v4, c.v6);
    EXPECT_EQ(r.ok(), c.ok) << c.data;
    // A refused text gives the same error whichever rule it broke.
    if (!r.ok()) {
      EXPECT_TRUE(is(r.error(), errDataUnavailable)) << c.data;
    }
  }
}

TEST(CountryDataset, LineLimitHoldsWhateverTheCountsSay) {
  // Distinct ascending /24s inside 1.0.0.0/8.
  auto list = [](std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) {
      s += "1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    }
    return s;
  };
  EXPECT_TRUE(parseOwn(list(kMaxListLines), kMaxListLines, 0).ok());
  EXPECT_FALSE(parseOwn(list(kMaxListLines + 1), kMaxListLines + 1, 0).ok());
  std::string big(kMaxListBytes + 1, '\n');
  EXPECT_FALSE(parseOwn(big, big.size(), 0).ok());
}

TEST(CountryDataset, PublicPrefix) {
  struct Case {
    const char* prefix;
    bool want;
  };
  const Case cases[] = {
      {"1.0.1.0/24", true},        {"2001:db8::/32", true},    {"223.255.252.0/23", true},
      {"10.1.0.0/16", false},      {"100.64.0.0/16", false},   {"100.127.0.0/16", false},
      {"192.168.1.0/24", false},   {"172.20.0.0/16", false},   {"1.0.0.0/7", false},
      {"0.0.0.0/8", false},        {"127.0.0.0/8", false},     {"169.254.0.0/16", false},
      {"224.0.0.0/4", false},      {"240.0.0.0/8", false},     {"255.255.255.255/32", false},
      {"fc00::/8", false},         {"2001:db8::/15", false},   {"::ffff:1.0.0.0/104", false},
      {"::1/128", false},          {"::/128", false},          {"fe80::/64", false},
      {"ff02::/16", false},        {"8.0.0.0/7", false},       {"11.0.0.0/8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicPrefix(*IpPrefix::parse(c.prefix)), c.want) << c.prefix;
  EXPECT_FALSE(PublicPrefix(IpPrefix()));
}

TEST(CountryDataset, ContainsAtPrefixEdges) {
  auto d = parseOwn("1.0.1.0/24\n1.0.4.0/22\n223.255.255.0/24\n2001:db8::/32\n2400:da00::/32\n", 3, 2);
  ASSERT_TRUE(d.ok());
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"1.0.0.255", false},  // below the first prefix
      {"0.0.0.0", false},
      {"1.0.1.0", true},
      {"1.0.1.255", true},
      {"1.0.2.0", false},  // just after
      {"1.0.3.255", false},
      {"1.0.4.0", true},
      {"1.0.7.255", true},
      {"1.0.8.0", false},
      {"223.255.255.255", true},  // last IPv4 address of all
      {"255.255.255.255", false},
      {"::ffff:1.0.1.1", false},  // mapped form of a listed IPv4 address
      {"::1.0.1.1", false},
      {"::", false},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db9::", false},
      {"2400:da00::1", true},
      {"2400:da01::", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(d->Contains(addr(c.address)), c.want) << c.address;
  EXPECT_FALSE(d->Contains(IpAddr()));
}

// Every prefix of the real list: its first and last address are held, and the addresses just
// outside are held exactly when a neighbouring prefix touches it.
TEST(CountryDataset, ContainsMatchesTheBuiltInListAtEveryEdge) {
  auto d = Default();
  ASSERT_TRUE(d.ok());
  const auto& ps = (*d)->prefixes();
  struct Span {
    // Both bounds are inclusive, so a range ending at the highest address needs no value beyond
    // it.
    U128 first, last;
    bool v4;
  };
  std::vector<Span> spans;
  for (const auto& p : ps) {
    const bool v4 = p.addr().is4();
    // A /22 in IPv4 leaves 10 host bits, so last is first + 1023. The shift below needs fewer than
    // 128 host bits, which rules out an IPv6 /0.
    const int hostBits = (v4 ? 32 : 128) - p.bits();
    const U128 first = toU128(p.addr());
    spans.push_back({first, first + ((U128{1} << hostBits) - 1), v4});
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    // The highest address of the family has no successor: for IPv4, fromU128 would cut 0x100000000
    // down to 0.0.0.0.
    const U128 top = s.v4 ? U128{0xffffffff} : ~U128{0};
    EXPECT_TRUE((*d)->Contains(fromU128(s.first, s.v4))) << ps[i].toString();
    EXPECT_TRUE((*d)->Contains(fromU128(s.last, s.v4))) << ps[i].toString();
    if (s.first > 0) {
      // Looking at the direct neighbour is enough because the list is ascending and free of
      // overlap. The family must match too, since the two families' numbers share one range.
      const bool touches = i > 0 && spans[i - 1].v4 == s.v4 && spans[i - 1].last + 1 == s.first;
      EXPECT_EQ((*d)->Contains(fromU128(s.first - 1, s.v4)), touches) << ps[i].toString();
    }
    if (s.last < top) {
      const bool touches = i + 1 < spans.size() && spans[i + 1].v4 == s.v4 && spans[i + 1].first == s.last + 1;
      EXPECT_EQ((*d)->Contains(fromU128(s.last + 1, s.v4)), touches) << ps[i].toString();
    }
    if (s.v4) {
      EXPECT_FALSE((*d)->Contains(IpAddr::parse("::ffff:" + fromU128(s.first, true).toString()).value()));
    }
  }
}

}  // namespace
}  // namespace kv::country
