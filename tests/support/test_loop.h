#pragma once
// A single-threaded io_context and a manual clock for deterministic coroutine tests.

#include <functional>
#include <memory>
#include <optional>
#include <chrono>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/base/clock.h"
#include "host/base/sync.h"

namespace kv::test {

// Waits until another thread has armed at least `n` timers on the clock (so that moving the clock
// reaches them); false when that did not happen within about ten seconds, which only keeps a
// broken test from hanging.
inline bool waitForTimers(const ManualClock& clock, std::size_t n) {
  for (int i = 0; i < 10'000 && clock.pendingTimers() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return clock.pendingTimers() >= n;
}

// Waits until another thread has armed a timer due at `when` or earlier; false after about ten
// seconds.
inline bool waitUntilDue(const ManualClock& clock, MonoTime when) {
  for (int i = 0; i < 10'000; ++i) {
    MonoTime next{};
    if (clock.nextDue(next) && next <= when) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class TestLoop {
 public:
  boost::asio::io_context io;
  ManualClock clock;

  boost::asio::any_io_executor executor() { return io.get_executor(); }

  // Runs every ready handler until nothing is left to do right now.
  void settle() {
    for (int i = 0; i < 100000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // Settles until `flag` is set, for work that finishes on another thread (the blocking pool);
  // false when it is still unset after `limit`.
  bool settleUntil(const std::shared_ptr<bool>& flag, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!*flag && std::chrono::steady_clock::now() < end) {
      settle();
      if (!*flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return *flag;
  }

  // Advances the clock and settles after each step.
  void advance(Duration d) {
    clock.advance(d);
    settle();
  }

  // Starts a coroutine; the returned flag turns true when it has finished. Pass either an awaitable
  // or a lambda that returns one: the lambda is kept alive for as long as its coroutine runs (a
  // coroutine lambda's captures live in the closure, not in the coroutine frame).
  template <class Task>
  std::shared_ptr<bool> start(Task task) {
    auto finished = std::make_shared<bool>(false);
    if constexpr (std::is_invocable_v<Task&>) {
      auto keep = std::make_shared<Task>(std::move(task));
      spawn(executor(), [](std::shared_ptr<Task> fn, std::shared_ptr<bool> f) -> boost::asio::awaitable<void> {
        co_await (*fn)();
        *f = true;
      }(std::move(keep), finished));
    } else {
      spawn(executor(), [](Task t, std::shared_ptr<bool> f) -> boost::asio::awaitable<void> {
        co_await std::move(t);
        *f = true;
      }(std::move(task), finished));
    }
    settle();
    return finished;
  }
};

}  // namespace kv::test
