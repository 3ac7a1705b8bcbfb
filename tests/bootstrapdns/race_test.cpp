// The resolution race and the dual-family dial race on a manual clock, with scripted lookups and
// dials: who wins, which family, which error, the stagger, the groups, and that every task ends.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "host/bootstrapdns/dialer.h"
#include "host/bootstrapdns/resolver.h"
#include "support/test_loop.h"

namespace kv::bootstrapdns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

std::vector<std::string> texts(const Addresses& in) {
  std::vector<std::string> out;
  for (const auto& a : in) out.push_back(a.toString());
  return out;
}

// The manual clock fires every timer that falls due within one advance before any task runs, so
// time moves in 1 ms steps: a task woken at one instant can set its next timer from there.
void step(test::TestLoop& loop, Duration total) {
  for (Duration t{0}; t < total; t += 1ms) loop.advance(1ms);
}

// What one scripted lookup does: answer after `after`, or never (until its context ends).
struct Script {
  Duration after{0};
  Addresses addresses;
  std::string error;
  bool hang = false;
  bool ignoresCancel = false;  // keeps running for `after` even once its context has ended
};

// Waits as the script says; the context's error when it ended first (unless ignored).
asio::awaitable<Err> wait(const Script& s, const Context& ctx, Clock& clock) {
  if (s.ignoresCancel) {
    const Context background;
    Err ignored = co_await sleepFor(background, clock, s.after);
    co_return ignored;
  }
  if (s.hang) {
    co_await ctx.wait();
    co_return ctx.err();
  }
  co_return co_await sleepFor(ctx, clock, s.after);
}

class RaceTest : public ::testing::Test {
 protected:
  RaceTest() {
    ResolverOptions o;
    o.clock = &loop.clock;
    o.sources = {{"alpha", "https://192.0.2.21/dns-query", false, 0ms},
                 {"alpha", "https://192.0.2.22/dns-query", false, 0ms},
                 {"beta", "https://192.0.2.31/dns-query", true, 200ms},
                 {"gamma", "https://192.0.2.41/dns-query", true, 200ms}};
    o.smallGroupProvider = "gamma";
    resolver = std::make_unique<Resolver>(std::move(o));
  }

  static std::string key(const Source& s, std::uint16_t type) {
    return s.Endpoint.substr(8, s.Endpoint.find('/', 8) - 8) + (type == kTypeA ? "/A" : "/AAAA");
  }

  asio::awaitable<Result<Addresses>> run(Script s, const Context& ctx) {
    ++running;
    Err e = co_await wait(s, ctx, loop.clock);
    --running;
    if (e) co_return e;
    if (!s.error.empty()) co_return Err::make(s.error);
    co_return s.addresses;
  }

  SystemLookup system(Script s) {
    return [this, s](const Context& ctx) {
      calls.push_back("system");
      return run(s, ctx);
    };
  }

  DohLookup doh(std::map<std::string, Script> scripts, Script otherwise = {0ms, {}, {}, true}) {
    return [this, scripts, otherwise](const Context& ctx, const Source& src, std::uint16_t type) {
      const std::string k = key(src, type);
      calls.push_back(k);
      auto it = scripts.find(k);
      return run(it == scripts.end() ? otherwise : it->second, ctx);
    };
  }

  // Starts a race; `out` is filled when it ends.
  std::shared_ptr<bool> race(std::string host, std::string network, SystemLookup sys, DohLookup d,
                             std::optional<Result<Addresses>>& out, Context ctx = Context()) {
    return loop.start([this, host, network, sys, d, &out, ctx]() -> asio::awaitable<void> {
      out = co_await resolver->ResolveWith(ctx, host, network, sys, d);
    });
  }

  test::TestLoop loop;
  std::unique_ptr<Resolver> resolver;
  std::vector<std::string> calls;
  int running = 0;
};

TEST_F(RaceTest, LocalNamesGoToTheSystemResolverAloneAndUnfiltered) {
  Script sys{0ms, {ip("127.0.0.1"), ip("::1"), ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4"), ip("::1")}};
  for (const char* host : {"localhost", "printer", "nas.home.arpa", "192.0.2.1"}) {
    calls.clear();
    std::optional<Result<Addresses>> out;
    race(host, "ip4", system(sys), doh({}), out);
    ASSERT_TRUE(out && *out) << host;
    EXPECT_EQ((*out)->size(), 6u) << host << ": no family filter, no limit";
    EXPECT_EQ(calls, std::vector<std::string>{"system"}) << host;
  }
  // A system failure comes back unchanged.
  std::optional<Result<Addresses>> out;
  race("localhost", "ip", system({0ms, {}, "lookup localhost: no such host"}), doh({}), out);
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().message(), "lookup localhost: no such host");
}

TEST_F(RaceTest, FirstUsableReplyWinsWithItsFamilyAndDistinctAddresses) {
  struct Case {
    const char* why;
    std::string network;
    Script sys;
    std::map<std::string, Script> doh;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"system first", "ip", {10ms, {ip("192.0.2.10")}}, {}, {"192.0.2.10"}},
      {"AAAA first decides the family",
       "ip",
       {50ms, {ip("192.0.2.10")}},
       {{"192.0.2.21/AAAA", {20ms, {ip("2001:db8::10")}}}, {"192.0.2.21/A", {30ms, {ip("192.0.2.10")}}}},
       {"2001:db8::10"}},
      {"ip4 skips a reply with only IPv6",
       "ip4",
       {10ms, {ip("2001:db8::1"), ip("2001:db8::2")}},
       {{"192.0.2.22/A", {30ms, {ip("192.0.2.22")}}}},
       {"192.0.2.22"}},
      {"ip6 drops mapped addresses once unmapped",
       "ip6",
       {10ms, {ip("::ffff:192.0.2.9")}},
       {{"192.0.2.21/AAAA", {30ms, {ip("::ffff:192.0.2.9"), ip("2001:db8::21")}}}},
       {"2001:db8::21"}},
      {"repeats and zero addresses skipped",
       "ip",
       {10ms, {ip("192.0.2.1"), IpAddr(), ip("192.0.2.1"), ip("::ffff:192.0.2.1"), ip("192.0.2.2")}},
       {},
       {"192.0.2.1", "192.0.2.2"}},
      {"at most four",
       "ip",
       {10ms,
        {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3"), ip("2001:db8::4"), ip("192.0.2.5")}},
       {},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::4"}},
      {"an empty reply does not win",
       "ip4",
       {5ms, {}},
       {{"192.0.2.21/A", {10ms, {}}}, {"192.0.2.22/A", {40ms, {ip("192.0.2.40")}}}},
       {"192.0.2.40"}},
  };
  for (const auto& c : kCases) {
    calls.clear();
    std::optional<Result<Addresses>> out;
    race("api.example.net", c.network, system(c.sys), doh(c.doh), out);
    step(loop, 100ms);
    ASSERT_TRUE(out) << c.why;
    ASSERT_TRUE(*out) << c.why << ": " << out->error().message();
    EXPECT_EQ(texts(**out), c.want) << c.why;
    EXPECT_EQ(running, 0) << c.why << ": the race returned with a task still running";
  }
}

TEST_F(RaceTest, WireSourcesStartOnlyAfterTheirDelay) {
  std::optional<Result<Addresses>> out;
  race("api.example.net", "ip", system({150ms, {ip("192.0.2.10")}}), doh({}), out);
  EXPECT_EQ(calls, (std::vector<std::string>{"system", "192.0.2.21/A", "192.0.2.21/AAAA", "192.0.2.22/A",
                                             "192.0.2.22/AAAA"}));
  step(loop, 199ms);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(calls.size(), 5u) << "an answer within 200 ms: the wire sources are never asked";

  calls.clear();
  out.reset();
  race("api.example.net", "ip6", system({300ms, {ip("2001:db8::10")}}), doh({}), out);
  step(loop, 199ms);
  EXPECT_EQ(calls.size(), 3u);
  step(loop, 1ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"system", "192.0.2.21/AAAA", "192.0.2.22/AAAA", "192.0.2.31/AAAA",
                                             "192.0.2.41/AAAA"}));
  step(loop, 100ms);
  ASSERT_TRUE(out && *out);
}

TEST_F(RaceTest, ErrorsAndTheDeadline) {
  {
    // Every source fails with its status; the system resolver fails last with its own error.
    std::optional<Result<Addresses>> out;
    race("api.example.net", "ip", system({500ms, {}, "lookup api.example.net: server misbehaving"}),
         doh({}, {10ms, {}, "DoH HTTP status"}), out);
    step(loop, 1s);
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().message(), "lookup api.example.net: server misbehaving");
  }
  {
    std::optional<Result<Addresses>> out;
    race("api.example.net", "ip", system({10ms, {}}), doh({}, {10ms, {}}), out);
    step(loop, 1s);
    ASSERT_TRUE(out && !*out);
    EXPECT_TRUE(is(out->error(), errResolutionUnavailable)) << out->error().message();
  }
  {
    // A source that lies with an unusable family and one that hangs: the 6 s deadline decides.
    std::optional<Result<Addresses>> out;
    race("api.example.net", "ip4", system({0ms, {}, {}, true}), doh({{"192.0.2.21/A", {10ms, {ip("2001:db8::66")}}}}),
         out);
    step(loop, 5999ms);
    EXPECT_FALSE(out);
    step(loop, 1ms);
    ASSERT_TRUE(out && !*out);
    EXPECT_TRUE(is(out->error(), errDeadlineExceeded)) << out->error().message();
    EXPECT_EQ(running, 0);
  }
}

TEST_F(RaceTest, CallerCancellationWinsEvenAfterAWin) {
  auto [ctx, cancel] = withCancel(Context());
  std::optional<Result<Addresses>> out;
  // The system answers at once; a JSON source keeps running a while after being cancelled.
  race("api.example.net", "ip", system({1ms, {ip("192.0.2.10")}}),
       doh({{"192.0.2.21/A", {50ms, {}, {}, false, true}}}), out, ctx);
  step(loop, 2ms);
  EXPECT_FALSE(out) << "the race waits for its remaining tasks";
  cancel();
  step(loop, 100ms);
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE(is(out->error(), errCanceled));
}

TEST_F(RaceTest, ConcurrencyGroupsAreSharedByConcurrentResolutions) {
  ResolverOptions o;
  o.clock = &loop.clock;
  for (int i = 0; i < 3; ++i) o.sources.push_back({"alpha", "https://192.0.2." + std::to_string(i) + "/dns-query"});
  o.sources.push_back({"gamma", "https://192.0.2.9/dns-query", true});
  o.smallGroupProvider = "gamma";
  resolver = std::make_unique<Resolver>(std::move(o));

  std::mutex mu;
  std::map<std::string, int> inFlight, peak, ran;
  Event release;
  DohLookup d = [&](const Context& ctx, const Source& src, std::uint16_t) -> asio::awaitable<Result<Addresses>> {
    const std::string group = src.Provider;
    {
      std::lock_guard l(mu);
      peak[group] = std::max(peak[group], ++inFlight[group]);
      ++ran[group];
    }
    Err e = co_await release.wait(ctx);
    {
      std::lock_guard l(mu);
      --inFlight[group];
    }
    if (e) co_return e;
    co_return Addresses{};
  };
  std::optional<Result<Addresses>> a, b;
  race("a.example.net", "ip", system({0ms, {}, {}, true}), d, a);
  race("b.example.net", "ip", system({0ms, {}, {}, true}), d, b);
  loop.settle();
  EXPECT_EQ(peak["alpha"], 6) << "12 general queries wait for 6 slots";
  EXPECT_EQ(peak["gamma"], 2) << "the small group counts apart from the general one";
  release.set();
  step(loop, 10ms);
  EXPECT_EQ(inFlight["alpha"] + inFlight["gamma"], 0);
  // Each query gave its slot back: the ones that waited got theirs and ran.
  EXPECT_EQ(ran["alpha"], 12);
  EXPECT_EQ(ran["gamma"], 4);
  EXPECT_FALSE(a || b) << "the hanging system lookups still run";
  step(loop, 6s);
  ASSERT_TRUE(a && b);
}

// --- dual-family dialing ---

class DialRaceTest : public ::testing::Test {
 protected:
  struct Stream final : ByteStream {
    explicit Stream(std::string a, std::vector<std::string>* closed) : address(std::move(a)), closedLog(closed) {}
    asio::awaitable<Result<std::size_t>> readSome(const Context&, MutableBytes) override { co_return Err::make(errEOF); }
    asio::awaitable<Err> write(const Context&, std::span<const Bytes>) override { co_return Err(); }
    void close() override {
      if (!closed) closedLog->push_back(address);
      closed = true;
    }
    std::string address;
    std::vector<std::string>* closedLog;
    bool closed = false;
  };

  ResolveFn resolver(std::map<std::string, Script> byFamily) {
    return [this, byFamily](const Context& ctx, std::string host, std::string family) {
      EXPECT_EQ(host, "api.example.net");
      return run(byFamily.count(family) ? byFamily.at(family) : Script{0ms, {}, "no " + family}, ctx);
    };
  }

  // Connects to each address after its script's time (default: hangs).
  AddressDialFn dialer(std::map<std::string, Script> byAddress) {
    return [this, byAddress](const Context& ctx, IpAddr a) { return connect(a.toString(), byAddress, ctx); };
  }

  asio::awaitable<Result<Addresses>> run(Script s, const Context& ctx) {
    Err e = co_await wait(s, ctx, loop.clock);
    if (e) co_return e;
    if (!s.error.empty()) co_return Err::make(s.error);
    co_return s.addresses;
  }

  asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect(std::string address,
                                                               std::map<std::string, Script> byAddress,
                                                               const Context& ctx) {
    attempts.push_back(address);
    Script s = byAddress.count(address) ? byAddress.at(address) : Script{0ms, {}, {}, true};
    Err e = co_await wait(s, ctx, loop.clock);
    if (e) co_return Err::make("dial " + address + ": " + e.message(), e);
    if (!s.error.empty()) co_return Err::make("dial " + address + ": " + s.error);
    co_return std::unique_ptr<ByteStream>(std::make_unique<Stream>(address, &closed));
  }

  std::shared_ptr<bool> dial(std::string family, ResolveFn r, AddressDialFn d,
                             std::optional<Result<std::unique_ptr<ByteStream>>>& out, Context ctx = Context()) {
    return loop.start([this, family, r, d, &out, ctx]() -> asio::awaitable<void> {
      out = co_await DialFamilies(ctx, loop.clock, "api.example.net", family, r, d);
    });
  }

  static std::string addressOf(const Result<std::unique_ptr<ByteStream>>& r) {
    return r ? static_cast<Stream*>(r->get())->address : "error: " + r.error().message();
  }

  test::TestLoop loop;
  std::vector<std::string> attempts;
  std::vector<std::string> closed;
};

TEST_F(DialRaceTest, OnlyIPv4AddressesConnectAndTheIPv6ErrorIsDropped) {
  std::optional<Result<std::unique_ptr<ByteStream>>> out;
  dial("ip",
       resolver({{"ip4", {5ms, {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3"), ip("192.0.2.4")}}},
                 {"ip6", {10ms, {}, "lookup api.example.net: no such host"}}}),
       dialer({{"192.0.2.2", {20ms}}}), out);
  step(loop, 100ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(addressOf(*out), "192.0.2.2");
  EXPECT_EQ(attempts, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"})) << "two of four are tried";
}

TEST_F(DialRaceTest, LateIPv6AnswerRetiresTheNewestIPv4Attempt) {
  std::optional<Result<std::unique_ptr<ByteStream>>> out;
  // 192.0.2.2 connects anyway after being retired: it must be closed and never win.
  dial("ip",
       resolver({{"ip4", {5ms, {ip("192.0.2.1"), ip("192.0.2.2")}}},
                 {"ip6", {50ms, {ip("2001:db8::1"), ip("2001:db8::1")}}}}),
       dialer({{"192.0.2.2", {80ms, {}, {}, false, true}}, {"2001:db8::1", {40ms}}}), out);
  step(loop, 49ms);
  EXPECT_EQ(attempts, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  step(loop, 1ms);
  EXPECT_EQ(attempts.size(), 2u) << "the IPv6 attempt waits for the retired one's report";
  step(loop, 40ms);
  EXPECT_EQ(attempts, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}))
      << "the same address twice is tried once";
  step(loop, 40ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(addressOf(*out), "2001:db8::1");
  EXPECT_EQ(closed, std::vector<std::string>{"192.0.2.2"});
}

TEST_F(DialRaceTest, FamiliesErrorsAndCancellation) {
  {
    // tcp6: only the IPv6 resolution runs; a mapped answer becomes IPv4 and is dropped.
    std::optional<Result<std::unique_ptr<ByteStream>>> out;
    dial("ip6", resolver({{"ip6", {5ms, {ip("::ffff:192.0.2.1")}}}}), dialer({}), out);
    step(loop, 10ms);
    ASSERT_TRUE(out && !*out);
    EXPECT_TRUE(is(out->error(), errTcpUnavailable)) << out->error().message();
    EXPECT_TRUE(attempts.empty());
  }
  {
    // Every attempt fails: the last error in arrival order.
    std::optional<Result<std::unique_ptr<ByteStream>>> out;
    dial("ip4", resolver({{"ip4", {5ms, {ip("192.0.2.1"), ip("192.0.2.2")}}}}),
         dialer({{"192.0.2.1", {10ms, {}, "connection refused"}}, {"192.0.2.2", {20ms, {}, "connection reset"}}}),
         out);
    step(loop, 50ms);
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().message(), "dial 192.0.2.2: connection reset");
  }
  {
    // Nothing connects within 6 s: the deadline error.
    std::optional<Result<std::unique_ptr<ByteStream>>> out;
    dial("ip4", resolver({{"ip4", {5ms, {ip("192.0.2.1")}}}}), dialer({}), out);
    step(loop, 6s);
    ASSERT_TRUE(out && !*out);
    EXPECT_TRUE(is(out->error(), errDeadlineExceeded)) << out->error().message();
  }
  {
    // The caller cancels just after a connection was made: it is closed, the cancellation returned.
    closed.clear();
    auto [ctx, cancel] = withCancel(Context());
    std::optional<Result<std::unique_ptr<ByteStream>>> out;
    dial("ip", resolver({{"ip4", {5ms, {ip("192.0.2.1")}}}, {"ip6", {50ms, {}, "slow", false, true}}}),
         dialer({{"192.0.2.1", {5ms}}}), out, ctx);
    step(loop, 20ms);
    EXPECT_FALSE(out) << "connected; the race waits for the IPv6 resolution";
    cancel();
    step(loop, 40ms);
    ASSERT_TRUE(out && !*out);
    EXPECT_TRUE(is(out->error(), errCanceled));
    EXPECT_EQ(closed, std::vector<std::string>{"192.0.2.1"});
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;  // null: the error text
    const char* error = nullptr;
  };
  const Case kCases[] = {
      {"api.example.net:443", "api.example.net", "443"},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"192.0.2.1:0", "192.0.2.1", "0"},
      {"host:https", "host", "https"},
      {"host:", "host", ""},
      {":443", "", "443"},
      {"host:65536", "host", "65536"},
      {"api.example.net", nullptr, nullptr, "address api.example.net: missing port in address"},
      {"2001:db8::1:443", nullptr, nullptr, "address 2001:db8::1:443: too many colons in address"},
      {"[2001:db8::1]", nullptr, nullptr, "address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:443", nullptr, nullptr, "address [2001:db8::1:443: missing ']' in address"},
      {"[::1]x:443", nullptr, nullptr, "address [::1]x:443: missing port in address"},
      {"[::1]:80:443", nullptr, nullptr, "address [::1]:80:443: too many colons in address"},
      {"h[ost:443", nullptr, nullptr, "address h[ost:443: unexpected '[' in address"},
      {"host:44]3", nullptr, nullptr, "address host:44]3: unexpected ']' in address"},
      {"[[::1]:443", nullptr, nullptr, "address [[::1]:443: unexpected '[' in address"},
  };
  for (const auto& c : kCases) {
    auto r = splitHostPort(c.address);
    if (!c.port) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace kv::bootstrapdns
