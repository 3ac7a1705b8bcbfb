#include "host/hostipc/output.h"

#include <gtest/gtest.h>

#include "support/test_loop.h"

namespace kv::hostipc {
namespace {

using namespace std::chrono_literals;

// A sink whose writes can be held until the test lets them through.
class FakeSink final : public OutputSink {
 public:
  explicit FakeSink(bool hold) : hold_(hold) {}

  boost::asio::awaitable<Err> write(std::string_view line) override {
    ++started;
    if (hold_) {
      Err e = co_await release_.wait(interrupted_.ctx);
      if (e) co_return Err::make(errClosedPipe);
    }
    lines.emplace_back(line);
    co_return Err();
  }
  void interrupt() override {
    if (!ignoreInterrupt) interrupted_.cancel();
  }
  void close() override { closed = true; }

  // Lets every held write, now and later, complete.
  void release() { release_.set(); }

  std::vector<std::string> lines;
  int started = 0;
  bool closed = false;
  bool ignoreInterrupt = false;

 private:
  bool hold_;
  Event release_;
  WithCancel interrupted_ = withCancel(Context());
};

struct OutputTest : ::testing::Test {
  test::TestLoop loop;
  WithCancel root = withCancel(Context());
  int failures = 0;
  std::shared_ptr<FakeSink> sink;
  std::shared_ptr<Output> out;

  void open(bool hold) {
    sink = std::make_shared<FakeSink>(hold);
    out = Output::newOutput(root.ctx, sink, [this] { ++failures; }, kWriteLimit, loop.clock, loop.executor());
    loop.settle();
  }
  void TearDown() override {
    root.cancel();
    if (sink) sink->release();
    loop.settle();
  }
  void event(const std::string& key, int n) {
    Json r;
    r["event"] = key;
    r["n"] = n;
    out->Send(0, r, {}, key);
  }
  void reply(std::int64_t id) { out->Send(id, nullptr, {}, ""); }
};

TEST_F(OutputTest, LatestEventPerKeyAndRepliesFirst) {
  open(true);
  event("state", 0);
  loop.settle();
  ASSERT_EQ(sink->started, 1);  // the first line is being written
  for (int i = 1; i <= 100; ++i) event("state", i);
  event("network", 1);
  reply(5);
  sink->release();
  loop.settle();
  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(sink->lines[1], "{\"id\":5,\"result\":null}\n");
  EXPECT_EQ(std::count(sink->lines.begin(), sink->lines.end(),
                       "{\"id\":0,\"result\":{\"event\":\"state\",\"n\":100}}\n"),
            1);
  EXPECT_EQ(failures, 0);
}

TEST_F(OutputTest, SeventeenthEventKeyIsDropped) {
  open(true);
  event("busy-writer", 0);
  loop.settle();
  for (int k = 0; k < 16; ++k) event("k" + std::to_string(k), 1);
  event("k16", 1);  // dropped
  event("k3", 2);   // still replaces
  sink->release();
  loop.settle();
  EXPECT_EQ(sink->lines.size(), 17u);
  for (const auto& l : sink->lines) EXPECT_EQ(l.find("\"k16\""), std::string::npos);
  EXPECT_EQ(std::count_if(sink->lines.begin(), sink->lines.end(),
                          [](const std::string& l) { return l.find("\"k3\",\"n\":2") != std::string::npos; }),
            1);
  EXPECT_EQ(failures, 0);
}

TEST_F(OutputTest, ThirtyThirdWaitingReplyAborts) {
  open(true);
  reply(1);
  loop.settle();  // being written
  for (int id = 2; id <= 33; ++id) reply(id);
  EXPECT_EQ(failures, 0);
  reply(34);
  EXPECT_EQ(failures, 1);
  loop.settle();
  EXPECT_TRUE(sink->closed);
  reply(35);
  EXPECT_EQ(failures, 1);  // the abort runs once; later sends are dropped
}

TEST_F(OutputTest, LineSizeLimit) {
  open(false);
  const std::size_t frame = std::string(R"({"id":1,"result":""})").size();
  out->Send(1, std::string(kMaxOutputLine - frame, 'x'), {}, "");
  loop.settle();
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].size(), kMaxOutputLine + 1);
  EXPECT_EQ(failures, 0);
  // One byte more fails that request alone, with the code of a reply too large to pass on.
  out->Send(2, std::string(kMaxOutputLine - frame + 1, 'x'), {}, "");
  loop.settle();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[1].substr(0, 66), R"({"id":2,"result":null,"error":{"code":"invalid_response","message")");
  // An event that large still ends the output: the host makes none.
  out->Send(0, std::string(kMaxOutputLine, 'x'), {}, "state");
  EXPECT_EQ(failures, 1);
}

TEST_F(OutputTest, StalledReaderAbortsAfterTheWriteLimit) {
  open(true);
  reply(1);
  loop.settle();
  loop.advance(4999ms);
  EXPECT_EQ(failures, 0);
  loop.advance(1ms);
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(sink->closed);
  EXPECT_TRUE(sink->lines.empty());
}

TEST_F(OutputTest, CloseStopsWritingAndTimesOut) {
  open(false);
  Err closed = Err::make("unset");
  loop.start([&]() -> boost::asio::awaitable<void> { closed = co_await out->Close(Context()); });
  EXPECT_FALSE(closed);
  EXPECT_TRUE(sink->closed);
  reply(1);
  event("state", 1);
  loop.settle();
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_EQ(failures, 0);  // closing is not a failure

  // Closing while a line is being written interrupts it without the failure action.
  open(true);
  reply(1);
  loop.settle();
  loop.start([&]() -> boost::asio::awaitable<void> { closed = co_await out->Close(Context()); });
  EXPECT_FALSE(closed);
  EXPECT_EQ(failures, 0);

  // A writer stuck in a write that ignores interruption makes Close give up at its deadline.
  open(true);
  sink->ignoreInterrupt = true;
  reply(1);
  loop.settle();
  auto deadline = withTimeout(Context(), loop.clock, 2s);
  loop.start([&]() -> boost::asio::awaitable<void> { closed = co_await out->Close(deadline.ctx); });
  loop.advance(2s);
  EXPECT_EQ(closed.message(), "helper output close timed out");
  sink->release();
  loop.settle();
}

TEST_F(OutputTest, RootEndClosesTheSink) {
  open(false);
  root.cancel();
  loop.settle();
  EXPECT_TRUE(sink->closed);
  reply(1);
  loop.settle();
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kv::hostipc
