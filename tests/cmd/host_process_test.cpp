// kestrova-host as the UI runs it: a child process speaking JSON lines over pipes.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

#include "host/base/json.h"
#include "support/host_process.h"

namespace kv {
namespace {

using test::HostProcess;

struct HostProcessTest : ::testing::Test {
  std::filesystem::path home;
  void SetUp() override {
    home = std::filesystem::temp_directory_path() /
           ("kv-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::unique_ptr<HostProcess> start() {
    return std::make_unique<HostProcess>(KV_HOST_BINARY, std::vector<std::string>{},
                                         std::map<std::string, std::string>{{"APPDATA", home.string()}});
  }
};

TEST_F(HostProcessTest, AnswersCancelsAndEndsWithItsInput) {
  auto host = start();
  ASSERT_TRUE(host->writeInput("{\"id\":1,\"method\":\"Status\"}\r\n"));
  auto line = host->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"id":1,"result":null,"error":{"code":"unsupported_method","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0}})");
  // A cancel line is never answered; the next request is.
  ASSERT_TRUE(host->writeInput("{\"id\":0,\"method\":\"cancelRequest\",\"cancelId\":1}\n{\"id\":2,\"method\":\"x\"}\n"));
  line = host->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 8), R"({"id":2,)");
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(host->readLine(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(host->standardError(), "");
}

TEST_F(HostProcessTest, InvalidLineEndsTheHostWithItsMessage) {
  const char* lines[] = {"\n", "null\n", "{\"id\":1.5,\"method\":\"status\"}\n",
                         "{\"id\":1,\"method\":\"status\",\"arguments\":[]}\n",
                         "{\"id\":0,\"method\":\"cancelRequest\",\"cancelId\":0}\n"};
  for (const char* l : lines) {
    auto host = start();
    ASSERT_TRUE(host->writeInput(l));
    EXPECT_EQ(host->wait(), 0) << l;
    EXPECT_EQ(host->standardError(), "Invalid helper request\n") << l;
    EXPECT_EQ(host->readLine(std::chrono::milliseconds(100)), std::nullopt) << l;
  }
}

TEST_F(HostProcessTest, LineLengthLimit) {
  // {"id":1,"method":"x","arguments":{"p":"..."}} padded to exactly 999,999 bytes.
  const std::string head = R"({"id":1,"method":"x","arguments":{"p":")", tail = R"("}})";
  const std::string longest = head + std::string(999'999 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(longest.size(), 999'999u);

  auto host = start();
  ASSERT_TRUE(host->writeInput(longest + "\n"));
  auto line = host->readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 8), R"({"id":1,)");
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);

  const std::string tooLong = head + std::string(1'000'000 - head.size() - tail.size(), 'a') + tail;
  host = start();
  host->writeInput(tooLong + "\n");
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(host->standardError(), "");
  EXPECT_EQ(host->readLine(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(HostProcessTest, OutputFailureEndsTheHost) {
  auto host = start();
  host->closeOutput();
  ASSERT_TRUE(host->writeInput("{\"id\":1,\"method\":\"x\"}\n"));
  EXPECT_EQ(host->wait(), 0);  // the failed write ends the root, which ends the read loop
}

TEST_F(HostProcessTest, ManyRequestsAreAllAnsweredOnce) {
  auto host = start();
  std::string batch;
  for (int id = 1; id <= 20; ++id) batch += "{\"id\":" + std::to_string(id) + ",\"method\":\"m\"}\n";
  ASSERT_TRUE(host->writeInput(batch));
  std::set<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    auto line = host->readLine();
    ASSERT_TRUE(line);
    auto v = parseJson(*line, 1 << 20);
    ASSERT_TRUE(v);
    ids.insert((*v)["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), 20u);
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);
}

}  // namespace
}  // namespace kv
