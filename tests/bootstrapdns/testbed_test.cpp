// Bootstrap resolution against the reference service's DoH sources on 127.0.0.1: both forms,
// aliases and mapped addresses, every fault the service can script turned into the resolver's
// error, a race with a source that lies and one that hangs, and a dial through it all.
#include <gtest/gtest.h>

#include "host/bootstrapdns/dialer.h"
#include "host/bootstrapdns/resolver.h"
#include "host/net/errors.h"
#include "testbed_fixture.h"

namespace kv::bootstrapdns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kControl = "api.kestrova.example.net";

std::string header(const testbed::LogEntry& e, const std::string& name) {
  for (const auto& [k, v] : e.headers) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> texts(const Result<Addresses>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& a : *r) out.push_back(a.toString());
  }
  return out;
}

class TestbedResolution : public ::testing::Test, protected test::TestbedFixture {
 protected:
  // A resolver over the service's four sources; the system resolver fails as a broken one would
  // (or as `system` says).
  std::shared_ptr<Resolver> resolver(SystemResolver system = {}) {
    ResolverOptions o;
    o.sources = sources();
    o.smallGroupProvider = tb().config().dohSmallGroupProvider;
    o.roots = serviceRoots();
    o.system = system ? system : [](const Context&, std::string host, std::string) -> asio::awaitable<Result<Addresses>> {
      co_return net::makeDnsError(host, false, false, "server misbehaving");
    };
    return std::make_shared<Resolver>(std::move(o));
  }

  Result<Addresses> query(Resolver& r, int source, const std::string& host, std::uint16_t type) {
    Source s = r.sources()[static_cast<std::size_t>(source)];
    return run([&r, s, host, type]() -> asio::awaitable<Result<Addresses>> {
      const Context bg;
      co_return co_await r.Query(bg, s, host, type);
    });
  }

  Result<Addresses> resolve(Resolver& r, const std::string& host, const std::string& network) {
    return run([&r, host, network]() -> asio::awaitable<Result<Addresses>> {
      const Context bg;
      co_return co_await r.Resolve(bg, host, network);
    });
  }
};

TEST_F(TestbedResolution, EverySourceAnswersInItsForm) {
  auto r = resolver();
  for (int source = 0; source < 4; ++source) {
    EXPECT_EQ(texts(query(*r, source, kControl, kTypeA)), std::vector<std::string>{"192.0.2.10"}) << source;
    EXPECT_EQ(texts(query(*r, source, "API.Kestrova.Example.NET.", kTypeAAAA)),
              std::vector<std::string>{"2001:db8::10"})
        << source;
  }
  auto log = tb().log().entries();
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].query, "name=api.kestrova.example.net&type=1");
  EXPECT_EQ(header(log[0], "accept"), "application/dns-json");
  EXPECT_EQ(log[4].method, "POST");
  EXPECT_EQ(header(log[4], "content-type"), "application/dns-message");
  EXPECT_EQ(header(log[4], "accept"), "application/dns-message");
  // An unknown name is NXDOMAIN: refused in either form.
  EXPECT_TRUE(is(query(*r, 0, "nothing.kestrova.example.net", kTypeA).error(), errDohJsonRejected));
  EXPECT_TRUE(is(query(*r, 2, "nothing.kestrova.example.net", kTypeA).error(), errDnsNegative));
}

TEST_F(TestbedResolution, AliasesAndMappedAddresses) {
  testbed::ZoneEntry alias;
  alias.cname = "edge.cdn.example.org";
  tb().zone().set("alias.kestrova.example.net", alias);
  testbed::ZoneEntry edge;
  edge.a = {*IpAddr::parse("198.51.100.40"), *IpAddr::parse("198.51.100.41"), *IpAddr::parse("198.51.100.42")};
  edge.aaaa = {*IpAddr::parse("::ffff:198.51.100.40"), *IpAddr::parse("2001:db8::40")};
  tb().zone().set("edge.cdn.example.org", edge);
  auto r = resolver();
  for (int source : {0, 2}) {
    EXPECT_EQ(texts(query(*r, source, "alias.kestrova.example.net", kTypeA)),
              (std::vector<std::string>{"198.51.100.40", "198.51.100.41"}))
        << "two per reply, source " << source;
    EXPECT_EQ(texts(query(*r, source, "alias.kestrova.example.net", kTypeAAAA)),
              (std::vector<std::string>{"::ffff:198.51.100.40", "2001:db8::40"}))
        << source;
  }
  // The race unmaps: for "ip6" the mapped address is IPv4 and goes; for "ip" it comes back as IPv4.
  EXPECT_EQ(texts(resolve(*r, "alias.kestrova.example.net", "ip6")), std::vector<std::string>{"2001:db8::40"});

  testbed::ZoneEntry loop;
  loop.cname = "alias.kestrova.example.net";
  loop.a = {*IpAddr::parse("198.51.100.1")};
  tb().zone().set("edge.cdn.example.org", loop);
  EXPECT_TRUE(is(query(*r, 3, "alias.kestrova.example.net", kTypeA).error(), errDnsAliasCycle));
}

TEST_F(TestbedResolution, ScriptedFaultsBecomeTheResolversErrors) {
  struct Case {
    const char* fault;
    int source;
    const ErrTag* err;  // null: any error that is none of these
  };
  const Case kCases[] = {
      {R"({"target":"doh-1","status":500})", 0, &errDohHttpStatus},
      {R"({"target":"doh-3","status":404,"bodySize":70000})", 2, &errDohHttpStatus},
      {R"({"target":"doh-1","redirect":"https://127.0.0.1:1/dns-query"})", 0, &errDohRedirect},
      {R"({"target":"doh-1","bodySize":70000})", 0, &errDohBodyBound},
      {R"({"target":"doh-3","bodySize":70000})", 2, &errDohBodyBound},
      {R"({"target":"doh-3","contentType":"application/json"})", 2, &errDohMediaType},
      {R"({"target":"doh-4","contentType":"application/dns-message; charset=binary"})", 3, nullptr},
      {R"({"target":"doh-3","wrongId":true})", 2, &errDnsHeaderRejected},
      {R"({"target":"doh-4","truncated":true})", 3, &errDnsHeaderRejected},
      {R"({"target":"doh-2","truncated":true})", 1, &errDohJsonRejected},
      {R"({"target":"doh-3","rcode":2})", 2, &errDnsNegative},
      {R"({"target":"doh-2","rcode":2})", 1, &errDohJsonRejected},
      {R"({"target":"doh-3","answers":129})", 2, &errDnsResponseBound},
      {R"({"target":"doh-1","answers":257})", 0, &errDohJsonRejected},
      {R"({"target":"doh-1","body":"{\"Status\":0,\"Question\":[{\"name\":\"evil.example.\",\"type\":1}],\"Answer\":[{\"type\":1,\"data\":\"203.0.113.66\"}]}"})",
       0, &errDohJsonRejected},
      {R"({"target":"doh-1","malformed":true})", 0, nullptr},
  };
  auto r = resolver();
  for (const auto& c : kCases) {
    tb().faults().clear();
    fault(c.fault);
    auto got = query(*r, c.source, kControl, kTypeA);
    if (!c.err && std::string(c.fault).find("charset") != std::string::npos) {
      EXPECT_EQ(texts(got), std::vector<std::string>{"192.0.2.10"}) << c.fault << ": parameters are allowed";
      continue;
    }
    ASSERT_FALSE(got) << c.fault;
    if (c.err) {
      EXPECT_TRUE(is(got.error(), *c.err)) << c.fault << ": " << got.error().message();
    }
  }
}

TEST_F(TestbedResolution, ALyingSourceAndAHangingOneLoseToAnHonestOne) {
  // doh-1 answers for a question it was not asked, doh-3 forges the ID of an answer with another
  // address, doh-2 never answers, the system resolver fails: the honest doh-4, held back so that
  // both lies arrive first, decides.
  fault(R"({"target":"doh-1","body":"{\"Status\":0,\"Question\":[{\"name\":\"evil.example.\",\"type\":1}],\"Answer\":[{\"type\":1,\"data\":\"203.0.113.66\"}]}"})");
  fault(R"({"target":"doh-2","action":"hang"})");
  fault(R"({"target":"doh-3","wrongId":true,"addresses":["203.0.113.77"]})");
  fault(R"({"target":"doh-4","delayMs":300})");
  auto r = resolver();
  EXPECT_EQ(texts(resolve(*r, kControl, "ip4")), std::vector<std::string>{"192.0.2.10"});
  auto log = tb().log().entries();
  bool honestAsked = false, forgerAsked = false;
  for (const auto& e : log) {
    honestAsked |= e.target == "doh-4";
    forgerAsked |= e.target == "doh-3";
  }
  EXPECT_TRUE(honestAsked);
  EXPECT_TRUE(forgerAsked);
  tb().faults().clear();

  // A system resolver that hangs does not hold the race up once a source has answered.
  auto hangingSystem = resolver([](const Context& ctx, std::string, std::string) -> asio::awaitable<Result<Addresses>> {
    co_await ctx.wait();
    co_return ctx.err();
  });
  EXPECT_EQ(texts(resolve(*hangingSystem, kControl, "ip")).size(), 1u);
}

TEST_F(TestbedResolution, DialingANameOnlyTheDohSourcesKnow) {
  testbed::ZoneEntry here;
  here.a = {*IpAddr::parse("127.0.0.1")};
  here.aaaa = {*IpAddr::parse("::1")};  // nothing listens there: the IPv4 attempt wins
  tb().zone().set(kControl, here);
  auto r = resolver();
  const std::string address = std::string(kControl) + ":" + std::to_string(port("control"));
  auto conn = run([r, address]() -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
    const Context bg;
    co_return co_await r->DialContext(bg, "tcp", address);
  });
  ASSERT_TRUE(conn) << conn.error().message();

  // The TLS handshake over it reaches the control server under its own name.
  net::TlsConfig cfg;
  cfg.roots = serviceRoots();
  auto held = std::make_shared<std::unique_ptr<ByteStream>>(std::move(*conn));
  auto tls = run([held, cfg]() -> asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> {
    const Context bg;
    const std::string host = kControl;
    co_return co_await net::tlsClient(bg, std::move(*held), cfg, host);
  });
  EXPECT_TRUE(tls) << tls.error().message();

  // tcp6 asks only for IPv6: nothing listens on ::1, and the error says so.
  auto six = run([r, address]() -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
    const Context bg;
    co_return co_await r->DialContext(bg, "tcp6", address);
  });
  ASSERT_FALSE(six);
  EXPECT_TRUE(net::isNetOpError(six.error())) << six.error().message();
}

}  // namespace
}  // namespace kv::bootstrapdns
