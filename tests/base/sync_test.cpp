#include "host/base/sync.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/counting_allocator.h"
#include "support/test_loop.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Channel, BoundedAndOrdered) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.tryReceive(), 1);
  EXPECT_TRUE(ch.trySend(3));
  EXPECT_EQ(ch.tryReceive(), 2);
  EXPECT_EQ(ch.tryReceive(), 3);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

TEST(Channel, ReceiversWakeOnSendAndOnContextEnd) {
  test::TestLoop loop;
  Channel<int> ch(4);
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withCancel(Context());
  Context& ctx = made.ctx;
  CancelFn& cancel = made.cancel;
  std::vector<int> got;
  std::vector<std::string> errors;
  auto receiver = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await ch.receive(ctx);
      if (!r) {
        errors.push_back(r.error().message());
        co_return;
      }
      got.push_back(*r);
    }
  };
  auto a = loop.start(receiver);
  auto b = loop.start(receiver);
  ch.trySend(1);
  ch.trySend(2);
  ch.trySend(3);
  loop.settle();
  EXPECT_EQ(got.size(), 3u);
  cancel();
  loop.settle();
  EXPECT_TRUE(*a && *b);
  EXPECT_EQ(errors, (std::vector<std::string>{"context canceled", "context canceled"}));
}

TEST(Channel, SendWaitsForRoomAndCloseDrains) {
  test::TestLoop loop;
  Channel<int> ch(1);
  Context bg;
  Err sendErr = Err::make("not yet");
  ch.trySend(1);
  auto sender = loop.start([&]() -> asio::awaitable<void> { sendErr = co_await ch.send(bg, 2); });
  EXPECT_FALSE(*sender);
  EXPECT_EQ(ch.tryReceive(), 1);
  loop.settle();
  EXPECT_TRUE(*sender);
  EXPECT_FALSE(sendErr);
  ch.close();
  EXPECT_FALSE(ch.trySend(3));
  Result<int> r = Err::make("unset");
  loop.start([&]() -> asio::awaitable<void> { r = co_await ch.receive(bg); });
  EXPECT_EQ(*r, 2);  // items sent before close are still delivered
  loop.start([&]() -> asio::awaitable<void> { r = co_await ch.receive(bg); });
  EXPECT_TRUE(is(r.error(), errChannelClosed));
}

// Batches larger than the room there is: every item arrives once and in order, a send waits for
// room between parts, a take stops at its span and at what is queued.
TEST(Channel, BatchesCrossTheCapacityInOrder) {
  test::TestLoop loop;
  Channel<int> ch(3);
  Context bg;
  std::vector<int> items{1, 2, 3, 4, 5, 6, 7};
  Err sent = Err::make("not yet");
  auto sender = loop.start([&]() -> asio::awaitable<void> { sent = co_await ch.sendAll(bg, items); });
  EXPECT_FALSE(*sender);
  EXPECT_EQ(ch.size(), 3u);
  std::vector<int> got;
  std::array<int, 2> two{};
  auto take = [&](std::span<int> out) {
    Result<std::size_t> n = Err::make("unset");
    loop.start([&]() -> asio::awaitable<void> { n = co_await ch.receiveSome(bg, out); });
    EXPECT_TRUE(n);
    if (n) got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    return n ? *n : 0;
  };
  EXPECT_EQ(take(two), 2u);  // the span's size
  loop.settle();
  std::array<int, 8> many{};
  EXPECT_EQ(take(many), 3u);  // what is queued
  loop.settle();
  EXPECT_EQ(take(many), 2u);
  loop.settle();
  EXPECT_TRUE(*sender);
  EXPECT_FALSE(sent);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // Closed while a batch waits for room: what was queued stays queued and is still taken, the
  // rest stays with the sender.
  std::vector<int> more{8, 9, 10, 11, 12};
  sender = loop.start([&]() -> asio::awaitable<void> { sent = co_await ch.sendAll(bg, more); });
  EXPECT_FALSE(*sender);
  ch.close();
  loop.settle();
  EXPECT_TRUE(is(sent, errChannelClosed));
  EXPECT_EQ(std::vector<int>(more.begin() + 3, more.end()), (std::vector<int>{11, 12}));
  got.clear();
  EXPECT_EQ(take(many), 3u);
  EXPECT_EQ(got, (std::vector<int>{8, 9, 10}));
  Result<std::size_t> n = Err::make("unset");
  loop.start([&]() -> asio::awaitable<void> { n = co_await ch.receiveSome(bg, std::span(many)); });
  EXPECT_TRUE(is(n.error(), errChannelClosed));
}

TEST(Signal, PendingSignalsCoalesce) {
  test::TestLoop loop;
  Signal sig;
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withCancel(Context());
  Context& bg = made.ctx;
  CancelFn& stop = made.cancel;
  sig.notify();
  sig.notify();
  int wakes = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    for (;;) {
      Err ended = co_await sig.wait(bg);
      if (ended) co_return;
      ++wakes;
    }
  };
  loop.start(waiter);
  EXPECT_EQ(wakes, 1);
  sig.notify();
  loop.settle();
  EXPECT_EQ(wakes, 2);
  stop();
  loop.settle();
}

// A task that waits again and again parks in its own frame: once Asio's per-thread recycling has
// what it needs, the waits allocate nothing, and the task leaves no hook on its context.
TEST(Signal, WaitingAgainAllocatesNothing) {
  test::TestLoop loop;
  Signal sig;
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withCancel(Context());
  Context& ctx = made.ctx;
  CancelFn& stop = made.cancel;
  auto wakes = std::make_shared<int>(0);
  auto waiter = loop.start([&, wakes]() -> asio::awaitable<void> {
    for (;;) {
      Err ended = co_await sig.wait(ctx);
      if (ended) co_return;
      ++*wakes;
    }
  });
  auto round = [&] {
    sig.notify();
    loop.settle();
  };
  for (int i = 0; i < 10; ++i) round();
  EXPECT_EQ(ctx.pendingHooks(), 1u) << "the parked waiter's";
  EXPECT_EQ(test::allocationsDuring([&] {
              for (int i = 0; i < 1000; ++i) round();
            }),
            0u);
  EXPECT_EQ(*wakes, 1010);
  stop();
  loop.settle();
  EXPECT_TRUE(*waiter);
  EXPECT_EQ(ctx.pendingHooks(), 0u);
}

// A primitive destroyed while a task still waits on it takes the task with it, and the task's hook
// leaves its context.
TEST(Signal, GoingAwayWithAWaiterDestroysTheTask) {
  test::TestLoop loop;
  auto sig = std::make_unique<Signal>();
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withCancel(Context());
  Context& ctx = made.ctx;
  CancelFn& stop = made.cancel;
  auto destroyed = std::make_shared<bool>(false);
  struct Guard {
    std::shared_ptr<bool> flag;
    ~Guard() { *flag = true; }
  };
  auto waiter = loop.start([&, destroyed]() -> asio::awaitable<void> {
    Guard g{destroyed};
    Err e = co_await sig->wait(ctx);
    (void)e;
  });
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(ctx.pendingHooks(), 1u);
  sig.reset();
  loop.settle();  // Asio unwinds a dropped task on its executor
  EXPECT_TRUE(*destroyed) << "the task's frame went with the signal";
  EXPECT_FALSE(*waiter) << "it did not run on";
  EXPECT_EQ(ctx.pendingHooks(), 0u);
  stop();
  loop.settle();
}

TEST(AsyncLock, OneHolderAtATimeAndWaitsEndWithTheirContext) {
  test::TestLoop loop;
  AsyncLock lock;
  std::vector<std::string> order;
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withCancel(Context());
  Context& ctx = made.ctx;
  CancelFn& cancel = made.cancel;
  Err gaveUp;
  loop.start([&]() -> asio::awaitable<void> {
    Err e = co_await lock.lock(Context());
    if (!e) order.push_back("first");
  });
  auto second = loop.start([&]() -> asio::awaitable<void> {
    Err e = co_await lock.lock(Context());
    if (!e) order.push_back("second");
    lock.unlock();
  });
  auto third = loop.start([&]() -> asio::awaitable<void> { gaveUp = co_await lock.lock(ctx); });
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  cancel();
  loop.settle();
  EXPECT_TRUE(*third);
  EXPECT_EQ(gaveUp.message(), "context canceled");
  lock.unlock();
  loop.settle();
  EXPECT_TRUE(*second);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(WaitGroup, WaitsForAllOrDeadline) {
  test::TestLoop loop;
  WaitGroup wg;
  wg.add(2);
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withTimeout(Context(), loop.clock, 2s);
  Context& ctx = made.ctx;
  Err result = Err::make("unset");
  auto w = loop.start([&]() -> asio::awaitable<void> { result = co_await wg.wait(ctx); });
  wg.done();
  loop.settle();
  EXPECT_FALSE(*w);
  loop.advance(2s);
  EXPECT_TRUE(*w);
  EXPECT_EQ(result.message(), "context deadline exceeded");

  Err second = Err::make("unset");
  wg.done();
  loop.start([&]() -> asio::awaitable<void> { second = co_await wg.wait(Context()); });
  EXPECT_FALSE(second);
}

TEST(Sleep, ManualClockAndCancel) {
  test::TestLoop loop;
  Err slept = Err::make("unset");
  auto s = loop.start([&]() -> asio::awaitable<void> { slept = co_await sleepFor(Context(), loop.clock, 1s); });
  loop.advance(999ms);
  EXPECT_FALSE(*s);
  loop.advance(1ms);
  EXPECT_TRUE(*s);
  EXPECT_FALSE(slept);

  auto [ctx, cancel] = withCancel(Context());
  auto s2 = loop.start([&, ctx = ctx]() -> asio::awaitable<void> { slept = co_await sleepFor(ctx, loop.clock, 1h); });
  cancel();
  loop.settle();
  EXPECT_TRUE(*s2);
  EXPECT_EQ(slept.message(), "context canceled");
  EXPECT_EQ(loop.clock.pendingTimers(), 0u);
}

TEST(ContextOps, EndingTheContextCancelsAsioOperations) {
  test::TestLoop loop;
  auto [ctx, cancel] = withCancel(Context());
  boost::system::error_code result;
  auto done = loop.start([&, ctx = ctx]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::hours(1));
    ContextOps ops(ctx, ex);
    auto [ec] = co_await timer.async_wait(ops.token());
    result = ec;
  });
  EXPECT_FALSE(*done);
  cancel();
  loop.settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(result, asio::error::operation_aborted);
}

}  // namespace
}  // namespace kv
