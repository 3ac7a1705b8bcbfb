// The network session on a real machine's network, inside namespaces of the test's own: a client
// with two uplinks to a router, and a service namespace behind the router holding the gateway,
// control and proxy addresses. The session runs in the client namespace in a driver program (where
// the connection manager will call it), with the real kestrova-host as its watchdog and for
// --recover and the next start. `ip netns exec` gives the client its own /etc/resolv.conf (a bind
// mount of /etc/netns/<client>/resolv.conf), which the test reads and writes directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "host/country/dataset.h"
#include "support/host_process.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // a bound against a hang; never waited out when all is well
constexpr const char* kOriginalResolv = "nameserver 192.0.2.53\n";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string readText(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls `cond` until it holds or the bound passes.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The descriptors of `child` that share an open file with one of `parent`'s (kcmp compares the
// kernel's file objects themselves, not the files they name), leaving out what this test process
// holds too: those came to both from here, not from the session.
std::vector<std::string> sharedDescriptors(int parent, int child) {
  auto fds = [](int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      out.push_back(std::atoi(e.path().filename().c_str()));
    }
    return out;
  };
  std::vector<std::string> shared;
  const auto theirs = fds(child), ours = fds(parent), mine = fds(::getpid());
  for (int c : theirs) {
    bool fromHere = false;
    for (int m : mine) fromHere = fromHere || ::syscall(SYS_kcmp, ::getpid(), child, KCMP_FILE, m, c) == 0;
    if (fromHere) continue;
    for (int p : ours) {
      if (::syscall(SYS_kcmp, parent, child, KCMP_FILE, p, c) == 0) {
        shared.push_back(std::to_string(c) + " -> " +
                         fs::read_symlink("/proc/" + std::to_string(child) + "/fd/" + std::to_string(c)).string());
      }
    }
  }
  return shared;
}

class SessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces, an adapter and routes";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    c_ = "kvc-" + id;
    r_ = "kvr-" + id;
    s_ = "kvs-" + id;
    for (const auto& n : {c_, r_, s_}) {
      ASSERT_TRUE(sh("ip netns add " + n));
      made_.push_back(n);
      ASSERT_TRUE(sh("ip -n " + n + " link set lo up"));
    }
    const std::string steps[] = {
        "ip -n " + c_ + " link add up1 type veth peer name c1 netns " + r_,
        "ip -n " + c_ + " link add up2 type veth peer name c2 netns " + r_,
        "ip -n " + r_ + " link add svc type veth peer name eth0 netns " + s_,
        "ip -n " + c_ + " addr add 192.0.2.2/24 dev up1",
        "ip -n " + c_ + " addr add 198.51.100.2/24 dev up2",
        "ip -n " + r_ + " addr add 192.0.2.1/24 dev c1",
        "ip -n " + r_ + " addr add 198.51.100.1/24 dev c2",
        "ip -n " + r_ + " addr add 203.0.113.1/24 dev svc",
        "ip -n " + s_ + " addr add 203.0.113.10/24 dev eth0",
        "ip -n " + s_ + " addr add 203.0.113.11/24 dev eth0",
        "ip -n " + c_ + " link set up1 up",
        "ip -n " + c_ + " link set up2 up",
        "ip -n " + r_ + " link set c1 up",
        "ip -n " + r_ + " link set c2 up",
        "ip -n " + r_ + " link set svc up",
        "ip -n " + s_ + " link set eth0 up",
        "ip -n " + s_ + " route add default via 203.0.113.1",
        "ip -n " + c_ + " route add default via 192.0.2.1 dev up1 metric 100",
        "ip netns exec " + r_ + " sysctl -qw net.ipv4.ip_forward=1",
        // A strict reverse-path filter, as many distributions set it: pinned replies need it loosened.
        "ip netns exec " + c_ + " sysctl -qw net.ipv4.conf.all.rp_filter=1",
    };
    for (const auto& s : steps) ASSERT_TRUE(sh(s)) << s;
    fs::create_directories("/etc/netns/" + c_);
    std::ofstream(resolvConf()) << kOriginalResolv;
    appData_ = fs::temp_directory_path() / ("kv-session-" + id);
    fs::create_directories(appData_);
  }

  void TearDown() override {
    driver_.reset();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) EXPECT_TRUE(sh("ip netns del " + *it)) << *it;
    std::error_code ec;
    if (!c_.empty()) fs::remove_all("/etc/netns/" + c_, ec);
    if (!appData_.empty()) fs::remove_all(appData_, ec);
  }

  fs::path resolvConf() const { return "/etc/netns/" + c_ + "/resolv.conf"; }
  fs::path data() const { return appData_ / "Ferrowind" / "Kestrova" / "Linux"; }
  fs::path journal() const { return data() / "network-recovery.dpapi"; }
  std::string routes(const char* family = "-4") const { return run("ip " + std::string(family) + " -n " + c_ + " route"); }
  // The rows with the owned metric in every table, and the session's policy rules (priorities 1
  // and 2).
  std::string ownedRoutes() const {
    std::string out;
    std::istringstream in(run("ip -4 -n " + c_ + " route show table all") + run("ip -6 -n " + c_ + " route show table all"));
    for (std::string l; std::getline(in, l);) {
      if (l.find("metric 5199") != std::string::npos) out += l + "\n";
    }
    std::istringstream rules(run("ip -4 -n " + c_ + " rule show") + run("ip -6 -n " + c_ + " rule show"));
    for (std::string l; std::getline(rules, l);) {
      if (l.rfind("1:", 0) == 0 || l.rfind("2:", 0) == 0) out += l + "\n";
    }
    return out;
  }
  // A route another program adds while connected, more specific than the split routes, and the
  // session's answer to it in its own table.
  void addRogueRoute() {
    ASSERT_TRUE(sh("ip -n " + c_ + " route replace 100.64.80.0/24 via 192.0.2.1 dev up1"));
    ASSERT_TRUE(eventually([&] {
      return run("ip -n " + c_ + " route show table 5199").find("100.64.80.0/24") != std::string::npos;
    })) << run("ip -n " + c_ + " route show table all");
  }

  std::unique_ptr<test::HostProcess> inClient(std::vector<std::string> args, std::string user = {}) {
    std::vector<std::string> full = {"netns", "exec", c_};
    if (!user.empty()) {
      for (auto a : {"setpriv", "--reuid", user.c_str(), "--regid", user.c_str(), "--clear-groups"}) full.push_back(a);
    }
    full.insert(full.end(), args.begin(), args.end());
    return std::make_unique<test::HostProcess>("/usr/sbin/ip", full,
                                               std::map<std::string, std::string>{{"APPDATA", appData_.string()}});
  }

  // Starts the driver and waits for its "opened <pid>"; the first line otherwise.
  std::string open(std::vector<std::string> extra = {}, std::string user = {}) {
    std::vector<std::string> args = {KV_SESSION_DRIVER, KV_HOST_BINARY, "wss://203.0.113.10/v1/tunnel"};
    args.insert(args.end(), extra.begin(), extra.end());
    driver_ = inClient(args, std::move(user));
    auto line = driver_->readLine(kBound);
    return line ? *line : "no answer";
  }
  std::string ask(const std::string& cmd) {
    driver_->writeInput(cmd + "\n");
    auto line = driver_->readLine(kBound);
    return line ? *line : "no answer";
  }
  int watchdogPid() const {
    auto out = run("pgrep -f -- '--watchdog " + std::to_string(driver_->pid()) + "$'");
    return std::atoi(out.c_str());
  }

  // A TCP service in the service namespace that tells each client its address, then closes.
  void serve(const char* address, std::uint16_t port) {
    std::promise<void> ready;
    auto listening = ready.get_future();
    server_ = std::thread([this, address, port, &ready] {
      int ns = ::open(("/run/netns/" + s_).c_str(), O_RDONLY | O_CLOEXEC);
      ::setns(ns, CLONE_NEWNET);
      ::close(ns);
      int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, address, &a.sin_addr);
      ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(l, 8);
      ready.set_value();
      while (!stopServing_) {
        pollfd p{l, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = ::accept4(l, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        [[maybe_unused]] auto n = ::write(s, text, std::strlen(text));
        ::close(s);
      }
      ::close(l);
    });
    listening.wait();
  }
  void stopServing() {
    stopServing_ = true;
    if (server_.joinable()) server_.join();
  }

  std::string c_, r_, s_;
  std::vector<std::string> made_;
  fs::path appData_;
  std::unique_ptr<test::HostProcess> driver_;
  std::thread server_;
  std::atomic<bool> stopServing_{false};
};

TEST_F(SessionNetns, WithoutALeaseTheAdapterRoutesAndDnsComeAndGoWithTheSession) {
  serve("203.0.113.10", 443);
  const std::string opened = open();
  ASSERT_EQ(opened.rfind("opened ", 0), 0u) << opened;
  EXPECT_TRUE(fs::exists(journal()));
  const int watchdog = watchdogPid();
  ASSERT_TRUE(alive(watchdog)) << "the watchdog runs from the factory on";
  // It inherited none of the session's descriptors (the adapter's above all).
  EXPECT_EQ(sharedDescriptors(driver_->pid(), watchdog), std::vector<std::string>());
  EXPECT_EQ(ask("commit"), "ok");

  const std::string owned = ownedRoutes();
  for (const char* p : {"0.0.0.0/1 ", "128.0.0.0/1 ", "10.77.0.1 ", "::/1 ", "8000::/1 ", "fd77:7674::/120 "}) {
    EXPECT_NE(owned.find(p), std::string::npos) << p << " in\n" << owned;
  }
  const std::string link = run("ip -n " + c_ + " addr show");
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find("inet 10.77.0.9/24"), std::string::npos) << link;
  EXPECT_NE(link.find("inet6 fd77:7674::9/128"), std::string::npos) << link;
  EXPECT_EQ(readText(resolvConf()).find("nameserver 10.77.0.1\n") != std::string::npos, true) << readText(resolvConf());
  EXPECT_EQ(run("ip netns exec " + c_ + " sysctl -n net.ipv4.conf.up1.rp_filter"), "2\n");

  // The split routes send everything into the adapter; the pinned dial still leaves through up1.
  EXPECT_EQ(ask("dial-gateway"), "ok 192.0.2.2");
  EXPECT_EQ(ask("dial-control control.test:443"), "ok 192.0.2.2");
  EXPECT_EQ(ask("dial-control 203.0.113.99:443").rfind("error", 0), 0u);
  EXPECT_NE(ask("state").find("rows="), std::string::npos);

  EXPECT_EQ(ask("close"), "ok");
  EXPECT_EQ(ownedRoutes(), "");
  EXPECT_EQ(readText(resolvConf()), kOriginalResolv);
  EXPECT_EQ(run("ip netns exec " + c_ + " sysctl -n net.ipv4.conf.up1.rp_filter"), "0\n");
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(eventually([&] { return !alive(watchdog); })) << "close ends the watchdog";
  EXPECT_EQ(ask("close"), "ok") << "a second close";
  stopServing();
}

TEST_F(SessionNetns, ALeaseGivesItsAddressesHostRoutesAndDns) {
  ASSERT_EQ(open({"lease", "10.88.0.5/24", "fd00:88::5/64", "10.88.0.53,fd00:88::53"}).rfind("opened ", 0), 0u);
  EXPECT_EQ(ask("commit"), "ok");
  const std::string link = run("ip -n " + c_ + " addr show");
  EXPECT_NE(link.find("inet 10.88.0.5/24"), std::string::npos) << link;
  EXPECT_NE(link.find("inet6 fd00:88::5/64"), std::string::npos) << link;
  const std::string owned = ownedRoutes();
  for (const char* p : {"10.88.0.5 ", "10.88.0.53 ", "fd00:88::5 ", "fd00:88::53 ", "0.0.0.0/1 ", "8000::/1 "}) {
    EXPECT_NE(owned.find(p), std::string::npos) << p << " in\n" << owned;
  }
  EXPECT_EQ(owned.find("10.77.0.1 "), std::string::npos) << "no built-in DNS route with a lease";
  const std::string dns = readText(resolvConf());
  EXPECT_NE(dns.find("nameserver 10.88.0.53\nnameserver fd00:88::53\n"), std::string::npos) << dns;
  EXPECT_EQ(ask("close"), "ok");
  EXPECT_EQ(ownedRoutes(), "");
  EXPECT_EQ(readText(resolvConf()), kOriginalResolv);
}

TEST_F(SessionNetns, AForeignSplitRouteIsRefusedAndNothingStays) {
  ASSERT_EQ(open().rfind("opened ", 0), 0u);
  // Another VPN's half, planted after the factory's own check.
  ASSERT_TRUE(sh("ip -n " + c_ + " route add 128.0.0.0/1 via 198.51.100.1 dev up2"));
  const std::string refused = ask("commit");
  EXPECT_NE(refused.find("category=route_conflict"), std::string::npos) << refused;
  EXPECT_EQ(ask("close"), "ok");
  EXPECT_EQ(ownedRoutes(), "");
  EXPECT_NE(routes().find("128.0.0.0/1 via 198.51.100.1"), std::string::npos) << "the other program's route stays";
  EXPECT_EQ(readText(resolvConf()), kOriginalResolv);
  EXPECT_FALSE(fs::exists(journal()));
}

// A rule of another program's at the session's priorities would stay ahead of the session's own:
// the commit refuses it, plants nothing and leaves that rule alone.
TEST_F(SessionNetns, APolicyRuleAheadOfTheSessionsIsRefused) {
  ASSERT_EQ(open().rfind("opened ", 0), 0u);
  ASSERT_TRUE(sh("ip -n " + c_ + " rule add pref 1 lookup 100"));
  const std::string refused = ask("commit");
  EXPECT_NE(refused.find("a policy rule of another program is ahead of the tunnel's routes (priority 1, table 100)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(ask("close"), "ok");
  EXPECT_NE(run("ip -n " + c_ + " rule show").find("1:\tfrom all lookup 100"), std::string::npos);
  ASSERT_TRUE(sh("ip -n " + c_ + " rule del pref 1 lookup 100"));
  EXPECT_EQ(ownedRoutes(), "");
  EXPECT_FALSE(fs::exists(journal()));
}

// A commit that failed after planting its routes leaves them live and journalled; the next commit
// (the next gateway session's readiness) must not take them for another VPN's.
TEST_F(SessionNetns, ACommitAfterOneThatFailedPartWayIsNotAConflictWithItself) {
  ASSERT_EQ(open({"bypass", "198.18.0.0/24", "no-observer"}).rfind("opened ", 0), 0u);
  const std::string first = ask("commit");
  EXPECT_NE(first.find("route notifications unavailable"), std::string::npos) << first;
  ASSERT_NE(ownedRoutes().find("0.0.0.0/1 "), std::string::npos) << "planted before the last step failed";
  const std::string second = ask("commit");
  EXPECT_EQ(second.find("route_conflict"), std::string::npos) << second;
  EXPECT_NE(second.find("route notifications unavailable"), std::string::npos) << second;
  EXPECT_EQ(ask("close"), "ok");
  EXPECT_EQ(ownedRoutes(), "");
}

TEST_F(SessionNetns, BypassFollowsTheDefaultRouteAndItsLossEndsTheConnection) {
  serve("203.0.113.10", 443);
  ASSERT_EQ(open({"bypass", "198.18.0.0/24"}).rfind("opened ", 0), 0u);
  EXPECT_EQ(ask("commit"), "ok");
  EXPECT_NE(ownedRoutes().find("198.18.0.0/24 via 192.0.2.1 dev up1"), std::string::npos) << ownedRoutes();
  EXPECT_EQ(ask("state").substr(0, 19), "paths=0 failures=0 ");

  // The machine's default moves to the second uplink: bypass and pinning follow, with one path event.
  ASSERT_TRUE(sh("ip -n " + c_ + " route replace default via 198.51.100.1 dev up2 metric 100"));
  ASSERT_TRUE(sh("ip -n " + c_ + " route del default via 192.0.2.1 dev up1 metric 100 2>/dev/null; true"));
  EXPECT_TRUE(eventually([&] { return ownedRoutes().find("198.18.0.0/24 via 198.51.100.1 dev up2") != std::string::npos; }))
      << ownedRoutes();
  EXPECT_TRUE(eventually([&] { return ask("state").rfind("paths=1 ", 0) == 0; }));
  EXPECT_EQ(ownedRoutes().find("via 192.0.2.1"), std::string::npos) << ownedRoutes();
  EXPECT_EQ(ask("dial-gateway"), "ok 198.51.100.2");
  // A change that moves no endpoint announces nothing.
  ASSERT_TRUE(sh("ip -n " + c_ + " route add 192.0.2.128/25 dev up1"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ask("state").substr(0, 19), "paths=1 failures=0 ");

  // No default route at all: the bypass rule has no physical route, and the connection gets one failure.
  ASSERT_TRUE(sh("ip -n " + c_ + " route del default"));
  EXPECT_TRUE(eventually([&] { return ask("state").find("failures=1 ") != std::string::npos; }));
  ASSERT_TRUE(sh("ip -n " + c_ + " route add default via 192.0.2.1 dev up1"));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(ask("state").find("failures=1 "), std::string::npos) << "the refresh ended at its first failure";
  EXPECT_EQ(ask("close"), "ok");
  EXPECT_EQ(ownedRoutes(), "");
  stopServing();
}

// The close waits for a route refresh in progress, never for the session's executor to resume the
// refresh task: with that executor kept busy (as on a starved machine) and a route change waiting
// for it, the close takes its own work only, well inside the connection manager's 5 s clean-up step
// limit (the wait it used to make ran to its 20 s bound). Once the executor is free again, the
// stopped task ends without a refresh or a failure.
TEST_F(SessionNetns, TheCloseDoesNotWaitForTheSessionsBusyExecutor) {
  ASSERT_EQ(open().rfind("opened ", 0), 0u);
  ASSERT_EQ(ask("commit"), "ok");
  ASSERT_NE(ownedRoutes(), "");
  ASSERT_EQ(ask("hold"), "held");
  ASSERT_TRUE(sh("ip -n " + c_ + " route add 192.0.2.128/25 dev up1"));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("close"), "ok");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LT(took, 5s) << "the close took " << took.count() << " ms";
  EXPECT_EQ(ownedRoutes(), "");
  EXPECT_EQ(ask("release"), "released");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ask("state").substr(0, 19), "paths=0 failures=0 ");
  EXPECT_EQ(ownedRoutes(), "") << "no refresh after the close";
}

TEST_F(SessionNetns, TheGuardRefusesMainlandDestinationsTheTableCannotCarry) {
  auto list = country::Default();
  ASSERT_TRUE(list.ok());
  IpAddr cn4, cn6;
  for (const auto& p : (*list)->prefixes()) {
    if (p.addr().is4() && !cn4.valid()) cn4 = p.addr();
    if (p.addr().is6() && !cn6.valid()) cn6 = p.addr();
  }
  auto b4 = cn4.bytes4();
  b4[3] |= 1;
  auto b6 = cn6.bytes16();
  b6[15] |= 1;
  const IpAddr to4 = IpAddr::v4(b4), to6 = IpAddr::v6(b6);

  ASSERT_EQ(open({"bypass", "198.18.0.0/24", "china"}).rfind("opened ", 0), 0u);
  EXPECT_EQ(ask("commit"), "ok");
  // An IPv4 destination of the list leaves through the physical interface.
  EXPECT_NE(run("ip -n " + c_ + " route get " + to4.toString()).find("dev up1"), std::string::npos);
  // An IPv6 one has no physical route here: it enters the adapter, and the guard refuses it.
  const std::string via6 = run("ip -n " + c_ + " -6 route get " + to6.toString());
  EXPECT_NE(via6.find("KestrovaV"), std::string::npos) << via6;

  std::thread client([&] {
    int ns = ::open(("/run/netns/" + c_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(443);
    std::memcpy(&dst.sin6_addr, to6.data(), 16);
    int t = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_NE(::connect(t, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    pollfd p{t, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(t, SOL_SOCKET, SO_ERROR, &soErr, &len);
    EXPECT_EQ(soErr, ECONNREFUSED) << "a TCP reset from the destination";
    ::close(t);

    int u = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ASSERT_EQ(::setsockopt(u, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on), 0);
    dst.sin6_port = htons(53);
    ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    ASSERT_EQ(::send(u, "q", 1, 0), 1);
    pollfd q{u, POLLIN | POLLERR, 0};
    ASSERT_EQ(::poll(&q, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
    char c;
    EXPECT_EQ(::recv(u, &c, 1, 0), -1);
    EXPECT_EQ(errno, ENETUNREACH) << "an ICMPv6 no-route";
    ::close(u);
  });
  client.join();
  EXPECT_EQ(ask("close"), "ok");
  EXPECT_EQ(ownedRoutes(), "");
}

TEST_F(SessionNetns, TheWatchdogCleansUpAfterAKilledHost) {
  // A watchdog that cannot start fails the factory, which takes back what it had made by then:
  // the journal that named this process, and the adapter.
  // The links' names only: a link's other details name its peer's namespace, which `ip` may fail to
  // look up (and say so) while another test's namespace goes away.
  const std::string links = "ip -n " + c_ + " -o link show 2>/dev/null | awk -F': ' '{print $2}'";
  const std::string linksBefore = run(links);
  driver_ = inClient({KV_SESSION_DRIVER, "/nonexistent/kestrova-host", "wss://203.0.113.10/v1/tunnel"});
  const auto refused = driver_->readLine(kBound);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("error network_recovery_required", 0), 0u) << *refused;
  driver_->wait(kBound);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(run(links), linksBefore);

  ASSERT_EQ(open({"bypass", "198.18.0.0/24"}).rfind("opened ", 0), 0u);
  EXPECT_EQ(ask("commit"), "ok");
  addRogueRoute();
  const int watchdog = watchdogPid();
  ASSERT_TRUE(alive(watchdog));
  ASSERT_NE(ownedRoutes(), "");
  ::kill(driver_->pid(), SIGKILL);
  // Reaped only after the watchdog has read its exit code (a reaped process has none to read).
  EXPECT_TRUE(eventually([&] { return !alive(watchdog); }));
  driver_->wait();
  EXPECT_EQ(ownedRoutes(), "") << "the bypass route on the uplink, which the adapter's removal leaves";
  EXPECT_EQ(readText(resolvConf()), kOriginalResolv);
  EXPECT_FALSE(fs::exists(journal()));
  const std::string exit = readText(data() / "last-process-exit.json");
  EXPECT_NE(exit.find("\"exitCode\":137"), std::string::npos) << exit;
}

TEST_F(SessionNetns, RecoverAndTheNextStartCleanUpWhenTheWatchdogDiedToo) {
  for (bool byRecover : {true, false}) {
    SCOPED_TRACE(byRecover ? "--recover" : "next start");
    ASSERT_EQ(open({"bypass", "198.18.0.0/24"}).rfind("opened ", 0), 0u);
    EXPECT_EQ(ask("commit"), "ok");
    addRogueRoute();
    const int watchdog = watchdogPid();
    ASSERT_TRUE(alive(watchdog));
    ::kill(watchdog, SIGKILL);
    ::kill(driver_->pid(), SIGKILL);
    driver_->wait();
    EXPECT_TRUE(eventually([&] { return !alive(watchdog); }));
    ASSERT_NE(ownedRoutes(), "");
    ASSERT_NE(readText(resolvConf()), kOriginalResolv);
    auto host = inClient(byRecover ? std::vector<std::string>{KV_HOST_BINARY, "--recover"}
                                   : std::vector<std::string>{KV_HOST_BINARY});
    if (byRecover) {
      EXPECT_EQ(host->readLine(kBound),
                "PASS: owned temporary routes cleaned; physical adapter configuration preserved.");
    } else {
      host->closeInput();
    }
    EXPECT_EQ(host->wait(kBound), std::optional<int>(byRecover ? 0 : 0));
    EXPECT_EQ(ownedRoutes(), "");
    EXPECT_EQ(readText(resolvConf()), kOriginalResolv);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

TEST_F(SessionNetns, AnUnprivilegedUserIsRefused) {
  ::chown(appData_.c_str(), 65534, 65534);
  EXPECT_EQ(open({}, "65534").rfind("error administrator_required", 0), 0u);
  EXPECT_FALSE(fs::exists(journal()));
  // The host's own recovery refuses too, and keeps the journal for an administrator.
  auto writer = inClient({KV_SESSION_DRIVER, "journal"}, "65534");
  EXPECT_EQ(writer->readLine(kBound), "ok");
  writer->wait(kBound);
  ASSERT_TRUE(fs::exists(journal()));
  auto host = inClient({KV_HOST_BINARY, "--recover"}, "65534");
  EXPECT_EQ(host->readLine(kBound),
            "Close the app and run Run-VPN-Test.cmd as administrator for this connection test.");
  EXPECT_EQ(host->wait(kBound), std::optional<int>(1));
  EXPECT_TRUE(fs::exists(journal()));
}

}  // namespace
}  // namespace kv
