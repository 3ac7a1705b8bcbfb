#include "host/base/ip.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(IpAddr, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.01", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.256", nullptr},
      {"192.0.2.1 ", nullptr},
      {" 192.0.2.1", nullptr},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs wins
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"12345::", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::parse(c.in);
    if (!c.canonical) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->toString(), c.canonical) << c.in;
  }
}

TEST(IpAddr, ClassesAndOrder) {
  auto a = [](const char* s) { return *IpAddr::parse(s); };
  EXPECT_TRUE(a("::ffff:10.0.0.1").is4in6());
  EXPECT_EQ(a("::ffff:10.0.0.1").unmap(), a("10.0.0.1"));
  EXPECT_NE(a("::ffff:10.0.0.1"), a("10.0.0.1"));
  EXPECT_TRUE(a("127.0.0.2").isLoopback());
  EXPECT_TRUE(a("::1").isLoopback());
  EXPECT_TRUE(a("169.254.1.1").isLinkLocalUnicast());
  EXPECT_TRUE(a("fe80::1").isLinkLocalUnicast());
  EXPECT_TRUE(a("239.1.1.1").isMulticast());
  EXPECT_TRUE(a("172.31.0.1").isPrivate());
  EXPECT_FALSE(a("172.32.0.1").isPrivate());
  EXPECT_LT(a("255.255.255.255"), a("::"));
  EXPECT_LT(a("10.0.0.1"), a("10.0.0.2"));

  // A zone tells two link-local addresses apart and travels in the text the socket layer reads.
  const IpAddr zoned = a("fe80::1").withZone(3);
  EXPECT_EQ(zoned.toString(), "fe80::1%3");
  EXPECT_NE(zoned, a("fe80::1"));
  EXPECT_LT(a("fe80::1"), zoned);
  EXPECT_EQ(a("10.0.0.1").withZone(3), a("10.0.0.1")) << "IPv4 has no zone";
  EXPECT_FALSE(IpAddr::parse("fe80::1%3")) << "parsed text stays strict";
}

TEST(IpPrefix, ParseMaskContainOverlap) {
  auto p = [](const char* s) { return *IpPrefix::parse(s); };
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0/33"));
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0/08"));
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0/"));
  EXPECT_FALSE(IpPrefix::parse("10.0.0.0"));
  EXPECT_FALSE(IpPrefix::parse("2001:db8::/129"));
  EXPECT_EQ(p("10.1.2.3/8").masked().toString(), "10.0.0.0/8");
  EXPECT_EQ(p("2001:db8::1/32").masked().toString(), "2001:db8::/32");
  EXPECT_EQ(p("10.1.2.3/0").masked().toString(), "0.0.0.0/0");
  EXPECT_EQ(p("192.0.2.129/25").masked().toString(), "192.0.2.128/25");
  EXPECT_TRUE(p("10.0.0.0/8").contains(*IpAddr::parse("10.255.0.1")));
  EXPECT_FALSE(p("10.0.0.0/8").contains(*IpAddr::parse("::ffff:10.0.0.1")));
  EXPECT_TRUE(p("10.0.0.0/8").overlaps(p("10.77.0.0/24")));
  EXPECT_TRUE(p("10.77.0.0/24").overlaps(p("0.0.0.0/1")));
  EXPECT_FALSE(p("10.0.0.0/8").overlaps(p("11.0.0.0/8")));
  EXPECT_FALSE(p("::/0").overlaps(p("0.0.0.0/0")));
  EXPECT_TRUE(p("192.0.2.1/32").isSingleIp());
}

}  // namespace
}  // namespace kv
