// The route table's Linux backend on a real table: owned routes planted inside a network namespace
// of the test's own, a host that "crashes" without cleaning up, and the recovery that follows.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "host/base/failure.h"
#include "host/desktop/store/diagnostic_file.h"
#include "host/desktop/network/journal.h"
#include "host/desktop/network/native_routes.h"
#include "host/desktop/network/recovery.h"
#include "tests/platform/scoped_env.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

Route owned(const char* kind, const char* prefix, std::uint32_t index, const char* hop) {
  return Route{kind, prefix, index, hop, kOwnedRouteMetric, 0, false};
}

bool listed(const std::vector<Route>& live, const Route& r) {
  return std::any_of(live.begin(), live.end(),
                     [&](const Route& l) { return routeIdentity::of(l) == routeIdentity::of(r); });
}

// Runs the test's thread inside a namespace of its own with a veth pair, both ends up, whose end
// kvd0 holds 192.0.2.1/24 (veth, because a machine may lack the dummy link's module); the
// namespace is removed afterwards.
class RouteNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace and changes its routes";
    name_ = "kvrt-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    ASSERT_TRUE(sh("ip netns add " + name_));
    created_ = true;
    ASSERT_TRUE(sh("ip -n " + name_ + " link add kvd0 type veth peer name kvd1"));
    ASSERT_TRUE(sh("ip -n " + name_ + " link set kvd1 up"));
    ASSERT_TRUE(sh("ip -n " + name_ + " link set kvd0 up"));
    ASSERT_TRUE(sh("ip -n " + name_ + " addr add 192.0.2.1/24 dev kvd0"));
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    entered_ = true;
    index_ = ::if_nametoindex("kvd0");
    ASSERT_NE(index_, 0u);
    env_.set("APPDATA", root_.path().string());
    fs::create_directories(root_.path() / "store");
  }
  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
    if (created_) {
      EXPECT_TRUE(sh("ip netns del " + name_));
    }
  }
  bool ip(const std::string& args) { return sh("ip -n " + name_ + " " + args); }

  static inline int counter_ = 0;
  std::string name_;
  bool created_ = false, entered_ = false;
  int home_ = -1;
  std::uint32_t index_ = 0;
  test::TempDir root_;
  test::ScopedEnv env_;
};

TEST_F(RouteNamespace, RecoveryAfterACrashRemovesExactlyTheOwnedRoutes) {
  const std::vector<Route> routes = {
      owned("", "0.0.0.0/1", index_, "0.0.0.0"),       owned("", "128.0.0.0/1", index_, "0.0.0.0"),
      owned("", "::/1", index_, "::"),                 owned("", "8000::/1", index_, "::"),
      owned("lease", "198.51.100.7/32", index_, "0.0.0.0"), owned("bypass", "93.184.216.0/24", index_, "192.0.2.254"),
  };
  ASSERT_TRUE(ip("route add 0.0.0.0/1 dev kvd0 metric 100"));  // another program's, same prefix
  {
    UserStore host(root_.path() / "store", platform::OsHandle());
    ASSERT_TRUE(saveJournal(host, 1, ::getpid(), routes).ok());
    for (const auto& r : routes) {
      Err e = routeCommand(Context(), "add", r);
      ASSERT_TRUE(e.ok()) << r.Prefix << ": " << e.message();
    }
    auto live = nativeRouteSnapshot(Context());
    ASSERT_TRUE(live.ok()) << live.error().message();
    for (const auto& r : routes) EXPECT_TRUE(listed(*live, r)) << r.Prefix;
    auto planted = std::find_if(live->begin(), live->end(), [&](const Route& l) { return l.Prefix == "0.0.0.0/1"; });
    ASSERT_NE(planted, live->end());
    EXPECT_EQ(planted->InterfaceMetric, 0u);
    EXPECT_FALSE(planted->Disconnected) << "the link is up with its carrier";
    // The host ends here without removing anything.
  }

  ASSERT_TRUE(ip("route del 8000::/1 dev kvd0 metric 5199"));  // already gone by itself
  UserStore next(root_.path() / "store", platform::OsHandle());
  EXPECT_TRUE(next.RecoverNetwork(Context(), ::getpid() + 1).ok()) << "another host's recovery leaves them";
  EXPECT_TRUE(fs::exists(root_.path() / "store" / "network-recovery.dpapi"));
  Err e = next.RecoverNetwork(Context(), 0);
  ASSERT_TRUE(e.ok()) << e.message();

  auto live = nativeRouteSnapshot(Context());
  ASSERT_TRUE(live.ok());
  for (const auto& r : routes) EXPECT_FALSE(listed(*live, r)) << r.Prefix;
  EXPECT_TRUE(listed(*live, Route{"", "0.0.0.0/1", index_, "0.0.0.0", 100, 0, false}));
  EXPECT_FALSE(fs::exists(root_.path() / "store" / "network-recovery.dpapi"));
}

TEST_F(RouteNamespace, DeleteLeavesARouteThatAnotherProgramReplaced) {
  const Route r = owned("", "::/1", index_, "::");
  ASSERT_TRUE(routeCommand(Context(), "add", r).ok());
  EXPECT_TRUE(is(routeCommand(Context(), "add", r), platform::errRouteCreationFailed)) << "an existing row";
  ASSERT_TRUE(ip("route del ::/1 dev kvd0 metric 5199"));
  ASSERT_TRUE(ip("route add ::/1 dev kvd0 metric 300"));
  EXPECT_TRUE(is(routeCommand(Context(), "delete", r), platform::errRouteChangedBeforeCleanup));
  ASSERT_TRUE(ip("route del ::/1 dev kvd0 metric 300"));
  EXPECT_TRUE(routeCommand(Context(), "delete", r).ok()) << "a route already gone counts as deleted";
  auto live = nativeRouteSnapshot(Context());
  ASSERT_TRUE(live.ok());
  EXPECT_FALSE(std::any_of(live->begin(), live->end(), [](const Route& l) { return l.Prefix == "::/1"; }));
}

TEST_F(RouteNamespace, WatchdogRecordsTheHostsExitThenRecoversItsRoutes) {
  const fs::path data = root_.path() / "Ferrowind" / "Kestrova" / "Linux";
  fs::create_directories(data);
  ManualClock clock;
  clock.setWall(WallTime(std::chrono::milliseconds(1'765'000'000'123)));
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{::getpid()}}) {
    EXPECT_EQ(Watchdog(bad, clock, Context()).message(), "invalid parent") << bad;
  }
  EXPECT_FALSE(fs::exists(data / "last-process-exit.json"));

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // The host: lives until the test has planted its routes, then ends abruptly with code 3.
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    ::_exit(3);
  }
  ::close(gate[0]);
  const std::vector<Route> routes = {owned("", "0.0.0.0/1", index_, "0.0.0.0"), owned("", "::/1", index_, "::")};
  UserStore asHost(data, platform::OsHandle());
  ASSERT_TRUE(saveJournal(asHost, 1, host, routes).ok());
  for (const auto& r : routes) ASSERT_TRUE(routeCommand(Context(), "add", r).ok());
  ::close(gate[1]);

  Err e = Watchdog(host, clock, Context());
  int status = 0;
  ::waitpid(host, &status, 0);
  ASSERT_TRUE(e.ok()) << e.message();
  auto exit = readDiagnosticFile(data / "last-process-exit.json");
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_NE(exit->find("\"pid\":" + std::to_string(host)), std::string::npos) << *exit;
  EXPECT_NE(exit->find("\"exitCode\":3"), std::string::npos) << *exit;
  EXPECT_NE(exit->find("1765000000123"), std::string::npos) << *exit;
  auto live = nativeRouteSnapshot(Context());
  ASSERT_TRUE(live.ok());
  for (const auto& r : routes) EXPECT_FALSE(listed(*live, r)) << r.Prefix;
  EXPECT_FALSE(fs::exists(data / "network-recovery.dpapi"));
}

}  // namespace
}  // namespace kv::desktop
