#include "host/hostipc/dispatcher.h"

#include <gtest/gtest.h>

#include "host/base/failure.h"
#include "support/test_loop.h"

namespace kv::hostipc {
namespace {

using namespace std::chrono_literals;

// A handler whose "slow" calls wait on a gate; the test records what ran and with which deadline.
struct FakeHost {
  test::TestLoop& loop;
  Event gate;
  bool ignoreContext = false;  // finish only at the gate, even after a deadline
  std::vector<std::string> ran;
  std::map<std::string, Duration> deadlines;

  Handler handler() {
    return [this](Context ctx, std::string method, Json) -> boost::asio::awaitable<Outcome> {
      ran.push_back(method);
      if (auto d = ctx.deadline()) deadlines[method] = *d - loop.clock.now();
      if (method == "status") co_return Outcome{"disconnected", {}};
      // Not a conditional inside the co_await: g++ 12 destroys such temporaries twice.
      Context waitOn = ignoreContext ? Context() : ctx;
      Err e = co_await gate.wait(waitOn);
      if (e) co_return Outcome{nullptr, e};
      co_return Outcome{method, {}};
    };
  }
};

// The lanes the host's method table gives these methods.
Lane lanes(std::string_view method) {
  if (method == "status" || method == "diagnostics" || method == "trafficStats") return Lane::Reads;
  return method == "disconnect" ? Lane::Urgent : Lane::Jobs;
}

struct DispatcherTest : ::testing::Test {
  test::TestLoop loop;
  FakeHost host{loop};
  WithCancel root = withCancel(Context());
  std::vector<Response> replies;
  std::shared_ptr<Dispatcher> d;

  void SetUp() override {
    d = Dispatcher::NewDispatcher(root.ctx, host.handler(), [this](Response r) { replies.push_back(std::move(r)); },
                                  loop.clock, loop.executor(), lanes);
    loop.settle();
  }
  // Tasks still waiting hold their dispatcher: end them as the host's shutdown does.
  void TearDown() override {
    root.cancel();
    host.gate.set();
    loop.settle();
  }
  void submit(std::int64_t id, const std::string& method, std::int64_t timeoutMs = 0) {
    Request r;
    r.id = id;
    r.method = method;
    r.timeoutMs = timeoutMs;
    d->Submit(std::move(r));
    loop.settle();
  }
  void cancelLine(std::int64_t id) {
    Request r;
    r.method = "cancelRequest";
    r.cancelId = id;
    d->Submit(std::move(r));
    loop.settle();
  }
  // The error code of the reply to `id` (the first one), "" for success, "none" when unanswered.
  std::string codeOf(std::int64_t id) {
    for (const auto& r : replies) {
      if (r.id != id) continue;
      if (!r.error) return "";
      return errorObject(r.error)["code"];
    }
    return "none";
  }
};

TEST_F(DispatcherTest, FullJobQueueIsBusyWhileStatusStillRuns) {
  for (int id = 1; id <= 24; ++id) submit(id, "probeNode");
  EXPECT_EQ(host.ran.size(), 8u);  // 8 running, 16 queued
  EXPECT_TRUE(replies.empty());
  submit(25, "listNodes");
  EXPECT_EQ(codeOf(25), "busy");
  submit(26, "status");
  EXPECT_EQ(codeOf(26), "");
  host.gate.set();
  loop.settle();
  for (int id = 1; id <= 24; ++id) EXPECT_EQ(codeOf(id), "") << id;
}

TEST_F(DispatcherTest, DeadlineInTheQueueAnswersWithoutRunning) {
  for (int id = 1; id <= 8; ++id) submit(id, "probeNode");
  submit(9, "connect", 1000);
  loop.advance(1s);
  EXPECT_EQ(codeOf(9), "none");  // still queued: answered when a worker takes it
  host.gate.set();
  loop.settle();
  EXPECT_EQ(codeOf(9), "host_timeout");
  EXPECT_EQ(std::count(host.ran.begin(), host.ran.end(), "connect"), 0);
}

TEST_F(DispatcherTest, DisconnectCancelsConnectAndRefusesOverlap) {
  submit(1, "connect");
  submit(2, "disconnect");
  EXPECT_EQ(codeOf(1), "request_cancelled");
  submit(3, "connect");
  submit(4, "disconnect");
  EXPECT_EQ(codeOf(3), "busy");
  EXPECT_EQ(codeOf(4), "busy");
  host.gate.set();
  loop.settle();
  EXPECT_EQ(codeOf(2), "");
  submit(5, "connect");  // the disconnect has finished
  EXPECT_EQ(codeOf(5), "");
}

TEST_F(DispatcherTest, DeadlinesAndTimeoutMs) {
  struct Case {
    const char* method;
    std::int64_t timeoutMs;
    Duration deadline;
  };
  const Case cases[] = {
      {"connect", 0, 90s},         {"connect", -5, 90s},  {"connect", 90000, 90s},
      {"connect", 89999, 89999ms}, {"listNodes", 0, 35s}, {"listNodes", 35000, 35s},
      {"listNodes", 1000, 1s},     {"status", 1000, 1s},
      {"status", 10'000'000'000'000, 35s}, {"connect", INT64_MAX, 90s},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    host.deadlines.clear();
    submit(++id, c.method, c.timeoutMs);
    EXPECT_EQ(host.deadlines[c.method], c.deadline) << c.method << " " << c.timeoutMs;
    cancelLine(id);
  }
}

TEST_F(DispatcherTest, SuccessAfterTheDeadlineIsATimeout) {
  host.ignoreContext = true;
  submit(1, "selectNode", 1000);
  loop.advance(1s);
  host.gate.set();
  loop.settle();
  ASSERT_EQ(codeOf(1), "host_timeout");
  EXPECT_TRUE(replies[0].result.is_null());
}

TEST_F(DispatcherTest, CancelLinesAndDuplicateIds) {
  submit(7, "probeNode");
  submit(7, "probeNode");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(codeOf(7), "busy");
  cancelLine(99);  // not in flight: nothing happens
  EXPECT_EQ(replies.size(), 1u);
  cancelLine(7);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].id, 7);
  EXPECT_EQ(errorObject(replies[1].error)["code"], "request_cancelled");
}

TEST_F(DispatcherTest, CloseCancelsInFlightAndAnswersNothing) {
  submit(1, "probeNode");
  submit(2, "status");
  replies.clear();
  Err closed = Err::make("unset");
  loop.start([&]() -> boost::asio::awaitable<void> { closed = co_await d->Close(Context()); });
  EXPECT_FALSE(closed);
  submit(3, "status");
  EXPECT_TRUE(replies.empty());
}

}  // namespace
}  // namespace kv::hostipc
