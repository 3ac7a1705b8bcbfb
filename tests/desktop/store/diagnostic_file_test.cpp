#include <gtest/gtest.h>

#include "host/desktop/store/diagnostic_file.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/test_loop.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;

struct Recorder {
  std::vector<std::string> writes;
  std::function<void()> during;  // runs inside the first write, while the writer is busy
  DiagnosticWrite fn() {
    return [this](const fs::path&, std::string_view json) {
      writes.emplace_back(json);
      if (auto f = std::exchange(during, nullptr)) f();
      return Err();
    };
  }
};

TEST(DiagnosticFile, SnapshotsArrivingDuringAWriteCollapseIntoTheNewest) {
  test::TestLoop loop;
  Recorder rec;
  DiagnosticFile file("/unused", rec.fn(), loop.executor());
  rec.during = [&] {
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(file.Store(Json{{"n", i}}));
  };
  ASSERT_TRUE(file.Store(Json{{"n", 0}}));
  loop.settle();
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], R"({"n":0})");
  EXPECT_EQ(rec.writes[1], R"({"n":10})");
}

TEST(DiagnosticFile, RefusesSnapshotsOverTheLimit) {
  test::TestLoop loop;
  Recorder rec;
  DiagnosticFile file("/unused", rec.fn(), loop.executor());
  // A JSON string of n characters encodes to n + 2 bytes.
  EXPECT_FALSE(file.Store(OrderedJson(std::string(kMaxDiagnosticSnapshot - 1, 'a'))));
  EXPECT_TRUE(file.Store(OrderedJson(std::string(kMaxDiagnosticSnapshot - 2, 'a'))));
  loop.settle();
  ASSERT_EQ(rec.writes.size(), 1u);
  EXPECT_EQ(rec.writes[0].size(), kMaxDiagnosticSnapshot);
}

TEST(DiagnosticFile, FlushWaitsForTheWriterOrTheContext) {
  test::TestLoop loop;
  Recorder rec;
  boost::asio::io_context stalled;  // a writer executor that never runs: the write stays pending
  DiagnosticFile idle("/unused", rec.fn(), loop.executor());
  DiagnosticFile busy("/unused", rec.fn(), stalled.get_executor());

  Err idleResult = Err::make("not finished");
  auto idleDone = loop.start([&]() -> boost::asio::awaitable<void> { idleResult = co_await idle.Flush(Context()); });
  EXPECT_TRUE(*idleDone) << "nothing to write: at once";
  EXPECT_FALSE(idleResult);

  ASSERT_TRUE(busy.Store(Json::object()));
  Err busyResult;
  auto limited = withTimeout(Context(), loop.clock, std::chrono::seconds(2));
  auto busyDone = loop.start([&]() -> boost::asio::awaitable<void> { busyResult = co_await busy.Flush(limited.ctx); });
  EXPECT_FALSE(*busyDone);
  loop.advance(std::chrono::seconds(2));
  ASSERT_TRUE(*busyDone);
  EXPECT_TRUE(is(busyResult, errDeadlineExceeded));

  ASSERT_TRUE(idle.Store(Json::object()));
  auto doneAfterWrite = loop.start([&]() -> boost::asio::awaitable<void> { idleResult = co_await idle.Flush(Context()); });
  EXPECT_TRUE(*doneAfterWrite);
  EXPECT_EQ(rec.writes.size(), 1u);
}

TEST(DiagnosticFiles, AtomicWriteAndBoundedRead) {
  test::TempDir tmp;
  const auto path = tmp.path() / "connection-diagnostics.json";
  ASSERT_FALSE(atomicDiagnosticWrite(path, OrderedJson{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(*readDiagnosticFile(path), R"({"b":1,"a":2})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(test::namesStarting(tmp.path(), ".diagnostic-").empty());

  test::writeAll(path, std::string(200'000, 'x'));
  EXPECT_EQ(readDiagnosticFile(path)->size(), kDiagnosticReadLimit);
  EXPECT_FALSE(readDiagnosticFile(tmp.path() / "missing.json").ok());
}

}  // namespace
}  // namespace kv::desktop
