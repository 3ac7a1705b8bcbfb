// kestrova-host.exe, the Windows build of the whole host, under wine through its real standard input
// and output, as the UI drives it. scripts/windows-check runs this program (it is no CTest test, as
// the Linux build has no Windows program): KV_WINE names wine, KV_WINDOWS_HOST the program and
// WINEPREFIX the prefix, whose user folder holds the host's data folder. The tests that need the
// reference service run only inside the client namespace of scripts/testbed-netns (KV_TESTBED_ADMIN).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "host/base/json.h"
#include "support/host_process.h"
#include "support/text_io.h"
#include "support/wine_prefix.h"
#include "testbed_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;
namespace fs = std::filesystem;

using test::env;
using test::readFile;

class HostWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("KV_WINE").empty() || env("KV_WINDOWS_HOST").empty() || env("WINEPREFIX").empty()) {
      GTEST_SKIP() << "run by scripts/windows-check";
    }
    data = test::wineAppData() / "Ferrowind" / "Kestrova" / "Windows";
    fs::remove_all(data);  // every test is a new device
  }
  void TearDown() override {
    for (auto& h : hosts) {
      if (!h) continue;
      h->closeInput();
      EXPECT_EQ(h->wait(60s), 0) << h->standardError();
    }
    if (!env("KV_TESTBED_ADMIN").empty()) admin("DELETE", "/v1/admin/faults");
  }

  HostProcess& start() {
    hosts.push_back(std::make_unique<HostProcess>(env("KV_WINE"), std::vector<std::string>{env("KV_WINDOWS_HOST")}));
    return *hosts.back();
  }
  Exchange call(HostProcess& h, const std::string& method, const Json& arguments = nullptr, std::chrono::seconds limit = 60s) {
    return callHost(h, ++lastId, method, arguments, limit);
  }
  static std::string code(const Exchange& e) {
    return e.reply.contains("error") ? e.reply["error"]["code"].get<std::string>() : std::string();
  }
  // The next "state" event, within a few of the host's ticks.
  static Json nextState(HostProcess& h) {
    for (int i = 0; i < 20; ++i) {
      auto line = h.readLine(10s);
      if (!line) return nullptr;
      auto v = parseJson(*line, 1 << 20);
      if (v && (*v)["id"] == 0 && (*v)["result"]["event"] == "state") return (*v)["result"];
    }
    return nullptr;
  }

  fs::path data;
  std::vector<std::unique_ptr<HostProcess>> hosts;
  std::int64_t lastId = 0;
};

// Start-up, the methods that need no adapter, the ticker, and shutdown at the end of input; a
// second run finds the same device in the protected identity file.
TEST_F(HostWineTest, AWholeRunAndTheSameDeviceAfterARestart) {
  auto& host = start();
  auto status = call(host, "status");
  ASSERT_EQ(status.reply["result"], "disconnected") << status.reply.dump() << host.standardError();
  EXPECT_EQ(dumpJson(nextState(host)),
            R"({"connectionGeneration":0,"errorCode":"","event":"state","status":"disconnected","traffic":null})");

  auto id = call(host, "deviceID").reply["result"];
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 64u);

  EXPECT_EQ(call(host, "getBypassRules").reply["result"], Json({{"enabled", false}, {"rules", Json::array()}, {"chinaMainland", false}}));
  auto set = call(host, "setBypassRules",
                  parseJson(R"({"enabled":true,"rules":[{"prefix":"198.51.100.7","enabled":true}],"chinaMainland":true})", 1 << 10)
                      .value());
  ASSERT_EQ(code(set), "") << set.reply.dump();
  EXPECT_EQ(set.reply["result"]["rules"][0]["prefix"], "198.51.100.7/32");
  // A refused setting leaves the stored one.
  auto refused = call(host, "setBypassRules", Json{{"enabled", true}, {"rules", Json::array()}, {"version", 2}});
  EXPECT_TRUE(refused.reply.contains("error")) << refused.reply.dump();
  EXPECT_EQ(call(host, "getBypassRules").reply["result"], set.reply["result"]);

  auto china = call(host, "getChinaRouteInfo").reply["result"];
  EXPECT_EQ(china["basis"], "rir-delegation") << china.dump();
  EXPECT_GT(china["ipv4"].get<int>(), 1000);

  auto text = call(host, "diagnostics").reply["result"];
  ASSERT_TRUE(text.is_string()) << text.dump();
  auto snapshot = parseJson(text.get<std::string>(), 1 << 20);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["status"], "disconnected");
  EXPECT_TRUE(snapshot->contains("processInstance"));

  // The end of input ends the run: exit code 0, the lifecycle journal closed with the stop.
  host.closeInput();
  EXPECT_EQ(host.wait(60s), 0) << host.standardError();
  hosts.back().reset();
  EXPECT_NE(readFile(data / "connection-lifecycle.json").find("process_stopped"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "connection-diagnostics.json"));

  // Both protected files hold DPAPI's bytes, not the JSON text.
  const std::string identity = readFile(data / "identity.dpapi"), bypass = readFile(data / "bypass.dpapi");
  ASSERT_FALSE(identity.empty());
  EXPECT_EQ(identity.find("\"key\""), std::string::npos);
  ASSERT_FALSE(bypass.empty());
  EXPECT_EQ(bypass.find("198.51.100.7"), std::string::npos);

  auto& again = start();
  EXPECT_EQ(call(again, "deviceID").reply["result"], id);
  EXPECT_EQ(call(again, "getBypassRules").reply["result"], set.reply["result"]);
}

// The installer mutex admits a second host; the lock file turns it away, and it still answers.
// An identity file that cannot be unprotected is a failure, never replaced by a new identity.
TEST_F(HostWineTest, OneHostAtATimeAndAnUnreadableIdentityKept) {
  auto& first = start();
  ASSERT_EQ(call(first, "status").reply["result"], "disconnected");
  auto& second = start();
  auto refused = call(second, "deviceID");
  EXPECT_EQ(code(refused), "identity_unavailable") << refused.reply.dump();
  second.closeInput();
  EXPECT_EQ(second.wait(60s), 0);
  hosts.back().reset();
  EXPECT_EQ(code(call(first, "deviceID")), "");
  first.closeInput();
  EXPECT_EQ(first.wait(60s), 0);
  hosts.front().reset();

  const std::string garbage = "not what DPAPI wrote";
  std::ofstream(data / "identity.dpapi", std::ios::binary | std::ios::trunc) << garbage;
  auto& third = start();
  EXPECT_EQ(code(call(third, "deviceID")), "identity_unavailable");
  EXPECT_EQ(readFile(data / "identity.dpapi"), garbage);
}

// An invalid line ends the run with its message on standard error and exit code 0.
TEST_F(HostWineTest, AnInvalidLineEndsTheRun) {
  auto& host = start();
  ASSERT_EQ(call(host, "status").reply["result"], "disconnected");
  ASSERT_TRUE(host.writeInput("{\"id\":0,\"method\":\"status\"}\n"));
  EXPECT_EQ(host.wait(60s), 0);
  EXPECT_NE(host.standardError().find("Invalid helper request"), std::string::npos);
  hosts.back().reset();
}

class HostWineTestbedTest : public HostWineTest {
 protected:
  void SetUp() override {
    if (env("KV_TESTBED_ADMIN").empty()) GTEST_SKIP() << "runs inside scripts/testbed-netns only";
    HostWineTest::SetUp();
  }
};

// The real TLS, HTTP and DoH paths of the Windows build: the catalog, a probe, the device's
// preparation; then a connection, which under wine (no Wintun) fails at the adapter and leaves
// nothing behind.
TEST_F(HostWineTestbedTest, CatalogProbePreparationAndAFailedConnectionThatLeavesNothing) {
  test::InterfaceQueryStandIn query;
  ASSERT_TRUE(query.installed()) << "KV_POWERSHELL_STAND_IN names no program";
  auto& host = start();
  auto nodes = call(host, "listNodes", {{"lang", "en"}});
  ASSERT_EQ(code(nodes), "") << nodes.reply.dump() << host.standardError();
  ASSERT_EQ(nodes.reply["result"].size(), 3u);
  EXPECT_EQ(nodes.reply["result"][0]["name"], "Lakeside");

  auto probed = call(host, "probeNode", {{"id", "testbed-1"}, {"requestId", "w1"}});
  ASSERT_EQ(code(probed), "") << probed.reply.dump();
  EXPECT_EQ(probed.reply["result"]["reachable"], true);

  auto prepared = call(host, "prepareDevice");
  ASSERT_EQ(code(prepared), "") << prepared.reply.dump();
  EXPECT_EQ(prepared.reply["result"]["nodeId"], "testbed-1");

  // No wintun.dll beside the program: the adapter step refuses ("load official wintun.dll beside
  // executable"), after bootstrap resolution and the route snapshot and before any journal,
  // watchdog or route; the UI shows the adapter message of "network_configuration_failed".
  query.forget();
  auto connected = call(host, "connect", nullptr, 120s);
  ASSERT_TRUE(connected.reply.contains("error")) << connected.reply.dump();
  EXPECT_EQ(connected.reply["error"]["code"], "network_configuration_failed") << connected.reply.dump();
  EXPECT_EQ(call(host, "status").reply["result"], "disconnected");
  auto snapshot = parseJson(call(host, "diagnostics").reply["result"].get<std::string>(), 1 << 22);
  ASSERT_TRUE(snapshot);
  ASSERT_FALSE((*snapshot)["recentFailures"].empty());
  // Ended by the network set-up's own refusal (the factory runs in the stage "bootstrap_dns"),
  // not by the start-up budget, and past the route snapshot's interface query.
  const Json& failure = (*snapshot)["recentFailures"][0];
  EXPECT_EQ(failure["stage"], "bootstrap_dns") << failure.dump();
  EXPECT_EQ(failure["startupTimeoutReason"], "none") << failure.dump();
  EXPECT_TRUE(query.ran());
  EXPECT_FALSE(fs::exists(data / "network-recovery.dpapi"));
  // No route of the host's own metric in the namespace's tables.
  const std::string routes = test::allRoutes();
  EXPECT_FALSE(routes.empty());
  EXPECT_EQ(routes.find("metric 5199"), std::string::npos) << routes;
}

}  // namespace
}  // namespace kv
