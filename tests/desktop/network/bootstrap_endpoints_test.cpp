// The endpoints of an attempt: IPv4 normalisation, the control dial's destinations, the resolution
// race with its 1.5 s limits on a manual clock, the dial race over real loopback listeners, and the
// path signature.
#include "host/desktop/network/bootstrap_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_loop.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

TEST(BootstrapEndpoints, NormalizeTransportV4) {
  EXPECT_EQ(*normalizeTransportV4(std::vector{ip("198.51.100.7"), ip("::ffff:198.51.100.7"), ip("2001:db8::1"),
                                              ip("198.51.100.7"), ip("198.51.100.8")}),
            (Addresses{ip("198.51.100.7"), ip("198.51.100.8")}))
      << "a duplicate and a mapped form of it give one address";
  Addresses many;
  for (int i = 1; i <= 33; ++i) many.push_back(IpAddr::v4({10, 0, 0, static_cast<std::uint8_t>(i)}));
  EXPECT_TRUE(is(normalizeTransportV4(many).error(), errNoIPv4Endpoint)) << "33 are refused, not cut";
  many.pop_back();
  EXPECT_EQ(normalizeTransportV4(many)->size(), 32u);
  EXPECT_TRUE(is(normalizeTransportV4(std::vector{ip("2001:db8::1")}).error(), errNoIPv4Endpoint));
}

TEST(BootstrapEndpoints, ControlDialDestinations) {
  const std::vector<std::string> proxies = {"https://203.0.113.11:3128", "https://user@203.0.113.12:3128",
                                            "http://203.0.113.13:3128", "https://203.0.113.14:443",
                                            "https://proxy.test:3128", "https://203.0.113.15:3128"};
  const Addresses proxyIPs = controlProxyIPs(proxies);
  EXPECT_EQ(proxyIPs, (Addresses{ip("203.0.113.11"), ip("203.0.113.15")}));
  const Addresses control = {ip("203.0.113.10")};
  struct Case {
    const char* network;
    const char* address;
    const char* host;  // empty: refused
    std::size_t addresses;
  };
  const Case cases[] = {
      {"tcp", "control.test:443", "control.test", 1},  {"tcp", "203.0.113.11:3128", "203.0.113.11", 1},
      {"tcp", "control.test:8443", "", 0},             {"tcp", "203.0.113.11:443", "", 0},
      {"tcp", "203.0.113.12:3128", "", 0},             {"udp", "control.test:443", "", 0},
      {"tcp", "CONTROL.test:443", "", 0},              {"tcp", "control.test", "", 0},
  };
  for (const auto& c : cases) {
    auto t = backendDialTarget(c.network, c.address, "control.test", "443", control, proxyIPs);
    if (*c.host == '\0') {
      EXPECT_TRUE(is(t.error(), errUnexpectedBackend)) << c.address;
      continue;
    }
    ASSERT_TRUE(t) << c.address;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->addresses.size(), c.addresses);
  }
}

struct Resolutions {
  std::atomic<int> calls{0};
  std::map<std::string, Addresses> answers;  // a host missing here never answers
};

HostResolver scripted(std::shared_ptr<Resolutions> r) {
  return [r](const Context& ctx, std::string host) -> asio::awaitable<Result<Addresses>> {
    ++r->calls;
    auto it = r->answers.find(host);
    if (it == r->answers.end()) {
      co_await ctx.wait();
      co_return ctx.err();
    }
    co_return it->second;
  };
}

TEST(BootstrapEndpoints, ResolutionRace) {
  struct Case {
    const char* why;
    std::string quicHost;
    bool controlAnswers;
    Addresses wantQuic;
    int calls;
  };
  const Addresses gw = {ip("203.0.113.10")};
  const Case cases[] = {
      {"no QUIC host: the gateway's", "", true, gw, 2},
      {"the QUIC host is the gateway: not resolved again", "gw.test", true, gw, 2},
      {"a QUIC literal is itself", "203.0.113.20", true, {ip("203.0.113.20")}, 2},
      {"a QUIC name of its own", "quic.test", true, {ip("203.0.113.21")}, 3},
      {"a control host that never answers is left empty after 1.5 s", "quic.test", false, {ip("203.0.113.21")}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::TestLoop loop;
    auto r = std::make_shared<Resolutions>();
    r->answers["gw.test"] = gw;
    r->answers["quic.test"] = {ip("203.0.113.21")};
    if (c.controlAnswers) r->answers["control.test"] = {ip("203.0.113.10")};
    std::optional<Result<BootstrapAddresses>> got;
    loop.start([&]() -> asio::awaitable<void> {
      got = co_await resolveBootstrapWithQUIC(Context(), loop.clock, "gw.test", "control.test", c.quicHost, scripted(r));
    });
    if (!got) loop.advance(kSecondaryResolveLimit);
    ASSERT_TRUE(got && *got) << (got ? got->error().message() : "unfinished");
    EXPECT_EQ((*got)->gateway, gw);
    EXPECT_EQ((*got)->control.empty(), !c.controlAnswers);
    EXPECT_EQ((*got)->quic, c.wantQuic);
    EXPECT_EQ(r->calls, c.calls);
  }

  test::TestLoop loop;
  auto r = std::make_shared<Resolutions>();
  r->answers["gw.test"] = {};
  r->answers["control.test"] = gw;
  std::optional<Result<BootstrapAddresses>> got;
  loop.start([&]() -> asio::awaitable<void> {
    got = co_await resolveBootstrap(Context(), loop.clock, "gw.test", "control.test", scripted(r));
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(is(got->error(), errGatewayNoIPv4));
}

struct fakeStream final : ByteStream {
  asio::awaitable<Result<std::size_t>> readSome(const Context&, MutableBytes) override { co_return Err::make(errEOF); }
  asio::awaitable<Err> write(const Context&, std::span<const Bytes>) override { co_return Err(); }
  void close() override {}
};

// Three addresses whose first never answers: the second is dialled at once; the third only once the
// second has failed, since at most two dials are in flight; a connection from the second wins.
TEST(BootstrapEndpoints, RaceDialKeepsTwoInFlightInOrder) {
  for (bool secondConnects : {false, true}) {
    SCOPED_TRACE(secondConnects ? "the second connects" : "the second fails");
    test::TestLoop loop;
    std::vector<IpAddr> dialled;
    AddressDial dial = [&](const Context& ctx, IpAddr a) -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
      dialled.push_back(a);
      if (a == ip("192.0.2.1") || a == ip("192.0.2.3")) {
        co_await ctx.wait();
        co_return ctx.err();
      }
      if (!secondConnects) co_return Err::make("refused");
      co_return std::unique_ptr<ByteStream>(std::make_unique<fakeStream>());
    };
    std::optional<Result<std::unique_ptr<ByteStream>>> got;
    const Addresses three = {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")};
    auto race = withCancel(Context());
    loop.start([&]() -> asio::awaitable<void> { got = co_await raceDial(race.ctx, three, dial); });
    loop.settle();
    ASSERT_GE(dialled.size(), 2u);
    EXPECT_EQ(dialled[0], ip("192.0.2.1"));
    EXPECT_EQ(dialled[1], ip("192.0.2.2"));
    if (secondConnects) {
      ASSERT_TRUE(got && *got) << "the second's connection wins while the first hangs";
      EXPECT_EQ(dialled.size(), 2u) << "the third is never dialled";
    } else {
      EXPECT_EQ(dialled.size(), 3u) << "the third after the second failed";
      EXPECT_FALSE(got) << "the first and third still hang";
      race.cancel();
      loop.settle();
      ASSERT_TRUE(got);
      EXPECT_TRUE(is(got->error(), errCanceled)) << "the race's context ends it";
    }
    race.cancel();
    loop.settle();
  }
  test::TestLoop loop;
  AddressDial never = [](const Context& ctx, IpAddr) -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
    co_return ctx.err();
  };
  std::optional<Result<std::unique_ptr<ByteStream>>> none;
  const Addresses empty;
  loop.start([&]() -> asio::awaitable<void> { none = co_await raceDial(Context(), empty, never); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(is(none->error(), errNoTransportAddresses));
}

TEST(BootstrapEndpoints, DialPinnedRefusesOtherDestinations) {
  test::TestLoop loop;
  const PhysicalMap physical = {{ip("127.0.0.1"), 0}};
  const Addresses local = {ip("127.0.0.1")};
  struct Case {
    const char* network;
    const char* address;
    const ErrTag* want;
  };
  const Case cases[] = {
      {"tcp", "gw.test:443", &errNoPhysicalInterface},
      {"tcp", "GW.test:443", &errUnexpectedDestination},
      {"tcp", "gw.test.:443", &errUnexpectedDestination},
      {"tcp", "gw.test:444", &errUnexpectedDestination},
      {"tcp4", "gw.test:443", &errUnexpectedDestination},
  };
  for (const auto& c : cases) {
    std::optional<Result<std::unique_ptr<ByteStream>>> got;
    loop.start([&]() -> asio::awaitable<void> {
      got = co_await dialPinned(Context(), loop.clock, c.network, c.address, "gw.test", physical, "443", local);
    });
    ASSERT_TRUE(got) << c.address;
    EXPECT_TRUE(is(got->error(), *c.want)) << c.address << ": " << got->error().message();
  }
}

TEST(BootstrapEndpoints, PathSignature) {
  const std::map<IpAddr, Route> one = {{ip("198.51.100.7"), Route{"", "0.0.0.0/0", 12, "192.168.1.1", 25, 0, false}}};
  const std::map<std::uint32_t, std::vector<std::string>> addrs = {{12, {"192.168.1.10/24", "10.0.0.5/8"}}};
  // The entry "198.51.100.7/12/192.168.1.1/10.0.0.5/8,192.168.1.10/24", its digest.
  EXPECT_EQ(physicalTransportSignature(one, addrs), "29c244f54cbd86ec8d1febbf7facdaa859bdaad4e52af779c5a34094b173f190")
      << "the entry's text, sorted addresses joined by commas";
  auto two = one;
  two[ip("198.51.100.8")] = Route{"", "0.0.0.0/0", 13, "192.168.2.1", 25, 0, false};
  const auto base = physicalTransportSignature(two, addrs);
  auto moved = two;
  moved[ip("198.51.100.8")].NextHop = "192.168.2.254";
  EXPECT_NE(physicalTransportSignature(moved, addrs), base) << "another next hop";
  auto down = addrs;
  down[13] = {"unavailable"};
  EXPECT_NE(physicalTransportSignature(two, down), base) << "an interface that went down";
  auto reordered = addrs;
  reordered[12] = {"10.0.0.5/8", "192.168.1.10/24"};
  EXPECT_EQ(physicalTransportSignature(two, reordered), base) << "address order does not matter";
}

}  // namespace
}  // namespace kv::desktop
