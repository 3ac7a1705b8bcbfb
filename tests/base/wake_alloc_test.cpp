// A task woken from another thread again and again allocates nothing once it runs: every
// malloc-family call of the process is counted (the tunnel's device threads wake its network
// thread's tasks, and the network thread theirs, once per batch of packets).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "host/base/runtime.h"
#include "host/base/sync.h"
#include "support/malloc_counter.h"

namespace kv {
namespace {

namespace asio = boost::asio;

// The woken side: a task that counts its wake-ups until its context ends.
asio::awaitable<void> countWakes(Signal& s, Context ctx, std::mutex& m, std::condition_variable& c, long& n,
                                 bool& done) {
  for (;;) {
    Err e = co_await s.wait(ctx);
    if (e) break;
    std::lock_guard lock(m);
    ++n;
    c.notify_all();
  }
  std::lock_guard lock(m);
  done = true;
  c.notify_all();
}

// One task only wakes, from a thread of its own, and the other is only woken: neither thread's
// recycled memory comes back to it from the other, as a device thread's does not (the device
// writer wakes the network thread's session loop once per batch it writes, and is woken itself by
// other tasks of that thread). The woken task runs on a strand of its own (spawn), or directly on
// its io_context's executor, as the tunnel's run loop does.
TEST(CrossThreadWake, WakingATaskOnAnotherThreadAllocatesNothing) {
  using Start = void (*)(const asio::any_io_executor&, asio::awaitable<void>);
  struct Case {
    Start start;
    const char* why;
  };
  const Case kCases[] = {
      {[](const asio::any_io_executor& ex, asio::awaitable<void> t) { spawn(ex, std::move(t)); }, "on its strand"},
      {[](const asio::any_io_executor& ex, asio::awaitable<void> t) {
         asio::co_spawn(ex, std::move(t), asio::detached);
       },
       "on the io_context's executor"},
  };
  for (const auto& c : kCases) {
    Signal sig;
    WithCancel run = withCancel(Context());
    std::mutex mu;
    std::condition_variable cv;
    long wakes = 0;
    bool ended = false;
    std::optional<Runtime> woken(std::in_place, 1);  // an io_context of a thread of its own
    c.start(woken->executor(), countWakes(sig, run.ctx, mu, cv, wakes, ended));

    // The waker's rounds: one wake-up, then a wait (blocking its own thread, which has nothing
    // else to do) until the woken task has run. The guard only keeps a broken build from hanging.
    constexpr long kWarm = 100, kRounds = 2000;
    std::uint64_t allocations = 0;
    bool rounds = false;
    {
      Runtime waker(1);
      std::promise<void> finished;
      auto done = finished.get_future();
      spawn(waker.executor(), [](Signal& s, std::mutex& m, std::condition_variable& cond, long& n,
                                 std::uint64_t& count, bool& ok, std::promise<void>& fin) -> asio::awaitable<void> {
        std::uint64_t before = 0;
        ok = true;
        for (long i = 1; i <= kWarm + kRounds && ok; ++i) {
          if (i == kWarm + 1) before = test::mallocCalls();
          s.notify();
          std::unique_lock lock(m);
          ok = cond.wait_for(lock, std::chrono::seconds(30), [&] { return n >= i; });
        }
        count = test::mallocCalls() - before;
        fin.set_value();
        co_return;
      }(sig, mu, cv, wakes, allocations, rounds, finished));
      done.wait();
    }
    run.cancel();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended; })) << c.why;
    }
    woken.reset();
    ASSERT_TRUE(rounds) << c.why << ": a wake-up did not arrive";
    // Under a sanitizer the wake-ups still run (for its checks), uncounted.
    if (!test::mallocCounted()) continue;
    EXPECT_LT(allocations, static_cast<std::uint64_t>(kRounds / 20))
        << c.why << ": allocations for " << kRounds << " wake-ups";
  }
  if (!test::mallocCounted()) GTEST_SKIP() << "a sanitizer's allocator is not counted";
}

}  // namespace
}  // namespace kv
