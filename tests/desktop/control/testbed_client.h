#pragma once
// The control client as the host builds it (its own HTTP client over the route fallback, the
// built-in proxy addresses), against the reference service in process: the service's names and
// addresses lead to its loopback ports, and its run's service root stands for the system's trust
// store.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/store/device_key.h"
#include "testbed_fixture.h"

namespace kv::desktop::fakes {

// Outlives the service's runtime (a base made first, gone last): a client may still be let go
// on one of its threads.
struct ManualClockHolder {
  ManualClock clock;
};

class TestbedClient : protected ManualClockHolder, protected bootstrapdns::test::TestbedFixture {
 protected:
  // The control host to its port; each built-in proxy address on port 3128 to its proxy's port;
  // anything else as given.
  net::DialFn loopbackDial() {
    std::vector<std::pair<IpAddr, std::uint16_t>> proxies;
    for (std::size_t i = 0; i < tb().config().proxies.size(); ++i) {
      proxies.emplace_back(tb().config().proxies[i].address, port("proxy-" + std::to_string(i + 1)));
    }
    return [control = tb().config().controlHost, controlPort = port("control"), proxies](
               const Context& ctx, std::string host, std::uint16_t p) {
      if (host == control) return net::dialTcp(ctx, "127.0.0.1", controlPort);
      for (const auto& [address, loopbackPort] : proxies) {
        if (host == address.toString() && p == 3128) return net::dialTcp(ctx, "127.0.0.1", loopbackPort);
      }
      return net::dialTcp(ctx, std::move(host), p);
    };
  }

  std::vector<std::string> builtinProxies() {
    std::vector<std::string> out;
    for (const auto& p : tb().config().proxies) out.push_back(p.url);
    return out;
  }

  // With `manual`, the client's own timers (limits, token, cache, renewals) read `clock`.
  Client::Options options(bool manual = false) {
    const auto& cfg = tb().config();
    Client::Options o;
    o.origin = tb().origin();
    o.key = *NewState();
    o.save = [this](const State& s) {
      std::lock_guard lock(savedMu);
      if (saveFails) return Err::make("disk full");
      saved.push_back(s);
      return Err();
    };
    o.dial = loopbackDial();
    o.controlProxies = builtinProxies();
    o.proxyCaPem = cfg.proxyCaPem;
    o.proxyLoginLabel = cfg.labels.proxyLogin;
    o.systemRoots = serviceRoots();
    // Every name the gateways have resolves to the loopback address they listen on.
    o.resolve = [](const Context&, std::string, std::string network) -> boost::asio::awaitable<Result<bootstrapdns::Addresses>> {
      if (network == "ip6") co_return bootstrapdns::Addresses{};
      co_return bootstrapdns::Addresses{*IpAddr::parse("127.0.0.1")};
    };
    o.trusted.now = [this] { return std::chrono::system_clock::now() + trustedOffset.load(); };
    o.trusted.builtinOrigin = o.origin;
    o.loginLabel = cfg.labels.login;
    o.enrollmentLabel = cfg.labels.enrollment;
    o.lifetime = lifetime.ctx;
    if (manual) o.clock = &clock;
    return o;
  }

  std::shared_ptr<Client> make(Client::Options o) {
    auto made = run([o = std::move(o)]() mutable { return Client::New(Context(), std::move(o)); });
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  std::vector<testbed::LogEntry> requests(const std::string& path, const std::string& target = "control") {
    std::vector<testbed::LogEntry> out;
    for (const auto& e : tb().log().entries()) {
      if (e.target == target && e.path == path) out.push_back(e);
    }
    return out;
  }

  std::vector<State> savedStates() {
    std::lock_guard lock(savedMu);
    return saved;
  }

  ~TestbedClient() { lifetime.cancel(); }

  WithCancel lifetime = withCancel(Context());
  std::atomic<Duration> trustedOffset{Duration::zero()};
  std::mutex savedMu;
  std::vector<State> saved;
  bool saveFails = false;
};

// A copy: the error it came from is often a temporary.
inline Failure failureOf(const Err& e) {
  const Failure* f = findFailure(e);
  EXPECT_NE(f, nullptr) << e.message();
  return f ? *f : Failure{};
}

}  // namespace kv::desktop::fakes
