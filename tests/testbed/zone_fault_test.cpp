// The zone's answers and the fault table's matching, without sockets.
#include <gtest/gtest.h>

#include "testbed/doh.h"
#include "testbed/faults.h"

namespace kv::testbed {
namespace {

ZoneEntry alias(std::string target) {
  ZoneEntry e;
  e.cname = std::move(target);
  return e;
}

ZoneEntry address(std::string_view v4) {
  ZoneEntry e;
  e.a.push_back(*IpAddr::parse(v4));
  return e;
}

TEST(Zone, FollowsAliasesLikeARecursiveResolver) {
  Zone zone;
  zone.set("Name.Example.net.", alias("a1.example.net"));
  zone.set("a1.example.net", alias("a2.example.net"));
  zone.set("a2.example.net", address("192.0.2.7"));
  zone.set("loop.example.net", alias("back.example.net"));
  zone.set("back.example.net", alias("loop.example.net"));
  zone.set("dangling.example.net", alias("missing.example.net"));
  ZoneEntry mapped;
  mapped.aaaa.push_back(*IpAddr::parse("::ffff:192.0.2.9"));
  zone.set("mapped.example.net", mapped);

  auto chain = zone.resolve("name.example.net", kTypeA);
  EXPECT_EQ(chain.rcode, 0);
  ASSERT_EQ(chain.records.size(), 3u);
  EXPECT_EQ(chain.records[0].type, kTypeCname);
  EXPECT_EQ(chain.records[0].owner, "name.example.net");
  EXPECT_EQ(chain.records[1].target, "a2.example.net");
  EXPECT_EQ(chain.records[2].address.toString(), "192.0.2.7");

  auto loop = zone.resolve("loop.example.net", kTypeA);
  EXPECT_EQ(loop.rcode, 0);
  EXPECT_EQ(loop.records.size(), 2u) << "the cycle once round, for the client to notice";

  EXPECT_EQ(zone.resolve("dangling.example.net", kTypeA).rcode, 3);
  EXPECT_EQ(zone.resolve("nowhere.example.net", kTypeA).rcode, 3);
  auto nodata = zone.resolve("a2.example.net", kTypeAaaa);
  EXPECT_EQ(nodata.rcode, 0);
  EXPECT_TRUE(nodata.records.empty());
  auto m = zone.resolve("mapped.example.net", kTypeAaaa);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_TRUE(m.records[0].address.is4in6());

  zone.reset();
  EXPECT_EQ(zone.resolve("name.example.net", kTypeA).rcode, 3) << "reset goes back to the config's names";
}

TEST(Zone, DelayIsTheLongestAlongTheChain) {
  Zone zone;
  ZoneEntry first = alias("slow.example.net");
  first.delay = std::chrono::milliseconds(100);
  ZoneEntry slow = address("192.0.2.8");
  slow.delay = std::chrono::milliseconds(900);
  zone.set("fast.example.net", first);
  zone.set("slow.example.net", slow);
  EXPECT_EQ(zone.resolve("fast.example.net", kTypeA).delay, std::chrono::milliseconds(900));
}

TEST(FaultTable, NewestMatchWinsAndCountsRunOut) {
  FaultTable table;
  Fault standing;
  standing.target = "proxy-*";
  standing.path = "/v1/time";
  standing.status = 503;
  table.add(standing);
  Fault once;
  once.target = "proxy-2";
  once.path = "*";
  once.status = 404;
  once.remaining = 1;
  std::uint64_t onceId = table.add(once);

  struct Step {
    const char* target;
    const char* path;
    int status;  // 0: no fault
  };
  const Step steps[] = {
      {"control", "/v1/time", 0},   {"proxy-2", "/v1/time", 404}, {"proxy-2", "/v1/time", 503},
      {"proxy-1", "/v1/time", 503}, {"proxy-1", "/other", 0},
  };
  for (const auto& s : steps) {
    auto f = table.take(s.target, s.path);
    EXPECT_EQ(f ? f->status : 0, s.status) << s.target << " " << s.path;
  }
  EXPECT_FALSE(table.remove(onceId)) << "a spent fault is gone";
  ASSERT_EQ(table.list().size(), 1u);
  EXPECT_EQ(table.list()[0].hits, 2u);
  table.clear();
  EXPECT_TRUE(table.list().empty());
}

TEST(FaultTable, ParsesSwitchesStrictly) {
  struct Case {
    const char* want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"path":"/v1/time","status":503,"delayMs":400,"count":2})", true},
      {R"({"target":"doh-3","path":"/dns-query","wrongId":true,"rcode":2,"answers":129})", true},
      {R"({"path":"/v1/time","action":"hang"})", true},
      {R"({"path":"/v1/time","action":"explode"})", false},
      {R"({"path":"/v1/time","status":"503"})", false},
      {R"({"path":"/v1/time","status":99})", false},
      {R"({"path":"/v1/time","delayMs":-1})", false},
      {R"({"path":"/v1/time","delayMs":1.5})", false},
      {R"({"path":"/v1/time","body":7})", false},
      {R"({"target":"doh-3","addresses":["203.0.113.77","2001:db8::77"]})", true},
      {R"({"target":"doh-3","addresses":["203.0.113.777"]})", false},
      {R"({"target":"doh-3","addresses":"203.0.113.77"})", false},
      {R"({"path":""})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(parseFault(Json::parse(c.want))), c.ok) << c.want;
}

TEST(FaultTable, PadsJsonToTheExactSize) {
  std::string body = R"({"nonce":"n"})";
  padJson(body, 2048);
  EXPECT_EQ(body.size(), 2048u);
  EXPECT_EQ(Json::parse(body)["nonce"], "n");
  std::string longer(3000, 'x');
  padJson(longer, 2048);
  EXPECT_EQ(longer.size(), 3000u);
}

}  // namespace
}  // namespace kv::testbed
