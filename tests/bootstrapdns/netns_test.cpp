// Inside network and mount namespaces of the test's own. The system resolver, whose only DNS
// server takes every query and answers none: a stalled lookup holds up no other, no more threads
// than the limit are ever blocked in the resolver, and a lookup that finds them all blocked waits
// for one within its own context. And a dial to a link-local address, which only its zone reaches.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "host/bootstrapdns/dialer.h"
#include "host/bootstrapdns/resolver.h"
#include "host/net/dial.h"
#include "host/net/errors.h"
#include "own_namespaces.h"
#include "servers.h"

namespace kv::bootstrapdns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Retries that last far longer than any test: a stalled call stays blocked while the test runs.
constexpr const char* kStallingResolver = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
constexpr auto kBound = 20s;  // a safety net against a hang, never waited out when all is well

template <class T>
T ready(std::future<std::optional<T>>& f) {
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "a lookup did not end";
    std::abort();  // its coroutine still refers to the test's state
  }
  return std::move(*f.get());
}

// Polls for a condition another thread brings about, within kBound.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool has(const Addresses& in, const char* address) {
  return std::find(in.begin(), in.end(), *IpAddr::parse(address)) != in.end();
}

class SystemLookupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs in network and mount namespaces of its own";
  }

  auto lookup(std::string host, Context ctx = Context()) {
    return loop.start([host, ctx]() -> asio::awaitable<Result<Addresses>> {
      co_return co_await net::lookupIp(ctx, host, "ip");
    });
  }

  net::test::Loop loop;
};

TEST_F(SystemLookupNetns, AStalledLookupHoldsUpNoOther) {
  if (!test::inOwnNamespaces()) return;
  test::StalledDns dns;
  test::useResolver(kStallingResolver);
  auto resolver = std::make_shared<Resolver>(ResolverOptions{});  // no DoH source: the system resolver alone

  auto [ctx, cut] = withCancel(Context());
  auto stalled = loop.start([resolver, stalledCtx = ctx]() -> asio::awaitable<Result<Addresses>> {
    co_return co_await resolver->Resolve(stalledCtx, "stalled.example.net", "ip");
  });
  ASSERT_TRUE(dns.waitAsked("stalled.example.net"));
  cut();
  auto cutOff = ready(stalled);
  ASSERT_FALSE(cutOff);
  EXPECT_TRUE(is(cutOff.error(), errCanceled)) << cutOff.error().message();

  // The stalled call is still blocked in the resolver; a local name is answered all the same.
  auto local = loop.run([resolver]() -> asio::awaitable<Result<Addresses>> {
    co_return co_await resolver->Resolve(Context(), "localhost", "ip");
  });
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(has(*local, "127.0.0.1"));
}

TEST_F(SystemLookupNetns, AFullPoolOfStalledCallsIsWaitedForWithinTheContext) {
  if (!test::inOwnNamespaces()) return;
  test::StalledDns dns;
  test::useResolver(kStallingResolver);

  std::vector<std::future<std::optional<Result<Addresses>>>> stalled;
  for (std::size_t i = 0; i < net::kMaxSystemLookups; ++i) {
    stalled.push_back(lookup("stalled-" + std::to_string(i) + ".example.net"));
  }
  ASSERT_TRUE(dns.waitNames(net::kMaxSystemLookups)) << "every thread of the pool is blocked";
  const std::size_t threads = threadsOfThisProcess();

  // Two more wait for a thread; ending their contexts ends the wait at once.
  auto [extraCtx, cancelExtra] = withCancel(Context());
  auto [localCtx, cancelLocal] = withCancel(Context());
  auto extra = lookup("extra.example.net", extraCtx);
  auto waiting = lookup("localhost", localCtx);
  // Each waits once it has hooked its context's end.
  ASSERT_TRUE(eventually([&e = extraCtx, &l = localCtx] { return e.pendingHooks() == 1 && l.pendingHooks() == 1; }))
      << "both lookups wait";
  EXPECT_EQ(threadsOfThisProcess(), threads) << "no thread beyond the limit was started for them";
  cancelLocal();
  cancelExtra();
  for (auto* f : {&waiting, &extra}) {
    auto r = ready(*f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errCanceled)) << r.error().message();
  }

  // Once the server answers, the blocked calls return and their threads serve again.
  dns.release();
  for (auto& f : stalled) {
    auto r = ready(f);
    ASSERT_FALSE(r);
    EXPECT_NE(as<net::DnsError>(r.error()), nullptr) << r.error().message();
  }
  auto local = lookup("localhost");
  auto answered = ready(local);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(has(*answered, "127.0.0.1"));
  EXPECT_FALSE(dns.asked("extra.example.net")) << "a lookup withdrawn while it waited never reached the resolver";
}

TEST_F(SystemLookupNetns, ADialKeepsTheZoneOfALinkLocalAddress) {
  if (!test::inOwnNamespaces()) return;
  test::ip({"link", "set", "lo", "up"});
  test::ip({"addr", "add", "fe80::1/64", "dev", "lo", "nodad"});
  auto listener = loop.run([]() -> asio::awaitable<Result<std::unique_ptr<net::TcpListener>>> {
    co_return net::TcpListener::listen(co_await asio::this_coro::executor, "fe80::1%lo", 0);
  });
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string port = std::to_string((*listener)->port());
  auto resolver = std::make_shared<Resolver>(ResolverOptions{});
  // Without its zone the address names no interface, and the connect is refused as invalid.
  for (const char* network : {"tcp", "tcp6"}) {
    auto conn = loop.run([resolver, network, port]() -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
      co_return co_await resolver->DialContext(Context(), network, "[fe80::1%lo]:" + port);
    });
    EXPECT_TRUE(conn) << network << ": " << conn.error().message();
  }
}

}  // namespace
}  // namespace kv::bootstrapdns
