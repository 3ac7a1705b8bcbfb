// kestrova-host as the UI runs it: a child process speaking JSON lines over pipes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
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
  std::unique_ptr<HostProcess> start(std::vector<std::string> args = {}, std::filesystem::path appData = {}) {
    if (appData.empty()) appData = home;
    return std::make_unique<HostProcess>(KV_HOST_BINARY, std::move(args),
                                         std::map<std::string, std::string>{{"APPDATA", appData.string()}});
  }
  std::filesystem::path dataFolder(const std::filesystem::path& appData) const {
    return appData / "Ferrowind" / "Kestrova" / "Linux";
  }
  // Sends one request and returns the reply's parsed line.
  static bool isEvent(const Json& line) { return line.is_object() && line["id"] == 0 && line["result"].contains("event"); }
  // The reply to one request; the host's own events that come first are passed over.
  static Json ask(HostProcess& host, std::int64_t id, const std::string& method) {
    host.writeInput("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}\n");
    auto line = nextNonEvent(host);
    if (!line) return nullptr;
    auto v = parseJson(*line, 1 << 20);
    return v ? *v : Json();
  }
  // The next line that is not one of the host's own events (its state ticks come every second, so
  // on a slow machine one may come before a reply); nullopt when none comes within `limit`.
  static std::optional<std::string> nextNonEvent(HostProcess& host,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      auto line = host.readLine(limit);
      if (!line) return line;
      auto v = parseJson(*line, 1 << 20);
      if (!v || !isEvent(*v)) return line;
    }
  }
  // The next event named `name`, within a few seconds of the host's ticks.
  static Json nextEvent(HostProcess& host, const std::string& name) {
    for (int i = 0; i < 20; ++i) {
      auto line = host.readLine();
      if (!line) return nullptr;
      auto v = parseJson(*line, 1 << 20);
      if (v && isEvent(*v) && (*v)["result"]["event"] == name) return (*v)["result"];
    }
    return nullptr;
  }
  static bool eventuallyExists(const std::filesystem::path& p) {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(HostProcessTest, AnswersCancelsAndEndsWithItsInput) {
  auto host = start();
  ASSERT_TRUE(host->writeInput("{\"id\":1,\"method\":\"Status\"}\r\n"));
  auto line = nextNonEvent(*host);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"id":1,"result":null,"error":{"code":"unsupported_method","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0}})");
  // A cancel line is never answered; the next request is.
  ASSERT_TRUE(host->writeInput("{\"id\":0,\"method\":\"cancelRequest\",\"cancelId\":1}\n{\"id\":2,\"method\":\"x\"}\n"));
  line = nextNonEvent(*host);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 8), R"({"id":2,)");
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(nextNonEvent(*host, std::chrono::milliseconds(100)), std::nullopt);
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
    EXPECT_EQ(nextNonEvent(*host, std::chrono::milliseconds(100)), std::nullopt) << l;
  }
}

TEST_F(HostProcessTest, LineLengthLimit) {
  // {"id":1,"method":"x","arguments":{"p":"..."}} padded to exactly 999,999 bytes.
  const std::string head = R"({"id":1,"method":"x","arguments":{"p":")", tail = R"("}})";
  const std::string longest = head + std::string(999'999 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(longest.size(), 999'999u);

  auto host = start();
  ASSERT_TRUE(host->writeInput(longest + "\n"));
  auto line = nextNonEvent(*host);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 8), R"({"id":1,)");
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);

  const std::string tooLong = head + std::string(1'000'000 - head.size() - tail.size(), 'a') + tail;
  host = start();
  host->writeInput(tooLong + "\n");
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(host->standardError(), "");
  EXPECT_EQ(nextNonEvent(*host, std::chrono::milliseconds(100)), std::nullopt);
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
  std::multiset<std::int64_t> ids;
  while (ids.size() < 20) {
    auto line = host->readLine();
    ASSERT_TRUE(line);
    auto v = parseJson(*line, 1 << 20);
    ASSERT_TRUE(v);
    if (!isEvent(*v)) ids.insert((*v)["id"].get<std::int64_t>());
  }
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 20u);
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(HostProcessTest, IdentitySurvivesRestartsAndAdmitsOneHost) {
  auto first = start();
  Json id = ask(*first, 1, "deviceID");
  ASSERT_TRUE(id["result"].is_string());
  EXPECT_EQ(id["result"].get<std::string>().size(), 64u);
  for (const char* f : {"identity.lock", "identity.dpapi"}) {
    EXPECT_TRUE(std::filesystem::exists(dataFolder(home) / f)) << f;
  }
  // The journal's writer runs in the background: its first file comes shortly after start.
  EXPECT_TRUE(eventuallyExists(dataFolder(home) / "connection-lifecycle.json"));

  // A second host while the first runs: every request gets the store's failure, and no events.
  auto second = start();
  for (const char* m : {"status", "deviceID", "getBypassRules"}) {
    Json r = ask(*second, 7, m);
    EXPECT_EQ(r["error"]["code"], "identity_unavailable") << m;
    EXPECT_TRUE(r["result"].is_null()) << m;
  }
  second->closeInput();
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(second->readLine(std::chrono::milliseconds(100)), std::nullopt);

  auto recover = start({"--recover"});
  EXPECT_EQ(recover->readLine(), "Close Kestrova before recovery.");
  EXPECT_EQ(recover->wait(), 1);

  first->closeInput();
  EXPECT_EQ(first->wait(), 0);
  auto again = start();
  EXPECT_EQ(ask(*again, 1, "deviceIdentity")["result"]["identityID"], id["result"]);
  again->closeInput();
  EXPECT_EQ(again->wait(), 0);
  auto lifecycle = readFile(dataFolder(home) / "connection-lifecycle.json");
  EXPECT_NE(lifecycle.find("process_stopped"), std::string::npos);

  recover = start({"--recover"});
  EXPECT_EQ(recover->readLine(), "PASS: owned temporary routes cleaned; physical adapter configuration preserved.");
  EXPECT_EQ(recover->wait(), 0);
}

// identity.lock held by this test process, as a predecessor's watchdog holds it while it removes
// the routes a crashed host left behind.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST_F(HostProcessTest, AHostThatFoundTheLockHeldWorksOnceItIsReleased) {
  auto first = start();
  const Json id = ask(*first, 1, "deviceID")["result"];
  ASSERT_TRUE(id.is_string());
  first->closeInput();
  ASSERT_EQ(first->wait(), 0);
  const auto lifecycleFile = dataFolder(home) / "connection-lifecycle.json";
  std::filesystem::remove(lifecycleFile);

  // Ended while it waits for the lock: it exits as promptly as ever and holds nothing.
  HeldLock lock(dataFolder(home) / "identity.lock");
  ASSERT_TRUE(lock.held());
  auto gaveUp = start();
  EXPECT_EQ(ask(*gaveUp, 1, "deviceID")["error"]["code"], "identity_unavailable");
  gaveUp->closeInput();
  EXPECT_EQ(gaveUp->wait(), 0);

  auto host = start();
  for (const char* m : {"status", "deviceID"}) {
    EXPECT_EQ(ask(*host, 2, m)["error"]["code"], "identity_unavailable") << m << " while the lock is held";
  }
  lock.release();
  // The host retries on its own; the first request after it opened the store is answered.
  Json r;
  for (int i = 0; i < 100; ++i) {
    r = ask(*host, 3 + i, "deviceID");
    if (!r["result"].is_null() || r["error"]["code"] != "identity_unavailable") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r["result"], id) << r.dump();
  EXPECT_EQ(ask(*host, 200, "deviceIdentity")["result"]["identityID"], id);
  // As a host that started normally: it reports its state every second, its lifecycle journal is
  // open, and it holds the store.
  EXPECT_EQ(nextEvent(*host, "state")["status"], "disconnected");
  EXPECT_TRUE(eventuallyExists(lifecycleFile));
  EXPECT_FALSE(HeldLock(dataFolder(home) / "identity.lock").held());
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);
  const std::string lifecycle = readFile(lifecycleFile);
  EXPECT_NE(lifecycle.find("process_start"), std::string::npos);
  EXPECT_NE(lifecycle.find("process_stopped"), std::string::npos);
  EXPECT_TRUE(HeldLock(dataFolder(home) / "identity.lock").held()) << "released at exit";
}

// A snapshot may take 256 KiB, twice what the generic diagnostics reader takes: the host reads
// its own file whole at start, so a large last snapshot still brings its failure rows back.
TEST_F(HostProcessTest, TheFailureHistoryOfALargeSnapshotComesBackAtStart) {
  auto first = start();
  ASSERT_TRUE(ask(*first, 1, "deviceID")["result"].is_string());
  first->closeInput();
  ASSERT_EQ(first->wait(), 0);

  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  Json row = {{"timestamp", now - 60'000}, {"stage", "gateway_welcome"}, {"reason", "timeout"},
              {"elapsedMs", 1234}, {"timingsMs", Json::object()}, {"recordState", {{"rekeyEnabled", false}}}};
  // Keys in byte order as the host writes them: "recentFailures" comes after the long key.
  Json file = {{"recentFailures", {row}}, {"recentNodeProbes", Json::array()}};
  file["leaseResponseFailures"] = Json::array();
  file["backendTransport"] = std::string(200'000, 'x');
  const std::string text = file.dump();
  ASSERT_GT(text.size(), 131'073u);
  ASSERT_LT(text.size(), 262'144u);
  {
    std::ofstream out(dataFolder(home) / "connection-diagnostics.json", std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto host = start();
  const Json reply = ask(*host, 2, "diagnostics");
  ASSERT_TRUE(reply["result"].is_string()) << reply.dump().substr(0, 300);
  auto snapshot = parseJson(reply["result"].get<std::string>(), 1 << 20);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ((*snapshot)["recentFailures"].size(), 1u);
  EXPECT_EQ((*snapshot)["recentFailures"][0]["stage"], "gateway_welcome");
  EXPECT_EQ((*snapshot)["recentFailures"][0]["elapsedMs"], 1234);
  host->closeInput();
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(HostProcessTest, IdentityFromAnotherUserIsRefusedAndKept) {
  auto owner = start();
  ask(*owner, 1, "deviceID");
  owner->closeInput();
  ASSERT_EQ(owner->wait(), 0);

  // Another user: their own data-protection key, our identity file copied in.
  const auto other = home / "other";
  auto theirs = start({}, other);
  ask(*theirs, 1, "deviceID");
  theirs->closeInput();
  ASSERT_EQ(theirs->wait(), 0);
  std::filesystem::copy_file(dataFolder(home) / "identity.dpapi", dataFolder(other) / "identity.dpapi",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string copied = readFile(dataFolder(other) / "identity.dpapi");

  theirs = start({}, other);
  EXPECT_EQ(ask(*theirs, 1, "deviceID")["error"]["code"], "identity_unavailable");
  theirs->closeInput();
  EXPECT_EQ(theirs->wait(), 0);
  EXPECT_EQ(readFile(dataFolder(other) / "identity.dpapi"), copied);
}

TEST_F(HostProcessTest, OtherCommandLinesOpenTheStoreAndFail) {
  struct Case {
    std::vector<std::string> args;
    bool opensStore;
  };
  const Case cases[] = {
      {{"--bogus"}, true},       {{"--watchdog"}, true}, {{"--recover", "x"}, true},
      {{"--watchdog", "12x"}, false}, {{"a", "b"}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home / "Ferrowind");
    auto host = start(c.args);
    EXPECT_EQ(host->wait(), 1) << c.args[0];
    EXPECT_EQ(std::filesystem::exists(dataFolder(home) / "identity.dpapi"), c.opensStore) << c.args[0];
  }
}

}  // namespace
}  // namespace kv
