#pragma once
// The reference service in process on 127.0.0.1 (real clock, real sockets) for the loopback
// tests of bootstrap resolution and trusted time, with the client's coroutines run to their end
// on a runtime of their own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "host/base/runtime.h"
#include "host/bootstrapdns/resolver.h"
#include "host/net/tls.h"
#include "testbed/testbed.h"

namespace kv::bootstrapdns::test {

class TestbedFixture {
 public:
  TestbedFixture();
  ~TestbedFixture();

  testbed::Testbed& tb() { return *tb_; }
  // "https://127.0.0.1:<port>" of an endpoint ("control", "proxy-1", "doh-3", ...).
  std::string url(const std::string& target) const;
  std::uint16_t port(const std::string& target) const;
  // The four DoH sources at their loopback endpoints, with the wire sources' delay as given.
  std::vector<Source> sources(Duration wireDelay = Duration::zero()) const;
  // The run's service root: what the DoH sources' and the control server's certificates chain to.
  std::shared_ptr<const net::CertPool> serviceRoots() const;
  // Adds a fault switch given as the admin API's JSON.
  std::uint64_t fault(const std::string& json);

  // Runs a callable returning an awaitable on the runtime and waits for its result. A test that
  // would hang aborts after a generous guard (never part of what a test measures).
  template <class F>
  auto run(F fn) {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto fut = boost::asio::co_spawn(
        runtime_.executor(),
        [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return co_await fn(); },
        boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "test coroutine did not finish\n");
      std::abort();
    }
    return std::move(*fut.get());
  }

  Runtime& runtime() { return runtime_; }

 private:
  Runtime runtime_{2};
  std::unique_ptr<testbed::Testbed> tb_;
};

}  // namespace kv::bootstrapdns::test
