// kestrova-host as the UI runs it, against the reference service it was built for: run in the
// client namespace of scripts/testbed-netns, which gives the built-in names and addresses their
// service and steers it through the admin socket in KV_TESTBED_ADMIN. Each test starts a host
// with a fresh per-user folder, so each is a new device.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "host/base/json.h"
#include "support/host_process.h"
#include "testbed_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

class HostTestbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_TESTBED_ADMIN")) GTEST_SKIP() << "runs inside scripts/testbed-netns only";
    home = std::filesystem::temp_directory_path() /
           ("kv-host-testbed-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home);
    host = std::make_unique<HostProcess>(KV_HOST_BINARY, std::vector<std::string>{},
                                         std::map<std::string, std::string>{{"APPDATA", home.string()}});
  }
  void TearDown() override {
    if (host) {
      host->closeInput();
      EXPECT_EQ(host->wait(), 0);
    }
    // The service is shared by the tests: every change goes.
    admin("DELETE", "/v1/admin/faults");
    for (const char* node : {"testbed-1", "testbed-2"}) admin("PATCH", std::string("/v1/admin/nodes/") + node, Json{{"online", true}});
    admin("PUT", "/v1/admin/release", Json{{"release", nullptr}});
    std::filesystem::remove_all(home);
  }

  // Sends one request and reads lines until its reply; the events on the way are kept.
  Exchange call(const std::string& method, const Json& arguments = nullptr, std::chrono::seconds limit = 40s) {
    return callHost(*host, ++lastId, method, arguments, limit);
  }
  static std::string code(const Exchange& e) {
    return e.reply.contains("error") ? e.reply["error"]["code"].get<std::string>() : std::string();
  }
  static int count(const std::vector<Json>& events, const std::string& name) {
    int n = 0;
    for (const auto& e : events) n += e["event"] == name;
    return n;
  }

  std::filesystem::path home;
  std::unique_ptr<HostProcess> host;
  std::int64_t lastId = 0;
};

TEST_F(HostTestbedTest, NodesInTwoLanguagesASelectionAndTheMoveOntoLeases) {
  auto en = call("listNodes", {{"lang", "en"}});
  ASSERT_EQ(code(en), "") << en.reply.dump();
  ASSERT_EQ(en.reply["result"].size(), 3u);
  EXPECT_EQ(en.reply["result"][0]["name"], "Lakeside");
  EXPECT_EQ(en.reply["result"][2]["enabled"], false);
  auto zh = call("listNodes", {{"lang", "zh_CN"}});
  EXPECT_EQ(zh.reply["result"][0]["name"], "湖畔");
  EXPECT_EQ(zh.reply["result"][0].size(), 6u);

  auto selected = call("selectNode", {{"id", "testbed-2"}});
  ASSERT_EQ(code(selected), "") << selected.reply.dump();
  EXPECT_EQ(selected.reply["result"]["nodeId"], "testbed-2");
  EXPECT_EQ(selected.reply["result"]["forceWSS"], true);
  EXPECT_EQ(call("connectionMigrationStatus").reply["result"], Json({{"completed", false}}));
  auto prepared = call("prepareDevice");
  EXPECT_EQ(prepared.reply["result"]["nodeId"], "testbed-2");
  EXPECT_EQ(prepared.reply["result"]["connectionMigrationPending"], false);
  EXPECT_EQ(call("connectionMigrationStatus").reply["result"], Json({{"completed", true}}));
}

TEST_F(HostTestbedTest, AProbeReportsItsPreliminarySampleOnceUnderAWellFormedRequestId) {
  auto probed = call("probeNode", {{"id", "testbed-1"}, {"requestId", "p17_2"}});
  ASSERT_EQ(code(probed), "") << probed.reply.dump();
  EXPECT_EQ(probed.reply["result"]["sampleStage"], "stable");
  EXPECT_EQ(probed.reply["result"]["reachable"], true);
  ASSERT_EQ(count(probed.events, "nodeProbeProgress"), 1);
  for (const auto& e : probed.events) {
    if (e["event"] != "nodeProbeProgress") continue;
    EXPECT_EQ(e["requestId"], "p17_2");
    EXPECT_EQ(e["measurement"]["sampleStage"], "preliminary");
    EXPECT_EQ(e["measurement"]["sampleCount"], 1);
  }
  for (const char* rid : {"p17-2", "q17_2"}) {
    auto quiet = call("probeNode", {{"id", "testbed-2"}, {"requestId", rid}});
    EXPECT_EQ(quiet.reply["result"]["sampleStage"], "stable") << rid;
    EXPECT_EQ(count(quiet.events, "nodeProbeProgress"), 0) << rid;
  }
}

TEST_F(HostTestbedTest, AFreshDevicePreparesWithTheFirstNodeThatAnswers) {
  admin("PATCH", "/v1/admin/nodes/testbed-1", Json{{"online", false}});
  auto prepared = call("prepareDevice");
  ASSERT_EQ(code(prepared), "") << prepared.reply.dump();
  EXPECT_EQ(prepared.reply["result"]["nodeId"], "testbed-2");
  EXPECT_EQ(prepared.reply["result"]["nodeName"], "Harbour");
  // The probes are in the diagnostics; the file has them too.
  auto text = call("diagnostics");
  auto snapshot = parseJson(text.reply["result"].get<std::string>(), 1 << 20);
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE((*snapshot)["recentNodeProbes"].empty());
  EXPECT_EQ((*snapshot)["backendTransport"]["route"], "direct");
  EXPECT_EQ((*snapshot)["status"], "disconnected");
}

TEST_F(HostTestbedTest, SupportTicketsWithAPicture) {
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  auto empty = call("supportRequest", {{"path", "/v1/support/tickets"}});
  ASSERT_EQ(code(empty), "") << empty.reply.dump();
  EXPECT_TRUE(empty.reply["result"]["items"].empty());
  Json ticket = {{"requestId", std::string(32, 'a')}, {"subject", "Drops at night"}, {"text", "It drops."},
                 {"category", "connection"},          {"email", "user@example.net"},  {"image", png}};
  auto created = call("supportRequest", {{"path", "/v1/support/tickets"}, {"body", ticket}});
  ASSERT_EQ(code(created), "") << created.reply.dump();
  const std::string id = created.reply["result"]["id"];
  ASSERT_EQ(id.size(), 64u);
  auto thread = call("supportRequest", {{"path", "/v1/support/tickets/" + id}});
  ASSERT_EQ(code(thread), "") << thread.reply.dump();
  ASSERT_EQ(thread.reply["result"]["items"].size(), 1u);
  const Json& first = thread.reply["result"]["items"][0];
  EXPECT_EQ(first["hasImage"], true);
  auto picture = call("supportRequest",
                      {{"path", "/v1/support/tickets/" + id + "/images/" + std::to_string(first["seq"].get<int>())}});
  EXPECT_EQ(picture.reply["result"]["image"], png);
  EXPECT_EQ(code(call("supportRequest", {{"path", "/v1/support/tickets/" + id + "/read"}, {"body", {{"seq", 0}}}})), "");
  EXPECT_EQ(call("supportRequest", {{"path", "/v1/support/tickets"}}).reply["result"]["items"].size(), 1u);
}

TEST_F(HostTestbedTest, TheReleaseAndTheHostsOwnEvents) {
  admin("PUT", "/v1/admin/release", Json{{"release", {{"version", "2.1.0"}, {"url", "https://example.net/kestrova.exe"}}}});
  auto release = call("fetchClientRelease", {{"platform", "windows"}, {"channel", "stable"}, {"architecture", "amd64"}, {"os", "10.0"}});
  ASSERT_EQ(code(release), "") << release.reply.dump();
  EXPECT_EQ(release.reply["result"]["version"], "2.1.0");

  // "state" every second: a few seconds of real time show them, each with its fields.
  std::vector<Json> states;
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto line = host->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) break;
    auto v = parseJson(*line, 1 << 20);
    if (v && (*v)["id"] == 0 && (*v)["result"]["event"] == "state") states.push_back((*v)["result"]);
  }
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(dumpJson(states.back()),
            R"({"connectionGeneration":0,"errorCode":"","event":"state","status":"disconnected","traffic":null})");
  auto text = call("diagnostics");
  auto snapshot = parseJson(text.reply["result"].get<std::string>(), 1 << 20);
  ASSERT_TRUE(snapshot);
  for (const char* key : {"connectionGeneration", "status", "errorCode", "recentFailures", "leaseResponseFailures",
                          "trustedTime", "recentNodeProbes", "backendTransport", "processInstance"}) {
    EXPECT_TRUE(snapshot->contains(key)) << key;
  }
  // The ticker and the "diagnostics" answer wrote the file.
  EXPECT_TRUE(std::filesystem::exists(home / "Ferrowind" / "Kestrova" / "Linux" / "connection-diagnostics.json"));
}

TEST_F(HostTestbedTest, EveryRefusalOfTheMethodTable) {
  struct Case {
    const char* method;
    Json arguments;
    const char* code;
  };
  const std::string ticket = "/v1/support/tickets/" + std::string(64, 'b');
  const Case kCases[] = {
      {"ListNodes", nullptr, "unsupported_method"},
      {"supportRequest", {{"path", "/v1/auth/token"}}, "invalid_request"},
      {"supportRequest", {{"path", "/v1/support/tickets?page=12345"}}, "invalid_request"},
      {"supportRequest", {{"path", ticket + "/images/x"}}, "invalid_request"},
      {"fetchClientRelease", {{"os", std::string(65, 'o')}}, "invalid_request"},
      {"listNodes", {{"lang", std::string(36, 'x')}}, "invalid_request"},
      {"probeNode", {{"id", "TESTBED-1"}}, "node_unavailable"},
      {"probeNode", {{"id", "no-such-node"}}, "node_unavailable"},
      {"selectNode", {{"id", "Bad Node"}}, "host"},
      {"connect", nullptr, "node_required"},  // a fresh device has chosen no node
      {"supportRequest", {{"path", ticket}}, "service"},
  };
  for (const auto& c : kCases) {
    auto e = call(c.method, c.arguments);
    EXPECT_EQ(code(e), c.code) << c.method << " " << c.arguments.dump() << ": " << e.reply.dump();
    EXPECT_TRUE(e.reply["result"].is_null()) << c.method;
  }
  EXPECT_EQ(call("status").reply["result"], "disconnected");
  // The refused connection was one: its number and counters stay until the next.
  EXPECT_EQ(call("trafficStats").reply["result"]["session"], "1");
  EXPECT_TRUE(call("disconnect").reply["result"].is_null());
  EXPECT_TRUE(call("setForceWSS", {{"anything", 1}}).reply["result"].is_null());
  EXPECT_EQ(call("supportRequest", {{"path", "/v1/support/tickets?page=1234"}}).reply["result"]["items"], Json::array());
}

TEST_F(HostTestbedTest, AReplyTooLargeForALineFailsAloneAndTheHostStaysUp) {
  // Numbers written short come back long once the reply is encoded again: past one line's limit.
  std::string items;
  for (int i = 0; i < 52'000; ++i) items += i ? ",1e14" : "1e14";
  admin("POST", "/v1/admin/faults",
        Json{{"target", "control"}, {"path", "/v1/support/tickets"}, {"status", 200}, {"count", 1},
             {"body", "{\"items\":[" + items + "]}"}});
  auto big = call("supportRequest", {{"path", "/v1/support/tickets"}});
  EXPECT_EQ(code(big), "invalid_response") << big.reply.dump().substr(0, 300);
  EXPECT_EQ(call("status").reply["result"], "disconnected");
  EXPECT_EQ(code(call("supportRequest", {{"path", "/v1/support/tickets"}})), "");
}

}  // namespace
}  // namespace kv
