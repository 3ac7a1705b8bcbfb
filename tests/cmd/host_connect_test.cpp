// Connect end to end: the real host in the client namespace of scripts/testbed-netns, whose
// default node's gateway forwards into the service namespace (--gateway-tun), where a page is
// served on an address the client namespace reaches only through the tunnel. Each test starts
// hosts with a fresh per-user folder, so each is a new device.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "testbed_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

constexpr auto kConnectLimit = 60s;  // well past the host's 25 s start-up budget
constexpr const char* kExpiry = "/v1/admin/nodes/testbed-1/authorization-expiry";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Every route the host plants carries metric 5199.
std::string ownedRoutes() {
  return run("{ ip -4 route show table all; ip -6 route show table all; } 2>/dev/null | grep -w 'metric 5199'");
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// GET of the page behind the gateway over a plain socket; the whole answer, or "" when the
// address could not be reached within a few seconds.
std::string fetchPage() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  ::inet_pton(AF_INET, "100.64.80.80", &a.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.0\r\nHost: 100.64.80.80\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

class HostConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KV_TESTBED_PAGE_URL")) GTEST_SKIP() << "runs inside scripts/testbed-netns --gateway-tun only";
    home = std::filesystem::temp_directory_path() /
           ("kv-host-connect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home);
    resolvConf = readFile("/etc/resolv.conf");
  }
  void TearDown() override {
    if (host) stop();
    admin("PUT", "/v1/admin/nodes/testbed-1", Json{{"online", true}});
    admin("DELETE", "/v1/admin/faults");
    admin("POST", kExpiry, Json{{"sessions", 0}});
    std::filesystem::remove_all(home);
  }

  void start() {
    host = std::make_unique<HostProcess>(KV_HOST_BINARY, std::vector<std::string>{},
                                         std::map<std::string, std::string>{{"APPDATA", home.string()}});
  }
  void stop() {
    host->closeInput();
    EXPECT_EQ(host->wait(60s), 0);
    host.reset();
  }
  Exchange call(const std::string& method, const Json& arguments = nullptr, std::chrono::seconds limit = 40s) {
    return callHost(*host, ++lastId, method, arguments, limit);
  }
  static std::string code(const Exchange& e) {
    return e.reply.contains("error") && e.reply["error"].is_object() ? e.reply["error"]["code"].get<std::string>()
                                                                      : std::string();
  }
  Json diagnostics() {
    auto text = call("diagnostics").reply["result"];
    if (!text.is_string()) return nullptr;
    auto v = parseJson(text.get<std::string>(), 1 << 22);
    return v ? *v : Json();
  }
  std::filesystem::path dataFolder() const { return home / "Ferrowind" / "Kestrova" / "Linux"; }
  bool journalLeft() const { return std::filesystem::exists(dataFolder() / "network-recovery.dpapi"); }

  // The machine as it was before any connection: no owned route, the resolver untouched, no journal.
  void expectClean(const std::string& where) {
    EXPECT_EQ(ownedRoutes(), "") << where;
    EXPECT_EQ(readFile("/etc/resolv.conf"), resolvConf) << where;
    EXPECT_FALSE(journalLeft()) << where;
  }

  // A connection that reaches "connected" and carries the page both ways; the traffic counters
  // see it.
  void connectAndFetch(const std::string& where) {
    auto connected = call("connect", nullptr, kConnectLimit);
    ASSERT_EQ(code(connected), "") << where << ": " << connected.reply.dump();
    EXPECT_EQ(call("status").reply["result"], "connected") << where;
    const std::string page = fetchPage();
    EXPECT_NE(page.find("reached through the tunnel"), std::string::npos) << where << ": " << page.substr(0, 200);
  }

  std::filesystem::path home;
  std::string resolvConf;
  std::unique_ptr<HostProcess> host;
  std::int64_t lastId = 0;
};

TEST_F(HostConnectTest, ConnectsCarriesTrafficBothWaysAndDisconnectsLeavingNothing) {
  EXPECT_EQ(fetchPage(), "") << "the page is reachable only through the tunnel";
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  connectAndFetch("first connection");
  // The multipath session hands its counts over on its 200 ms tick, so the page's bytes may show
  // a moment after it arrived.
  Json traffic;
  const auto counted = std::chrono::steady_clock::now() + 5s;
  do {
    traffic = call("trafficStats").reply["result"];
    if (!traffic.is_object()) break;
    if (traffic["uploaded"].get<std::uint64_t>() > 0 && traffic["downloaded"].get<std::uint64_t>() > 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < counted);
  ASSERT_TRUE(traffic.is_object()) << traffic.dump();
  EXPECT_EQ(traffic["session"], "1");
  EXPECT_GT(traffic["uploaded"].get<std::uint64_t>(), 0u);
  EXPECT_GT(traffic["downloaded"].get<std::uint64_t>(), 0u);
  EXPECT_NE(ownedRoutes(), "") << "connected: the tunnel's routes are planted";
  EXPECT_EQ(code(call("connect")), "busy");

  auto stopped = call("disconnect", nullptr, 60s);
  EXPECT_EQ(code(stopped), "") << stopped.reply.dump();
  EXPECT_EQ(call("status").reply["result"], "disconnected");
  expectClean("after disconnect");
  Json d = diagnostics();
  EXPECT_EQ(d["errorCode"], "");
  EXPECT_EQ(d["connectionGeneration"], 1);
  EXPECT_EQ(d["recentFailures"].size(), 0u) << "a disconnect is no failure";
  EXPECT_EQ(fetchPage(), "");
}

TEST_F(HostConnectTest, ARefusedConnectionIsRecordedWithItsStartUpTrace) {
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  // The gateway closes every tunnel request: each attempt of the start-up fails on its own.
  admin("POST", "/v1/admin/faults", Json{{"target", "gateway-testbed-1"}, {"path", "/v1/tunnel"}, {"action", "close"}});
  auto refused = call("connect", nullptr, kConnectLimit);
  EXPECT_EQ(code(refused), "connection_failed") << refused.reply.dump();
  EXPECT_EQ(call("status").reply["result"], "disconnected");
  expectClean("after the refusal");

  Json d = diagnostics();
  EXPECT_EQ(d["errorCode"], "connection_failed");
  ASSERT_FALSE(d["recentFailures"].empty()) << d.dump().substr(0, 500);
  const Json& last = d["recentFailures"].back();
  EXPECT_FALSE(last["startupEvents"].empty()) << last.dump();
  EXPECT_FALSE(d["startupEvents"].empty());
  EXPECT_EQ(last["stage"], "outer_wss") << "the gateway's refusal is where the start-up failed";
  EXPECT_EQ(last["startupEvents"][0]["phase"], "primary_handshake") << last.dump();

  // The history outlives the host.
  stop();
  start();
  Json again = diagnostics();
  EXPECT_EQ(again["recentFailures"].size(), d["recentFailures"].size());
}

// A gateway that takes the tunnel request and never answers: the host's own start-up budget
// (15 s without progress; the host runs on the real clock) ends the connection, and the failure
// says why.
TEST_F(HostConnectTest, ASilentGatewayExhaustsTheStartUpBudget) {
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  admin("POST", "/v1/admin/faults", Json{{"target", "gateway-testbed-1"}, {"path", "/v1/tunnel"}, {"action", "hang"}});
  const auto begun = std::chrono::steady_clock::now();
  auto failed = call("connect", nullptr, kConnectLimit);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(code(failed), "connection_failed") << failed.reply.dump();
  EXPECT_GE(took, 14s) << "not before the budget";
  Json d;
  for (int i = 0; i < 100; ++i) {
    d = diagnostics();
    if (d["status"] == "disconnected") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(d["status"], "disconnected");
  EXPECT_EQ(d["startupTimeoutReason"], "no_progress");
  ASSERT_FALSE(d["recentFailures"].empty());
  EXPECT_EQ(d["recentFailures"].back()["reason"], "timeout");
  EXPECT_EQ(d["recentFailures"].back()["startupTimeoutReason"], "no_progress");
  expectClean("after the start-up timeout");
}

// The host's own adapter coming and going is no change of the network under it. The network is
// checked every 5 s; had the adapter counted, the check after a disconnect would reset the
// control transport, and a connect sent at once would lose its lease request (a POST is not sent
// twice). The window is made certain: the connection stays up past one check, so the adapter was
// seen, and the next connect's lease request is held 6 s at the service, past the next check.
TEST_F(HostConnectTest, AConnectRightAfterADisconnectConnectsEveryTime) {
  constexpr int kCycles = 10;
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  std::vector<Json> events;
  auto keep = [&](const Exchange& e) {
    events.insert(events.end(), e.events.begin(), e.events.end());
    return e;
  };
  auto connected = keep(call("connect", nullptr, kConnectLimit));
  ASSERT_EQ(code(connected), "") << connected.reply.dump();
  for (int i = 0; i < kCycles; ++i) {
    const std::string where = "cycle " + std::to_string(i);
    std::this_thread::sleep_for(6s);  // a network check has seen the adapter
    auto stopped = keep(call("disconnect", nullptr, 60s));
    ASSERT_EQ(code(stopped), "") << where << ": " << stopped.reply.dump();
    admin("POST", "/v1/admin/faults",
          Json{{"target", "control"}, {"path", "/v1/connection/reserve"}, {"delayMs", 6000}, {"count", 1}});
    auto again = keep(call("connect", nullptr, kConnectLimit));
    ASSERT_EQ(code(again), "") << where << ": " << again.reply.dump();
    EXPECT_EQ(call("status").reply["result"], "connected") << where;
  }
  EXPECT_NE(fetchPage().find("reached through the tunnel"), std::string::npos);
  for (const auto& e : events) {
    EXPECT_NE(e.value("event", ""), "probeNetworkChanged") << "the host's own adapter is no network change";
  }
  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
  expectClean("after the reconnects");
}

// The default node's gateway switched off and on while connected: the gateway's TUN device is
// the one it was, addresses and all, so the page beyond it loads again, whether the host's
// session came back on its own or ended (a session whose gateway is gone cannot be resumed) and
// the next connect makes a new one.
TEST_F(HostConnectTest, AGatewaySwitchedOffAndOnCarriesThePageAgain) {
  const std::string device = "ip -n " + std::string(std::getenv("KV_TESTBED_SERVICE_NS")) + " -br addr show kvgw0";
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  connectAndFetch("before the switch");
  const std::string before = run(device);
  ASSERT_NE(before.find("10.77.0.1/24"), std::string::npos) << before;
  ASSERT_EQ(admin("PUT", "/v1/admin/nodes/testbed-1", Json{{"online", false}})["node"]["online"], false);
  EXPECT_EQ(fetchPage(), "") << "nothing is carried while the gateway is off";
  ASSERT_EQ(admin("PUT", "/v1/admin/nodes/testbed-1", Json{{"online", true}})["node"]["online"], true);
  EXPECT_EQ(run(device), before) << "the same device, as it was set up";
  // The session comes back within the host's back-off (at most 15 s apart), or the connection ends.
  Json d;
  const auto settled = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < settled) {
    d = diagnostics();
    if (d["status"] == "connected" || d["status"] == "disconnected") break;
    std::this_thread::sleep_for(500ms);
  }
  if (d["status"] == "disconnected") {
    connectAndFetch("connected again after the switch");
  } else {
    ASSERT_EQ(d["status"], "connected") << d["errorCode"] << " " << d["recentFailures"].dump().substr(0, 2000);
    std::string page;
    for (int i = 0; i < 20 && page.find("reached through the tunnel") == std::string::npos; ++i) page = fetchPage();
    EXPECT_NE(page.find("reached through the tunnel"), std::string::npos) << "after the switch: " << page.substr(0, 200);
  }
  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
  expectClean("after the switch");
}

// Logins the control server has answered (the first connect's and every re-authorization's).
std::uint64_t logins() {
  Json log = admin("GET", "/v1/admin/log?target=control&path=/v1/auth/token");
  return log.is_object() ? log["total"].get<std::uint64_t>() : 0;
}

// Failure rows of a tunnel that ended on its own, as the expired authorization does (its row
// carries no word of its own); nothing else fails in the test that counts them.
std::size_t expiryRows(const Json& diagnostics) {
  std::size_t n = 0;
  for (const auto& row : diagnostics.value("recentFailures", Json::array())) {
    if (row["reason"] == "transport_failed") ++n;
  }
  return n;
}

// The gateway lets a connected session's authorization expire. Once per connection the host logs
// in again, takes a new lease and is connected again on the same connection; when the renewed
// authorization expires as well, the connection ends instead of logging in a second time.
TEST_F(HostConnectTest, AnExpiredGatewayAuthorizationIsRenewedOncePerConnection) {
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  ASSERT_EQ(admin("POST", kExpiry, Json{{"sessions", 1}})["sessions"], 1) << "the testbed has the switch";

  connectAndFetch("before the expiry");
  const std::uint64_t firstLogins = logins();
  const std::size_t firstLeases = admin("GET", "/v1/admin/leases")["leases"].size();
  ASSERT_GT(firstLogins, 0u);
  // The expiry comes half an expiring window after the Welcome; the re-authorized attempt then
  // has the host's 45 s budget.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  Json d;
  while (std::chrono::steady_clock::now() < deadline) {
    d = diagnostics();
    if ((logins() > firstLogins && d["status"] == "connected") || d["status"] == "disconnected") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(d["status"], "connected") << d.dump().substr(0, 2000);
  EXPECT_EQ(logins(), firstLogins + 1) << "one fresh login";
  EXPECT_EQ(admin("GET", "/v1/admin/leases")["leases"].size(), firstLeases + 1) << "and a new lease";
  EXPECT_EQ(d["connectionGeneration"], 1) << "the same connection";
  EXPECT_EQ(expiryRows(d), 1u) << d["recentFailures"].dump().substr(0, 2000);
  EXPECT_EQ(d["recentFailures"].size(), 1u);
  EXPECT_EQ(admin("GET", kExpiry)["sessions"], 0);
  const std::string page = fetchPage();
  EXPECT_NE(page.find("reached through the tunnel"), std::string::npos) << "re-authorized: " << page.substr(0, 200);
  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
  expectClean("after the re-authorized connection");

  // Every session's authorization expires: one re-authorization, and the second expiry ends the
  // connection.
  admin("POST", kExpiry, Json{{"sessions", 1000}});
  connectAndFetch("the second connection");
  const std::uint64_t secondLogins = logins();
  const auto second = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < second) {
    d = diagnostics();
    if (d["status"] == "disconnected") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(d["status"], "disconnected") << d.dump().substr(0, 2000);
  EXPECT_EQ(logins(), secondLogins + 1) << "re-authorized once, not again";
  EXPECT_EQ(d["connectionGeneration"], 2);
  EXPECT_EQ(d["errorCode"], "connection_failed");
  EXPECT_EQ(expiryRows(d), 3u) << "the first connection's expiry, the re-authorization and the final error: "
                               << d["recentFailures"].dump().substr(0, 3000);
  EXPECT_EQ(d["recentFailures"].size(), 3u);
  EXPECT_EQ(admin("GET", kExpiry)["sessions"], 998) << "two sessions, no third";
  expectClean("after the second expiry");
}

// The service's own addresses: what the host may reach outside the tunnel (the gateway, the
// control server, its proxies, DoH and the link's far end).
std::set<std::string> serviceAddresses() {
  std::set<std::string> out;
  const char* file = std::getenv("KV_TESTBED_SERVICE_JSON");
  auto doc = parseJson(file ? readFile(file) : std::string(), 1 << 20);
  if (!doc) return out;
  auto hostOf = [](std::string url) {
    url = url.substr(url.find("//") + 2);
    url = url.substr(0, url.find('/'));
    if (!url.empty() && url[0] == '[') return url.substr(1, url.find(']') - 1);
    return std::count(url.begin(), url.end(), ':') == 1 ? url.substr(0, url.find(':')) : url;
  };
  for (const auto& [name, h] : (*doc)["testbed"]["hosts"].items()) {
    for (const char* family : {"ipv4", "ipv6"}) {
      for (const auto& a : h.value(family, Json::array())) out.insert(a.get<std::string>());
    }
  }
  for (const auto& p : (*doc)["controlProxies"]) out.insert(hostOf(p.get<std::string>()));
  for (const auto& d : (*doc)["dohSources"]) out.insert(hostOf(d["endpoint"].get<std::string>()));
  for (const char* link : {"serviceIpv4", "serviceIpv6"}) {
    std::string a = (*doc)["testbed"]["link"][link].get<std::string>();
    out.insert(a.substr(0, a.find('/')));
  }
  return out;
}

// The far end of "src > dst:" in a line of `tcpdump -n -q`, without its port.
std::string destinationOf(const std::string& line) {
  const auto gt = line.find(" > ");
  if (gt == std::string::npos) return {};
  const auto colon = line.find(": ", gt + 3);
  if (colon == std::string::npos) return {};
  std::string dst = line.substr(gt + 3, colon - gt - 3);
  // IPv4 "a.b.c.d.port", IPv6 "x:y::z.port".
  const auto dot = dst.rfind('.');
  const bool v4 = std::count(dst.begin(), dst.end(), '.') == 4;
  if (dot != std::string::npos && (v4 || dst.find(':') != std::string::npos)) dst = dst.substr(0, dot);
  return dst;
}

// While connected, the physical link carries nothing unencrypted to a destination outside the
// bypass rules: captured on the service side of the link, every packet the client sends goes to
// one of the service's own addresses, and the page's address never shows.
TEST_F(HostConnectTest, WhileConnectedNothingLeavesTheLinkOutsideTheTunnel) {
  const char* ns = std::getenv("KV_TESTBED_SERVICE_NS");
  ASSERT_TRUE(ns);
  const std::string link = "kvs" + std::string(ns).substr(4);  // the service side of the veth pair
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  connectAndFetch("before the capture");
  const auto capture = home / "link.txt";
  const std::string pidFile = (home / "tcpdump.pid").string();
  run("ip netns exec " + std::string(ns) + " sh -c 'tcpdump -i " + link +
      " -n -q -l \"(ip or ip6) and not icmp6 and not arp\" >" + capture.string() + " 2>/dev/null & echo $! >" +
      pidFile + "'");
  // tcpdump needs a moment to open the link; what it misses of the start is sent again below.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(fetchPage().find("reached through the tunnel"), std::string::npos);
  }
  // Datagrams to an address of the open Internet go through the tunnel too.
  run("python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
      "[s.sendto(b\"x\", (\"8.8.8.8\", 53)) for _ in range(5)]'");
  std::this_thread::sleep_for(1s);
  run("kill -INT $(cat " + pidFile + ")");
  std::this_thread::sleep_for(500ms);

  const std::set<std::string> allowed = serviceAddresses();
  ASSERT_FALSE(allowed.empty());
  std::ifstream lines(capture);
  int seen = 0, toGateway = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string dst = destinationOf(line);
    if (dst.empty()) continue;
    ++seen;
    toGateway += dst == "192.0.2.20";
    EXPECT_EQ(line.find("100.64.80.80"), std::string::npos) << "the page's address in the clear: " << line;
    if (dst == "192.0.2.2" || dst == "2001:db8:ffff::2") continue;  // the client's side of the link
    EXPECT_TRUE(allowed.count(dst)) << "outside the tunnel: " << line;
  }
  EXPECT_GT(toGateway, 0) << "the capture saw the tunnel itself (" << seen << " packets)";
  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
}

// The host dies at a random moment of connecting, connected or disconnecting: its watchdog (or
// the next host's start) leaves the machine clean, and the next host connects.
TEST_F(HostConnectTest, AKilledHostLeavesACleanMachineAndTheNextConnects) {
  int points = 30;
  if (const char* n = std::getenv("KV_KILL_POINTS")) points = std::max(1, std::atoi(n));
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  for (int i = 0; i < points; ++i) {
    const int phase = i % 3;  // connecting, connected, disconnecting
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
    const std::string where = "point " + std::to_string(i) + " phase " + std::to_string(phase) + " after " +
                              std::to_string(delay.count()) + " ms";
    if (phase == 0) {
      host->writeInput(Json{{"id", ++lastId}, {"method", "connect"}}.dump() + "\n");
    } else {
      auto connected = call("connect", nullptr, kConnectLimit);
      ASSERT_EQ(code(connected), "") << where << ": " << connected.reply.dump();
      if (phase == 2) host->writeInput(Json{{"id", ++lastId}, {"method", "disconnect"}}.dump() + "\n");
    }
    std::this_thread::sleep_for(delay);
    ::kill(host->pid(), SIGKILL);
    host->wait(20s);
    host.reset();
    // The watchdog sees its host gone and recovers; a journal it could not reach, the next
    // host's start recovers.
    for (int k = 0; k < 200 && (journalLeft() || ownedRoutes() != ""); ++k) std::this_thread::sleep_for(50ms);
    start();
    // The watchdog may still hold the store for a moment; the host opens it once it is free.
    Json status;
    for (int k = 0; k < 100; ++k) {
      status = call("status").reply;
      if (status["result"].is_string()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status["result"], "disconnected") << where << ": " << status.dump();
    expectClean(where);
    // A write the kill cut short left its temporary; the started host has removed it.
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder())) {
      EXPECT_NE(entry.path().filename().string().rfind(".identity-", 0), 0u) << where << ": " << entry.path();
    }
    if (::testing::Test::HasFailure()) return;
  }
  connectAndFetch("after the last kill");
  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
  expectClean("at the end");
}

}  // namespace
}  // namespace kv
