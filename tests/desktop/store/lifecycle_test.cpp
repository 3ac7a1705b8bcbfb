#include <gtest/gtest.h>

#include <map>

#include "host/desktop/store/lifecycle.h"
#include "host/platform/process.h"
#include "tests/support/test_loop.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;

// Files in memory; every journal test uses a path of its own, because journals of one path share
// their writer for the life of the process.
struct FakeFiles {
  std::map<fs::path, std::string> files;
  std::vector<std::string> writes;
  int exitReads = 0;

  DiagnosticWrite writer() {
    return [this](const fs::path& p, std::string_view json) {
      writes.emplace_back(json);
      files[p] = std::string(json);
      return Err();
    };
  }
  DiagnosticRead reader() {
    return [this](const fs::path& p) -> Result<std::string> {
      if (p.filename() == kProcessExitFile) ++exitReads;
      auto it = files.find(p);
      if (it == files.end()) return Err::make("missing");
      return it->second;
    };
  }
};

fs::path uniquePath() {
  static int n = 0;
  return fs::path("/journal-test") / std::to_string(++n) / "connection-lifecycle.json";
}

std::int64_t nowMs(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.wallNow().time_since_epoch()).count();
}

std::string row(std::int64_t ts, const std::string& event, std::string instance = std::string(32, 'a'), int pid = 7) {
  return R"({"timestamp":)" + std::to_string(ts) + R"(,"instance":")" + instance + R"(","pid":)" +
         std::to_string(pid) + R"(,"event":")" + event + R"("})";
}

class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<LifecycleJournal> open(const fs::path& path) {
    auto j = newLifecycleJournal(path, files_.writer(), files_.reader(), {loop_.executor(), &loop_.clock});
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : nullptr;
  }
  std::vector<LifecycleEvent> written() {
    auto rows = loadLifecycleRows(files_.writes.back(), nowMs(loop_.clock));
    return rows;
  }

  test::TestLoop loop_;
  FakeFiles files_;
};

TEST_F(JournalTest, PreviousProcessIncompleteFollowsTheLastRow) {
  const std::int64_t now = nowMs(loop_.clock);
  struct Case {
    std::optional<std::string> file;
    bool incomplete;
    const char* why;
  };
  const Case cases[] = {
      {"[" + row(now - 1000, "process_start") + "," + row(now - 500, "process_stopped") + "]", false, "clean stop"},
      {"[" + row(now - 1000, "process_start") + "," + row(now - 500, "connection_ended") + "]", true, "no stop row"},
      {"[]", false, "empty file"},
      {std::nullopt, false, "no file"},
      {"{\"not\":\"an array\"}", false, "unreadable file"},
  };
  for (const auto& c : cases) {
    auto path = uniquePath();
    if (c.file) files_.files[path] = *c.file;
    auto j = open(path);
    auto d = j->Diagnostics();
    EXPECT_EQ(d["previousProcessIncomplete"], c.incomplete) << c.why;
    EXPECT_EQ(d["lifecycleHistoryStatus"], "available") << c.why;
    EXPECT_EQ(d["processInstance"].get<std::string>().size(), 32u) << c.why;
  }
}

TEST_F(JournalTest, LoadingKeepsOnlyPlausibleRows) {
  const std::int64_t now = nowMs(loop_.clock);
  const std::int64_t day = 86'400'000;
  const std::string text = "[" + row(now - 1000, "connected") + "," + row(now - 900, "connected", std::string(31, 'a')) +
                           "," + row(now - 800, "connected", std::string(32, 'a'), 0) + "," +
                           row(now - 700, "something_else") + "," + row(now - 8 * day, "connected") + "," +
                           row(now + 61'000, "connected") + "," + row(now + 59'000, "reconnecting") + "]";
  auto rows = loadLifecycleRows(text, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Event, "connected");
  EXPECT_EQ(rows[1].Event, "reconnecting");
  EXPECT_TRUE(loadLifecycleRows("[" + row(now, "connected") + ",{\"pid\":\"x\"}]", now).empty())
      << "a mistyped row makes the file unreadable";
  EXPECT_EQ(loadLifecycleRows("[null," + row(now, "connected") + ",null]", now).size(), 1u)
      << "a null row is dropped alone";
  EXPECT_TRUE(loadLifecycleRows(std::string(131'073, ' '), now).empty());

  std::string many = "[";
  for (int i = 0; i < 45; ++i) many += (i ? "," : "") + row(now - 1000 + i, "connected");
  auto newest = loadLifecycleRows(many + "]", now);
  ASSERT_EQ(newest.size(), kMaxLifecycleRows);
  EXPECT_EQ(newest.front().Timestamp, now - 1000 + 5);
}

TEST_F(JournalTest, AppendsKeepTheNewestRowsOfAWeekAndCollapseWrites) {
  auto j = open(uniquePath());
  j->Append("connection_start");
  j->Append("not_an_event");
  loop_.settle();
  ASSERT_EQ(files_.writes.size(), 1u) << "two appends before the writer ran: one write";
  auto rows = written();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Event, "process_start");
  EXPECT_EQ(rows[1].Event, "connection_start");
  EXPECT_EQ(rows[1].PID, platform::currentProcessId());
  EXPECT_EQ(rows[1].Instance, j->instance());
  EXPECT_EQ(rows[1].Timestamp, nowMs(loop_.clock));

  for (int i = 0; i < 39; ++i) j->Append("connected");
  loop_.settle();
  rows = written();
  ASSERT_EQ(rows.size(), kMaxLifecycleRows);
  EXPECT_EQ(rows.front().Event, "connection_start") << "the 41st row pushed out the oldest";

  loop_.advance(std::chrono::hours(24 * 8));
  j->Append("process_stopped");
  loop_.settle();
  ASSERT_EQ(files_.writes.back(), "[" + dumpJson(lifecycleEventJson(written().back())) + "]")
      << "rows older than 7 days are dropped at the next append";
}

TEST_F(JournalTest, ExitObservationIsShownOnlyWhenPlausible) {
  const std::int64_t now = nowMs(loop_.clock);
  struct Case {
    std::optional<std::string> file;
    bool available;
    const char* why;
  };
  const Case cases[] = {
      {R"({"timestamp":)" + std::to_string(now - 1000) + R"(,"pid":4242,"exitCode":3221225477})", true, "valid"},
      {R"({"timestamp":)" + std::to_string(now - 1000) + R"(,"pid":0,"exitCode":1})", false, "pid 0"},
      {R"({"timestamp":)" + std::to_string(now - 8 * 86'400'000LL) + R"(,"pid":5,"exitCode":1})", false, "8 days old"},
      {R"({"timestamp":)" + std::to_string(now - 1000) + R"(,"pid":5,"exitCode":-1})", false, "negative exit code"},
      {R"({"timestamp":)" + std::to_string(now - 1000) + R"(,"pid":5,"exitCode":4294967296})", false,
       "exit code past 32 bits"},
      {"garbage", false, "not JSON"},
      {std::nullopt, false, "no file"},
  };
  for (const auto& c : cases) {
    auto path = uniquePath();
    if (c.file) files_.files[path.parent_path() / kProcessExitFile] = *c.file;
    auto j = open(path);
    loop_.settle();
    auto d = j->Diagnostics();
    EXPECT_EQ(d["systemExitQuery"], c.available ? "available" : "no_observation") << c.why;
    EXPECT_EQ(d.contains("lastSystemProcessExit"), c.available) << c.why;
    EXPECT_EQ(d["systemExitObservedAt"], now) << c.why;
    if (c.available) {
      EXPECT_EQ(d["lastSystemProcessExit"]["exitCode"], 3221225477u);
    }
  }
}

TEST_F(JournalTest, DiagnosticsRefreshTheExitRecordAtMostEveryFiveSeconds) {
  auto j = open(uniquePath());
  loop_.settle();
  const int afterOpen = files_.exitReads;
  (void)j->Diagnostics();
  loop_.settle();
  (void)j->Diagnostics();
  loop_.settle();
  EXPECT_EQ(files_.exitReads, afterOpen + 1);
  loop_.advance(kExitRefreshInterval);
  (void)j->Diagnostics();
  loop_.settle();
  EXPECT_EQ(files_.exitReads, afterOpen + 2);

  auto d = j->Diagnostics();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(dumpJson(LifecycleJournal::Diagnostics(nullptr)), R"({"lifecycleHistoryStatus":"unavailable"})");
}

TEST_F(JournalTest, ANewJournalOfThePathTakesOverAndRetiresTheOld) {
  const auto path = uniquePath();
  auto first = open(path);
  first->Append("connected");
  loop_.settle();
  files_.files[path] = "[]";  // a second journal must not read the file again
  auto second = open(path);
  first->Append("reconnecting");
  loop_.settle();
  auto rows = written();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Event, "connected");
  EXPECT_EQ(rows[2].Instance, second->instance());
  EXPECT_EQ(rows[2].Event, "process_start");
}

TEST_F(JournalTest, FlushReturnsAtOnceWithoutAWriterAndWaitsForOne) {
  boost::asio::io_context stalled;
  FakeFiles files;
  auto j = *newLifecycleJournal(uniquePath(), files.writer(), files.reader(), {stalled.get_executor(), &loop_.clock});
  Err result;
  auto limited = withTimeout(Context(), loop_.clock, std::chrono::seconds(2));
  auto done = loop_.start([&]() -> boost::asio::awaitable<void> { result = co_await j->Flush(limited.ctx); });
  EXPECT_FALSE(*done) << "process_start is still waiting for the writer";
  loop_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(result, errDeadlineExceeded));
  stalled.run();
  auto after = loop_.start([&]() -> boost::asio::awaitable<void> { result = co_await j->Flush(Context()); });
  EXPECT_TRUE(*after);
  EXPECT_FALSE(result);
  EXPECT_EQ(files.writes.size(), 1u);
}

}  // namespace
}  // namespace kv::desktop
