/*
 * Checks the connection lease, its network settings and the gateway renewal record, both as values
 * and in their encoded form. Most tests are tables: each case takes a fresh valid object from a
 * good* builder, changes what the case is about and compares the verdict, so a failure points at
 * that change. The other tests encode an object, compare the exact text and decode it again.
 * Decoding and validation are separate steps here: a decoder can accept input whose values would
 * not pass Validate or Valid.
 */
#include "host/connectionlease/lease.h"

#include <gtest/gtest.h>

namespace kv::connectionlease {
namespace {

// Attempt ids are 64 lower-case hex digits; the tables refuse 63 digits and upper case.
const std::string kAttempt(64, 'a');

// The valid baseline of the network cases. It leaves IPv6 and its prefix unset, so an IPv6 case
// must set both, and a prefix set alone is a fault.
Network goodNetwork() {
  Network n;
  n.IPv4 = "10.8.0.2";
  n.IPv4Prefix = 24;
  n.DNS = {"10.8.0.1"};
  n.MTU = 1280;
  return n;
}

// Passes Validate at the time 500'000 that the table uses, since ExpiresAt lies beyond it. The
// round-trip test also compares this object's exact JSON, so a changed value here must be changed
// there as well.
Configuration goodLease() {
  Configuration c;
  c.Protocol = "connection-lease-v1";
  c.Attempt = kAttempt;
  c.Epoch = 3;
  c.Generation = 7;
  c.ExpiresAt = 1'000'000;
  c.Network = goodNetwork();
  return c;
}

// Sits on several limits at once: the window is 65'000 - 5'000 = 60'000, the longest accepted, and
// AuthEpoch and Sequence are 0, the lowest accepted. Epoch and Generation must be above 0.
Renewal goodRenewal() {
  Renewal r;
  r.Protocol = "gateway-renewal-v1";
  r.Session = std::string(32, '0');
  r.Attempt = kAttempt;
  r.Epoch = 3;
  r.Generation = 7;
  r.AuthEpoch = 0;
  r.Sequence = 0;
  r.Challenge = std::string(32, 'f');
  r.IssuedAt = 5'000;
  r.ValidUntil = 65'000;
  return r;
}

// An Err tests true when it holds a failure. Mapping success to "ok" lets one text column in the
// tables state both outcomes.
std::string messageOf(const Err& e) { return e ? e.message() : "ok"; }

// The flag beside each text is the family asked for, not the one the text has, so a good address
// of the other family is refused. Besides the family, the spelling must be canonical:
// 2001:db8:0:0:0:0:0:1 names the same address as the accepted 2001:db8::1 and still fails.
TEST(Address, Table) {
  struct Case {
    const char* text;
    bool ipv4;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"10.8.0.2", true, true},
      {"2001:db8::1", false, true},
      {"10.8.0.02", true, false},          // leading zero
      {"::ffff:10.8.0.2", false, false},   // IPv4-mapped
      {"::ffff:10.8.0.2", true, false},
      {"2001:db8::1%eth0", false, false},  // zone
      {"2001:DB8::1", false, false},       // upper case
      {"2001:db8:0:0:0:0:0:1", false, false},  // not compressed
      {"127.0.0.1", true, false},
      {"169.254.3.4", true, false},
      {"224.0.0.1", true, false},
      {"239.1.2.3", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {"::", false, false},
      {"::1", false, false},
      {"fe80::1", false, false},
      {"ff02::1", false, false},
      {"ff0e::1", false, false},
      {"10.8.0.2", false, false},  // wrong family
      {"2001:db8::1", true, false},
      {" 10.8.0.2", true, false},
      {"", true, false},
  };
  for (const auto& c : kCases) {
    auto a = Address(c.text, c.ipv4);
    EXPECT_EQ(a.ok(), c.ok) << c.text;
    if (!c.ok) {
      // Every refusal gives this one message, even for text that is no address at all, such as the
      // empty string. The DNS cases of the network table differ there.
      EXPECT_EQ(a.error().message(), "invalid lease address") << c.text;
    }
  }
}

TEST(Network, Validate) {
  struct Case {
    const char* why;
    void (*change)(Network&);
    const char* want;
  };
  // The numeric limits are tested from both sides: IPv4 prefix 32 passes and 33 fails, IPv6 prefix
  // 128 passes and 129 fails, three DNS servers pass and four fail. DNS entries can fail in two
  // ways: text that does not parse gives the ParseAddr message, while fe80::1%eth0 parses and is
  // then refused as a lease address.
  const Case kCases[] = {
      {"valid", [](Network&) {}, "ok"},
      {"MTU 1500", [](Network& n) { n.MTU = 1500; }, "unsupported interface parameters"},
      {"prefix 0", [](Network& n) { n.IPv4Prefix = 0; }, "unsupported interface parameters"},
      {"prefix 33", [](Network& n) { n.IPv4Prefix = 33; }, "unsupported interface parameters"},
      {"prefix 32", [](Network& n) { n.IPv4Prefix = 32; }, "ok"},
      {"bad IPv4", [](Network& n) { n.IPv4 = "10.8.0.02"; }, "invalid lease address"},
      {"IPv6 address as IPv4", [](Network& n) { n.IPv4 = "2001:db8::1"; }, "invalid lease address"},
      {"IPv6 valid", [](Network& n) { n.IPv6 = "2001:db8::2", n.IPv6Prefix = 64; }, "ok"},
      {"IPv6 prefix 128", [](Network& n) { n.IPv6 = "2001:db8::2", n.IPv6Prefix = 128; }, "ok"},
      {"IPv6 prefix 0", [](Network& n) { n.IPv6 = "2001:db8::2", n.IPv6Prefix = 0; }, "invalid IPv6 prefix"},
      {"IPv6 prefix 129", [](Network& n) { n.IPv6 = "2001:db8::2", n.IPv6Prefix = 129; }, "invalid IPv6 prefix"},
      {"bad IPv6", [](Network& n) { n.IPv6 = "fe80::2", n.IPv6Prefix = 64; }, "invalid lease address"},
      {"prefix without IPv6", [](Network& n) { n.IPv6Prefix = 64; }, "IPv6 prefix without address"},
      {"no DNS", [](Network& n) { n.DNS.clear(); }, "invalid DNS count"},
      {"four DNS", [](Network& n) { n.DNS = {"10.8.0.1", "10.8.0.3", "10.8.0.4", "10.8.0.5"}; },
       "invalid DNS count"},
      {"three DNS of both families", [](Network& n) { n.DNS = {"10.8.0.1", "2001:db8::53", "9.9.9.9"}; }, "ok"},
      {"DNS twice", [](Network& n) { n.DNS = {"10.8.0.1", "10.8.0.1"}; }, "conflicting DNS address"},
      {"DNS is the tunnel address", [](Network& n) { n.DNS = {"10.8.0.2"}; }, "conflicting DNS address"},
      {"DNS is the tunnel IPv6", [](Network& n) { n.IPv6 = "2001:db8::2", n.IPv6Prefix = 64, n.DNS = {"2001:db8::2"}; },
       "conflicting DNS address"},
      {"DNS loopback", [](Network& n) { n.DNS = {"127.0.0.53"}; }, "invalid lease address"},
      {"DNS host name", [](Network& n) { n.DNS = {"dns.example"}; },
       "ParseAddr(\"dns.example\"): unable to parse IP"},
      {"DNS with a zone", [](Network& n) { n.DNS = {"fe80::1%eth0"}; }, "invalid lease address"},
      {"DNS with an empty zone", [](Network& n) { n.DNS = {"fe80::1%"}; },
       "ParseAddr(\"fe80::1%\"): unable to parse IP"},
  };
  for (const auto& c : kCases) {
    // A new copy for each case, as the change writes into it and would otherwise carry over to the
    // next one.
    Network n = goodNetwork();
    c.change(n);
    EXPECT_EQ(messageOf(n.Validate()), c.want) << c.why;
  }
}

TEST(Configuration, Validate) {
  struct Case {
    const char* why;
    void (*change)(Configuration&);
    const char* want;
  };
  // The lease's own faults share one message, while a fault in the network part comes through with
  // the network's own text. Expiry is strict: at time 500'000 a lease ending at 500'000 is already
  // expired, and one ending at 500'001 still holds.
  const Case kCases[] = {
      {"valid", [](Configuration&) {}, "ok"},
      {"expires now", [](Configuration& c) { c.ExpiresAt = 500'000; }, "invalid or expired connection lease"},
      {"expires 1 ms later", [](Configuration& c) { c.ExpiresAt = 500'001; }, "ok"},
      {"other protocol", [](Configuration& c) { c.Protocol = "connection-lease-v2"; },
       "invalid or expired connection lease"},
      {"upper-case attempt", [](Configuration& c) { c.Attempt = std::string(64, 'A'); },
       "invalid or expired connection lease"},
      {"63-digit attempt", [](Configuration& c) { c.Attempt = std::string(63, 'a'); },
       "invalid or expired connection lease"},
      {"epoch 0", [](Configuration& c) { c.Epoch = 0; }, "invalid or expired connection lease"},
      {"generation -1", [](Configuration& c) { c.Generation = -1; }, "invalid or expired connection lease"},
      {"network decides last", [](Configuration& c) { c.Network.MTU = 1400; }, "unsupported interface parameters"},
  };
  for (const auto& c : kCases) {
    Configuration lease = goodLease();
    c.change(lease);
    EXPECT_EQ(messageOf(lease.Validate(500'000)), c.want) << c.why;
  }
}

TEST(Configuration, JsonKeepsItsKeyOrderAndRoundTrips) {
  Configuration c = goodLease();
  // Without an IPv6 address, neither ipv6 nor ipv6Prefix is written. The comparison is on text, so
  // it fixes the key order too.
  EXPECT_EQ(dumpJson(toJson(c)),
            R"({"protocol":"connection-lease-v1","attemptId":")" + kAttempt +
                R"(","epoch":3,"generation":7,"expiresAt":1000000,)"
                R"("network":{"ipv4":"10.8.0.2","ipv4Prefix":24,"dnsServers":["10.8.0.1"],"mtu":1280}})");
  c.Network.IPv6 = "2001:db8::2";
  c.Network.IPv6Prefix = 64;
  const std::string text = dumpJson(toJson(c));
  // When set, the IPv6 pair stands between the IPv4 prefix and the DNS servers.
  EXPECT_NE(text.find(R"("ipv4Prefix":24,"ipv6":"2001:db8::2","ipv6Prefix":64,"dnsServers")"), std::string::npos);
  auto back = decodeConfiguration(*parseJson(text, 65536));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

// A wrong type is refused, not converted: 1e3 fails although its value is the whole number 1000.
// Unknown keys and absent fields are accepted, so a decoded lease still needs Validate.
TEST(Configuration, DecodingIsStrictAboutTypes) {
  struct Case {
    const char* json;
    bool ok;
  };
  constexpr Case kCases[] = {
      {R"({"epoch":"3"})", false},
      {R"({"epoch":3.5})", false},
      {R"({"epoch":1e3})", false},
      {R"({"network":[]})", false},
      {R"({"network":{"dnsServers":"10.8.0.1"}})", false},
      {R"({"network":{"dnsServers":[1]}})", false},
      {R"({"network":{"mtu":true}})", false},
      {R"({"unknown":1,"epoch":3})", true},
      {R"({"epoch":2,"epoch":3})", true},
      {R"([])", false},
  };
  for (const auto& c : kCases) {
    auto v = parseJson(c.json, 65536);
    // The text must parse as JSON first, so that a refusal below comes from the decoder and not
    // from the parser.
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(decodeConfiguration(*v).ok(), c.ok) << c.json;
  }
  EXPECT_EQ(decodeConfiguration(*parseJson(R"({"epoch":2,"epoch":3})", 100))->Epoch, 3) << "the last key wins";
}

TEST(Renewal, Valid) {
  struct Case {
    const char* why;
    void (*change)(Renewal&);
    bool valid;
  };
  // The window runs from 1 to 60'000. The case issued at 0 has a window of 1, so its start time is
  // what fails it. The extreme times differ by just 10 and must pass: a check that added 60'000 to
  // IssuedAt would overflow there, so the window has to be taken as a difference.
  const Case kCases[] = {
      {"valid", [](Renewal&) {}, true},
      {"window 60,000", [](Renewal& r) { r.ValidUntil = r.IssuedAt + 60'000; }, true},
      {"window 60,001", [](Renewal& r) { r.ValidUntil = r.IssuedAt + 60'001; }, false},
      {"window 0", [](Renewal& r) { r.ValidUntil = r.IssuedAt; }, false},
      {"issued at 0", [](Renewal& r) { r.IssuedAt = 0, r.ValidUntil = 1; }, false},
      {"31-digit challenge", [](Renewal& r) { r.Challenge.pop_back(); }, false},
      {"upper-case session", [](Renewal& r) { r.Session = std::string(32, 'A'); }, false},
      {"short attempt", [](Renewal& r) { r.Attempt.pop_back(); }, false},
      {"other protocol", [](Renewal& r) { r.Protocol = "gateway-renewal-v2"; }, false},
      {"epoch 0", [](Renewal& r) { r.Epoch = 0; }, false},
      {"generation 0", [](Renewal& r) { r.Generation = 0; }, false},
      {"negative auth epoch", [](Renewal& r) { r.AuthEpoch = -1; }, false},
      {"negative sequence", [](Renewal& r) { r.Sequence = -1; }, false},
      {"nonce, node and instance are free", [](Renewal& r) { r.Nonce = "x", r.Node = "?", r.Instance = " "; }, true},
      {"extreme times", [](Renewal& r) { r.IssuedAt = INT64_MAX - 10, r.ValidUntil = INT64_MAX; }, true},
  };
  for (const auto& c : kCases) {
    Renewal r = goodRenewal();
    c.change(r);
    EXPECT_EQ(r.Valid(), c.valid) << c.why;
  }
}

// Empty strings and zero times are left out and come back as the defaults, which is why the parsed
// record equals the original. A zero authEpoch is still written. Record also encodes a renewal
// that Valid would refuse, as this one has IssuedAt 0.
TEST(Renewal, RecordLeavesOutEmptyFieldsAndParsesBack) {
  Renewal r = goodRenewal();
  r.Sequence = 4;
  r.Nonce = std::string(32, 'e');
  r.Challenge.clear();
  r.IssuedAt = 0;
  r.ValidUntil = 0;
  auto rec = r.Record();
  ASSERT_TRUE(rec.ok());
  const std::string text(rec->begin(), rec->end());
  EXPECT_EQ(text, R"(vt-renew-v1:{"protocol":"gateway-renewal-v1","session":")" + std::string(32, '0') +
                      R"(","attemptId":")" + kAttempt +
                      R"(","epoch":3,"generation":7,"authEpoch":0,"sequence":4,"nonce":")" + std::string(32, 'e') +
                      R"("})");
  auto back = ParseRenewal(*rec);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);

  // The opposite case: node, instance, challenge and both times are present and must survive the
  // trip.
  Renewal full = goodRenewal();
  full.Node = "node-1";
  full.Instance = "i-2";
  auto fullBack = ParseRenewal(*full.Record());
  ASSERT_TRUE(fullBack.ok());
  EXPECT_EQ(*fullBack, full);
}

TEST(Renewal, RecordLimit) {
  Renewal r = goodRenewal();
  r.Node = std::string(2000, 'n');
  EXPECT_EQ(messageOf(r.Record().error()), "renewal payload limit");
  // The limit is on the JSON alone: exactly 1000 bytes still goes out.
  r.Node.clear();
  // The size of the JSON with an empty node in it: the text without the key plus the 10 bytes of
  // the key, its quotes and the comma. Each n then adds exactly one byte, as it needs no escaping,
  // so 1000 - base of them reach the limit.
  const std::size_t base = dumpJson(toJson(r)).size() + std::string(R"(,"node":"")").size();
  r.Node = std::string(1000 - base, 'n');
  ASSERT_EQ(dumpJson(toJson(r)).size(), 1000u);
  auto rec = r.Record();
  ASSERT_TRUE(rec.ok());
  // 1000 bytes of JSON after the 12 bytes of "vt-renew-v1:".
  EXPECT_EQ(rec->size(), 1012u);
  r.Node.push_back('n');
  EXPECT_EQ(messageOf(r.Record().error()), "renewal payload limit");
}

TEST(Renewal, ParseRenewalRefusals) {
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  std::string longer = "vt-renew-v1:{\"node\":\"" + std::string(1024, 'n') + "\"}";
  // The cut also removes the closing quote and brace, so the JSON is broken. The expected error is
  // still the record error, which shows that the length is judged before the JSON is decoded.
  longer.resize(1025);
  EXPECT_EQ(messageOf(ParseRenewal(bytes(longer)).error()), "invalid renewal record");
  EXPECT_EQ(messageOf(ParseRenewal(bytes("vt-renew-v2:{}")).error()), "invalid renewal record");
  EXPECT_EQ(messageOf(ParseRenewal(bytes("")).error()), "invalid renewal record");
  auto bare = ParseRenewal(bytes("vt-renew-v1:"));
  ASSERT_FALSE(bare.ok());
  // With the right prefix and nothing after it, the failure comes from the JSON step, and callers
  // can tell it from errInvalidRenewalRecord.
  EXPECT_FALSE(is(bare.error(), errInvalidRenewalRecord)) << "a JSON decoding error";
  EXPECT_FALSE(ParseRenewal(bytes(R"(vt-renew-v1:{"epoch":"1"})")).ok());
  auto unknown = ParseRenewal(bytes(R"(vt-renew-v1:{"epoch":1,"extra":[1,2]})"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Epoch, 1);
  // Parsing succeeds with the other fields at their defaults, so whoever parses a record must
  // still ask Valid before relying on it.
  EXPECT_FALSE(unknown->Valid());
}

}  // namespace
}  // namespace kv::connectionlease
