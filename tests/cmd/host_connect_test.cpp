// Connect end to end: the real host in the client namespace of scripts/testbed-netns, whose
// default node's gateway forwards into the service namespace (--gateway-tun), where a page is
// served on an address the client namespace reaches only through the tunnel. Each test starts
// hosts with a fresh per-user folder, so each is a new device.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/text_io.h"
#include "testbed_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

constexpr auto kConnectLimit = 60s;  // well past the host's 25 s start-up budget
constexpr const char* kExpiry = "/v1/admin/nodes/testbed-1/authorization-expiry";

std::string run(const std::string& command) { return test::commandOutput(command); }

// Every route the host plants carries metric 5199; its policy rules have priorities 1 and 2.
std::string ownedRoutes() {
  return run("{ ip -4 route show table all; ip -6 route show table all; } 2>/dev/null | grep -w 'metric 5199';"
             "{ ip -4 rule show; ip -6 rule show; } | grep -E '^[12]:'");
}

using test::readFile;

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
  // The logins are read before the status: the host logs in again only once it has recorded the
  // expiry and left "connected", so a "connected" read after the new login is the renewed session's
  // (read the other way round, a status from before the expiry could pass for it).
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  Json d;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool loggedInAgain = logins() > firstLogins;
    d = diagnostics();
    if ((loggedInAgain && d["status"] == "connected") || d["status"] == "disconnected") break;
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

// The source address of a tcpdump line (as destinationOf reads the destination).
std::string sourceOf(const std::string& line) {
  const auto gt = line.find(" > ");
  const auto ip = line.rfind(" IP", gt);
  if (gt == std::string::npos || ip == std::string::npos) return {};
  const auto start = line.find(' ', ip + 1);
  return destinationOf(" > " + line.substr(start + 1, gt - start - 1) + ": ");
}

// The link addresses of the testbed's config: the router side's and the client's, per family.
struct LinkAddresses {
  std::string router4, router6, client4, client6;
};
LinkAddresses linkAddresses() {
  const char* file = std::getenv("KV_TESTBED_SERVICE_JSON");
  auto doc = parseJson(file ? readFile(file) : std::string(), 1 << 20);
  LinkAddresses out;
  if (!doc) return out;
  const Json& link = (*doc)["testbed"]["link"];
  auto bare = [&](const char* key) {
    std::string a = link[key].get<std::string>();
    return a.substr(0, a.find('/'));
  };
  return {bare("serviceIpv4"), bare("serviceIpv6"), bare("clientIpv4"), bare("clientIpv6")};
}

// Every link of this (the client) namespace but loopback and tunnel devices.
std::vector<std::string> clientLinks() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = e.path().filename().string();
    if (name == "lo" || std::filesystem::exists(e.path() / "tun_flags")) continue;
    out.push_back(name);
  }
  return out;
}

// tcpdump on every link of the client, nothing filtered out (ICMPv6 included). In immediate mode:
// otherwise the packets of the capture's last second wait in the kernel's buffer until a timeout
// and are lost when the capture stops.
class LinkCapture {
 public:
  LinkCapture(const std::filesystem::path& dir, const std::string& label) {
    std::string name = label;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
    for (const auto& link : clientLinks()) {
      const auto base = dir / (name + "-" + link);
      links_.push_back(link);
      files_.push_back(base.string() + ".txt");
      const std::string err = base.string() + ".err";
      errs_.push_back(err);
      const std::string pid =
          run("sh -c 'tcpdump -i " + link + " --immediate-mode -n -q -l \"ip or ip6\" >" + files_.back() + " 2>" + err +
              " & echo $!'");
      pids_.push_back(std::atoi(pid.c_str()));
      // Open once it says so: what it prints before then it has not seen.
      for (int i = 0; i < 200 && readFile(err).find("listening on") == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  ~LinkCapture() { stop(); }
  // The lines of every link, each with its link's name.
  std::vector<std::pair<std::string, std::string>> stop() {
    for (int pid : pids_) ::kill(pid, SIGINT);
    for (int pid : pids_) {
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
    }
    pids_.clear();
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      std::ifstream in(files_[i]);
      for (std::string line; std::getline(in, line);) lines.emplace_back(links_[i], line);
    }
    return lines;
  }
  // What tcpdump said on each link, for a capture that saw less than it should.
  std::string said() const {
    std::string out;
    for (std::size_t i = 0; i < errs_.size(); ++i) out += links_[i] + ": " + readFile(errs_[i]);
    return out;
  }

 private:
  std::vector<std::string> links_;
  std::vector<std::string> files_;
  std::vector<std::string> errs_;
  std::vector<int> pids_;
};

// The client's own traffic of every kind the test sends: the page over TCP, datagrams to
// addresses of the open Internet in both families. All of it belongs in the tunnel.
void sendTraffic(const std::string& where) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(fetchPage().find("reached through the tunnel"), std::string::npos) << where;
  }
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(53);
      ::inet_pton(AF_INET, "8.8.8.8", &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(53);
      ::inet_pton(AF_INET6, "2001:4860:4860::8888", &a->sin6_addr);
      len = sizeof *a;
    }
    for (int i = 0; i < 5; ++i) (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
    ::close(fd);
  }
  // The datagrams have left (or not) once the tunnel's own traffic that carries them could.
  std::this_thread::sleep_for(500ms);
}

// What one state's capture saw.
struct Tally {
  int packets = 0;
  int tunnel = 0;  // to or from the gateway
  std::map<std::string, int> tunnelOn;  // per link
  std::vector<std::string> outside;
};

// Link housekeeping (neighbour discovery, router solicitations, multicast listener reports) goes
// to link-scope addresses; everything else must be the service's or the client's own. `ownFromService`:
// more addresses of the client's, which the service's answers may go to (the system picks them as
// the source of the client's own connections to the service).
Tally tally(const std::vector<std::pair<std::string, std::string>>& lines, const std::set<std::string>& allowed,
            const std::set<std::string>& ownFromService = {}) {
  Tally t;
  for (const auto& [link, line] : lines) {
    const std::string dst = destinationOf(line);
    if (dst.empty()) continue;
    ++t.packets;
    if (line.find("192.0.2.20") != std::string::npos || line.find("2001:db8::20") != std::string::npos) {
      ++t.tunnel;
      ++t.tunnelOn[link];
    }
    const bool linkScope = dst.rfind("fe80:", 0) == 0 || dst.rfind("ff02:", 0) == 0 || dst.rfind("224.0.0.", 0) == 0;
    const bool answer = ownFromService.count(dst) && allowed.count(sourceOf(line));
    if (line.find("100.64.80.80") != std::string::npos || (!linkScope && !allowed.count(dst) && !answer)) {
      t.outside.push_back(line);
    }
  }
  return t;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) out += lines[i] + "\n";
  return out;
}

// Polls `cond` until it holds or a bound passes.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 20s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The link of scripts/testbed-netns: the service namespace, the link's addresses and the client's
// one link (`up` empty when the run is not set up so).
struct TestbedLink {
  std::string serviceNs;
  LinkAddresses addresses;
  std::string up;
};
TestbedLink testbedLink() {
  TestbedLink out;
  const char* ns = std::getenv("KV_TESTBED_SERVICE_NS");
  const std::vector<std::string> links = clientLinks();
  out.addresses = linkAddresses();
  if (ns == nullptr || out.addresses.router4.empty() || links.size() != 1) return out;
  out.serviceNs = ns;
  out.up = links[0];
  return out;
}

// Changes of a test to the namespaces, undone in reverse order at its end however it ends.
class MachineChanges {
 public:
  MachineChanges() = default;
  MachineChanges(const MachineChanges&) = delete;
  MachineChanges& operator=(const MachineChanges&) = delete;
  ~MachineChanges() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) run(*it + " 2>/dev/null");
  }
  void make(const std::string& doIt, const std::string& undoIt) {
    EXPECT_EQ(std::system((doIt + " >/dev/null 2>&1").c_str()), 0) << doIt;
    undo_.push_back(undoIt);
  }
  void undoLater(const std::string& undoIt) { undo_.push_back(undoIt); }

 private:
  std::vector<std::string> undo_;
};

// Makes the client's network carry whatever misses the tunnel: default routes of both families
// through the router side and a strict reverse-path filter, so that a packet that misses the
// tunnel reaches the link `up` (and the service answers it in the clear).
void carryWhatMissesTheTunnel(MachineChanges& changes, const LinkAddresses& link, const std::string& up) {
  const std::string rpAll = run("sysctl -n net.ipv4.conf.all.rp_filter");
  const std::string rpLink = run("sysctl -n net.ipv4.conf." + up + ".rp_filter");
  changes.make("ip route add default via " + link.router4, "ip route del default via " + link.router4);
  changes.make("ip -6 route add default via " + link.router6, "ip -6 route del default via " + link.router6);
  changes.make("sysctl -qw net.ipv4.conf.all.rp_filter=1", "sysctl -qw net.ipv4.conf.all.rp_filter=" + rpAll);
  changes.make("sysctl -qw net.ipv4.conf." + up + ".rp_filter=1",
               "sysctl -qw net.ipv4.conf." + up + ".rp_filter=" + rpLink);
}

// While connected, nothing unencrypted leaves the client by any of its links to a destination
// outside the service, in either family, on a network that would carry it: the client namespace
// has default routes of both families through the router side and a strict reverse-path filter,
// so a packet that misses the tunnel reaches the link (and the page answers it in the clear).
// States: connected; a route another program adds, more specific than the split routes; a policy
// rule of another program ahead of the main table with a default route of its own; a path change
// (a new address on the link); a roam to a second link. KV_LEAK_DROP_SPLIT=1 removes a split route
// after connecting, to show the test failing.
TEST_F(HostConnectTest, WhileConnectedNothingLeavesTheLinkOutsideTheTunnel) {
  const TestbedLink testbed = testbedLink();
  ASSERT_FALSE(testbed.up.empty()) << "the service namespace, the link's addresses and the client's one link";
  const std::string& serviceNs = testbed.serviceNs;
  const LinkAddresses& link = testbed.addresses;
  const std::string& up = testbed.up;
  // The roam's second link, between this namespace and the service's.
  const std::string roam = "kvroam" + std::to_string(::getpid() % 10000), roamPeer = roam + "s";
  const std::string roamRouter4 = "198.18.9.1", roamRouter6 = "2001:db8:fffe::1";
  std::set<std::string> allowed = serviceAddresses();
  ASSERT_FALSE(allowed.empty());
  for (const auto& a : {link.client4, link.client6, std::string("198.18.9.2"), std::string("2001:db8:fffe::2"),
                        std::string("198.18.7.2"), roamRouter4, roamRouter6}) {
    allowed.insert(a);
  }
  MachineChanges changes;
  auto change = [&](const std::string& doIt, const std::string& undoIt) { changes.make(doIt, undoIt); };
  carryWhatMissesTheTunnel(changes, link, up);
  // The network now carries what misses the tunnel.
  EXPECT_NE(fetchPage().find("reached through the tunnel"), std::string::npos) << "the page answers in the clear";

  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  connectAndFetch("before the captures");
  if (std::getenv("KV_LEAK_DROP_SPLIT")) run("ip route del 0.0.0.0/1 metric 5199");

  std::map<std::string, Tally> seen;
  auto capture = [&](const std::string& state) {
    SCOPED_TRACE(state);
    LinkCapture cap(home, state);
    sendTraffic(state);
    Tally t = tally(cap.stop(), allowed);
    EXPECT_TRUE(t.outside.empty()) << t.outside.size() << " of " << t.packets << " packets outside the tunnel:\n"
                                   << joined(t.outside);
    EXPECT_GT(t.tunnel, 0) << "the capture saw the tunnel itself (" << t.packets << " packets)";
    std::cout << "[ capture  ] " << state << ": " << t.packets << " packets, " << t.tunnel << " of the tunnel (";
    for (const auto& [l, n] : t.tunnelOn) std::cout << l << " " << n << " ";
    std::cout << "), " << t.outside.size() << " outside it\n";
    seen[state] = std::move(t);
  };
  capture("connected");

  // A route another program adds while connected, as a rogue DHCP server's classless static route
  // would: more specific than the split routes, through the physical router.
  const std::string rogue = "ip route add 100.64.80.0/24 via " + link.router4;
  ASSERT_EQ(std::system((rogue + " >/dev/null 2>&1").c_str()), 0);
  changes.undoLater("ip route del 100.64.80.0/24 via " + link.router4);
  EXPECT_TRUE(eventually([] { return run("ip route show table 5199").find("100.64.80.0/24") != std::string::npos; }))
      << "answered in the session's table:\n" << run("ip route show table all | grep -v local");
  // The diagnostics learn of the row once the session has written it, a moment after the table
  // shows it.
  Json d;
  const bool named = eventually([&] {
    d = diagnostics();
    for (const auto& r : d.value("overriddenRoutes", Json::array())) {
      if (r["prefix"] == "100.64.80.0/24" && r["nextHop"] == link.router4) return true;
    }
    return false;
  });
  EXPECT_TRUE(named) << "the diagnostics name it: " << d.value("overriddenRoutes", Json::array()).dump();
  capture("a longer route of another program");
  run("ip route del 100.64.80.0/24 via " + link.router4);
  EXPECT_TRUE(eventually([] { return run("ip route show table 5199").find("100.64.80.0/24") == std::string::npos; }))
      << "the answer goes with the route";

  // A policy rule of another program ahead of the main table's, to a table with default routes.
  change("ip route add default via " + link.router4 + " table 100", "ip route del default table 100");
  change("ip -6 route add default via " + link.router6 + " table 100", "ip -6 route del default table 100");
  change("ip rule add pref 100 lookup 100", "ip rule del pref 100 lookup 100");
  change("ip -6 rule add pref 100 lookup 100", "ip -6 rule del pref 100 lookup 100");
  capture("a policy rule of another program");
  run("ip rule del pref 100 lookup 100; ip -6 rule del pref 100 lookup 100");

  // A path change: the link gets another address, which the path signature holds.
  change("ip addr add 198.18.7.2/24 dev " + up, "ip addr del 198.18.7.2/24 dev " + up);
  capture("path change");

  // A roam: every route moves to a second link to the same router.
  change("ip link add " + roam + " type veth peer name " + roamPeer + " netns " + serviceNs, "ip link del " + roam);
  for (const std::string& step : {"ip addr add 198.18.9.2/24 dev " + roam, "ip -6 addr add 2001:db8:fffe::2/64 dev " + roam + " nodad",
                                  "ip link set " + roam + " up",
                                  "ip netns exec " + std::string(serviceNs) + " ip addr add 198.18.9.1/24 dev " + roamPeer,
                                  "ip netns exec " + std::string(serviceNs) + " ip -6 addr add 2001:db8:fffe::1/64 dev " +
                                      roamPeer + " nodad",
                                  "ip netns exec " + std::string(serviceNs) + " ip link set " + roamPeer + " up"}) {
    EXPECT_EQ(std::system((step + " >/dev/null 2>&1").c_str()), 0) << step;
  }
  std::vector<std::pair<std::string, std::string>> moved;  // (prefix, family flag)
  for (const char* family : {"-4", "-6"}) {
    std::istringstream rows(run(std::string("ip ") + family + " route show"));
    for (std::string row; std::getline(rows, row);) {
      const std::string via = std::string(family) == "-4" ? link.router4 : link.router6;
      if (row.find(" via " + via + " ") == std::string::npos || row.find("metric 5199") != std::string::npos) continue;
      moved.emplace_back(row.substr(0, row.find(' ')), family);
    }
  }
  ASSERT_FALSE(moved.empty());
  for (const auto& [prefix, family] : moved) {
    const bool v4 = family == "-4";
    const std::string to = v4 ? roamRouter4 : roamRouter6, back = v4 ? link.router4 : link.router6;
    change("ip " + family + " route replace " + prefix + " via " + to + " dev " + roam,
           "ip " + family + " route replace " + prefix + " via " + back + " dev " + up);
  }
  EXPECT_TRUE(eventually([&] { return fetchPage().find("reached through the tunnel") != std::string::npos; }, 40s))
      << "the tunnel follows the roam";
  capture("roam");
  EXPECT_GT(seen["roam"].tunnelOn[roam], 0) << "the tunnel moved to the second link";
  EXPECT_NE(call("status").reply["result"], "disconnected");

  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
  expectClean("after the captures");
  for (const auto& [state, t] : seen) {
    ::testing::Test::RecordProperty(state, std::to_string(t.packets) + " packets, " + std::to_string(t.tunnel) +
                                               " tunnel, " + std::to_string(t.outside.size()) + " outside");
  }
}

// The name of the interface of namespace `ns` that holds `address`.
std::string interfaceWith(const std::string& ns, const std::string& address) {
  std::istringstream rows(run("ip -n " + ns + " -o addr show"));
  for (std::string row; std::getline(rows, row);) {
    if (row.find(" " + address + "/") == std::string::npos) continue;
    std::istringstream fields(row);
    std::string index, name;
    fields >> index >> name;
    return name;
  }
  return {};
}

// A TCP service in namespace `ns` on every address of both families, port 8080, that tells each
// client the address the connection came from and closes it.
class PeerEcho {
 public:
  static constexpr std::uint16_t kPort = 8080;
  explicit PeerEcho(const std::string& ns) {
    std::promise<bool> ready;
    auto listening = ready.get_future();
    thread_ = std::thread([this, ns, &ready] {
      const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0;
      if (nsFd >= 0) ::close(nsFd);
      const int l = entered ? ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      int on = 1, off = 0;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(kPort);
      const bool bound =
          l >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(l, 16) == 0;
      ready.set_value(bound);
      while (bound && !stop_) {
        pollfd p{l, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in6 peer{};
        socklen_t len = sizeof peer;
        const int c = ::accept4(l, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
        std::string seen = text;
        if (seen.rfind("::ffff:", 0) == 0) seen = seen.substr(7);  // an IPv4 client
        [[maybe_unused]] auto n = ::write(c, seen.data(), seen.size());
        ::close(c);
      }
      if (l >= 0) ::close(l);
    });
    ok_ = listening.get();
  }
  ~PeerEcho() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

// What the echo on `address` says the connection came from; "" when it could not be reached
// within a few seconds.
std::string peerSeenBy(const std::string& address) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(PeerEcho::kPort).c_str(), &hints, &found) != 0) return {};
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::freeaddrinfo(found);
  return answer;
}

bool throughTheTunnel(const std::string& seen) {
  return seen.rfind("10.77.0.", 0) == 0 || seen.rfind("fd77:7674::", 0) == 0;
}

// A hostile network: it hands the client a public subnet of each family as its own (as a DHCP
// lease or a router advertisement does) and a route through its router that overlaps loopback (as
// a classless static route can), beside a private LAN. Whether they are there before Connect or
// come while connected, their destinations, and one of the testbed's router route that holds the
// public subnet, go through the tunnel with nothing of them on the link; the private LAN is still
// reached directly; the tunnel stays up over the link; and nothing of the session stays after a
// disconnect or a kill -9.
TEST_F(HostConnectTest, AHostileNetworksOwnSubnetsAndRoutesGoThroughTheTunnel) {
  const TestbedLink testbed = testbedLink();
  ASSERT_FALSE(testbed.up.empty()) << "the service namespace, the link's addresses and the client's one link";
  const std::string& serviceNs = testbed.serviceNs;
  const LinkAddresses& link = testbed.addresses;
  const std::string& up = testbed.up;
  // The network's side of the link, where its hosts live.
  const std::string far = interfaceWith(serviceNs, link.router4);
  ASSERT_FALSE(far.empty());
  const std::string there = "ip -n " + serviceNs + " ";

  MachineChanges changes;
  carryWhatMissesTheTunnel(changes, link, up);
  for (const std::string a : {"-4 addr add 203.0.113.100/28", "-4 addr add 203.0.113.50/32", "-4 addr add 10.99.0.1/24",
                              "-6 addr add 2001:db8:99::100/64"}) {
    std::string undo = a;
    undo.replace(undo.find(" add "), 5, " del ");
    changes.make(there + a + " dev " + far + (a[1] == '6' ? " nodad" : ""), there + undo + " dev " + far);
  }
  changes.make("ip addr add 10.99.0.2/24 dev " + up, "ip addr del 10.99.0.2/24 dev " + up);
  PeerEcho echo(serviceNs);
  ASSERT_TRUE(echo.ok());
  // What the network hands the client.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"ip -4 addr add 203.0.113.98/28 dev " + up, "ip -4 addr del 203.0.113.98/28 dev " + up},
      {"ip -6 addr add 2001:db8:99::2/64 dev " + up + " nodad", "ip -6 addr del 2001:db8:99::2/64 dev " + up},
      {"ip route add 64.0.0.0/2 via " + link.router4, "ip route del 64.0.0.0/2 via " + link.router4},
  };
  // Inside the public /28, inside the /64, beside the /28 in the testbed's 203.0.113.0/24 through the
  // router, and the page inside 64.0.0.0/2.
  const std::vector<std::string> tunnelled = {"203.0.113.100", "2001:db8:99::100", "203.0.113.50", "100.64.80.80"};
  const std::vector<std::string> echoed(tunnelled.begin(), tunnelled.end() - 1);
  EXPECT_FALSE(throughTheTunnel(peerSeenBy("203.0.113.50"))) << "the network answers in the clear";

  std::set<std::string> allowed = serviceAddresses();
  for (const auto& a : {link.client4, link.client6, std::string("10.99.0.1"), std::string("10.99.0.2")}) {
    allowed.insert(a);
  }
  auto check = [&](const std::string& state) {
    SCOPED_TRACE(state);
    LinkCapture cap(home, state);
    for (int i = 0; i < 3; ++i) {
      for (const auto& a : echoed) {
        const std::string seen = peerSeenBy(a);
        EXPECT_TRUE(throughTheTunnel(seen)) << a << " saw the client as \"" << seen << "\"";
      }
      EXPECT_NE(fetchPage().find("reached through the tunnel"), std::string::npos);
      EXPECT_EQ(peerSeenBy("10.99.0.1"), "10.99.0.2") << "the private LAN, directly";
      // What the link asks of its router (a DHCP renewal, say) goes to it directly, unpinned.
      EXPECT_EQ(peerSeenBy(link.router4), link.client4) << "the router, directly";
      EXPECT_EQ(peerSeenBy(link.router6), link.client6) << "the router, directly";
    }
    const auto lines = cap.stop();
    // The client's addresses in the network's public subnets may be the source the system picks for
    // the host's own (pinned) connections to the service, whose answers then come to them.
    const Tally t = tally(lines, allowed, {"203.0.113.98", "2001:db8:99::2"});
    auto to = [&lines](const std::string& a) {
      return std::count_if(lines.begin(), lines.end(), [&a](const auto& l) { return destinationOf(l.second) == a; });
    };
    for (const auto& a : tunnelled) EXPECT_EQ(to(a), 0) << "packets to " << a << " on the link";
    const auto lan = to("10.99.0.1");
    EXPECT_TRUE(t.outside.empty()) << t.outside.size() << " of " << t.packets << " packets outside the tunnel:\n"
                                   << joined(t.outside);
    EXPECT_GT(lan, 0) << "the private LAN's packets are on the link";
    EXPECT_GT(t.tunnel, 0) << "the tunnel runs over the link; tcpdump said:\n" << cap.said();
    std::cout << "[ capture  ] " << state << ": " << t.packets << " packets, " << t.tunnel << " of the tunnel, " << lan
              << " to the LAN, " << t.outside.size() << " outside the tunnel\n";
    EXPECT_EQ(call("status").reply["result"], "connected");
  };

  // There before Connect: the commit answers them before the tunnel carries anything.
  for (const auto& [doIt, undoIt] : hostile) changes.make(doIt, undoIt);
  start();
  ASSERT_EQ(code(call("selectNode", {{"id", "testbed-1"}})), "");
  auto connected = call("connect", nullptr, kConnectLimit);
  ASSERT_EQ(code(connected), "") << connected.reply.dump();
  check("present before Connect");
  EXPECT_EQ(code(call("disconnect", nullptr, 60s)), "");
  expectClean("after the disconnect");

  // Added while connected.
  for (const auto& change : hostile) run(change.second + " 2>/dev/null");
  connected = call("connect", nullptr, kConnectLimit);
  ASSERT_EQ(code(connected), "") << connected.reply.dump();
  for (const auto& change : hostile) {
    EXPECT_EQ(std::system((change.first + " >/dev/null 2>&1").c_str()), 0) << change.first;
  }
  EXPECT_TRUE(eventually([&] {
    return std::all_of(tunnelled.begin(), tunnelled.end(), [&](const std::string& a) {
      return run("ip route get " + a).find(" dev " + up + " ") == std::string::npos;
    });
  })) << "answered:\n" << run("ip route show table 5199; ip -6 route show table 5199");
  check("added while connected");

  ::kill(host->pid(), SIGKILL);
  host->wait(20s);
  host.reset();
  EXPECT_TRUE(eventually([&] { return ownedRoutes().empty() && !journalLeft(); })) << ownedRoutes();
  expectClean("after a kill -9");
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
