// The adapter's configuration as data (the netsh commands), the host changes' recovery file and its
// in-place rewrite and restore, and the DNS step against a stand-in for systemd-resolved on a bus
// of the test's own.
#include "host/platform/adapter.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/platform/host_changes.h"
#include "tests/platform/scoped_env.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

TEST(Adapter, NetshCommandsWithoutALease) {
  AdapterSettings s{17, ip("10.77.0.9"), std::nullopt};
  const std::vector<NetshCommand> want = {
      {"ipv4_address", {"interface", "ipv4", "add", "address", "name=17", "address=10.77.0.9", "mask=255.255.255.0", "store=active"}},
      {"ipv6_address", {"interface", "ipv6", "add", "address", "interface=17", "address=fd77:7674::9/128", "store=active"}},
      {"ipv4_mtu", {"interface", "ipv4", "set", "subinterface", "17", "mtu=1280", "store=active"}},
      {"ipv6_mtu", {"interface", "ipv6", "set", "subinterface", "17", "mtu=1280", "store=active"}},
      {"ipv4_metric", {"interface", "ipv4", "set", "interface", "interface=17", "metric=1", "store=active"}},
      {"ipv6_metric", {"interface", "ipv6", "set", "interface", "interface=17", "metric=1", "store=active"}},
      {"ipv4_dns", {"interface", "ipv4", "set", "dnsservers", "name=17", "source=static", "address=10.77.0.1", "validate=no"}},
      {"ipv6_dns", {"interface", "ipv6", "set", "dnsservers", "name=17", "source=static", "address=fd77:7674::1", "validate=no"}},
  };
  const auto got = netshCommands(s);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].operation, want[i].operation) << i;
    EXPECT_EQ(got[i].args, want[i].args) << want[i].operation;
  }
}

TEST(Adapter, NetshCommandsWithALease) {
  AdapterSettings noV6{9, ip("100.64.7.5"), AdapterLease{22, "", 0, {"10.0.0.2"}}};
  const auto a = netshCommands(noV6);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].args[6], "mask=255.255.252.0");
  EXPECT_EQ(a[1].operation, "ipv4_mtu");
  EXPECT_EQ(a[2].operation, "ipv6_mtu") << "the IPv6 MTU is set without an IPv6 address";
  EXPECT_EQ(a[3].operation, "ipv4_dns");

  AdapterSettings full{9, ip("100.64.7.5"), AdapterLease{24, "2001:DB8::5", 64, {"10.0.0.2", "10.0.0.3", "2001:db8::53"}}};
  const auto b = netshCommands(full);
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(b[3].args, (Args{"interface", "ipv6", "add", "address", "interface=9", "address=2001:DB8::5/64", "store=active"}))
      << "the lease's text as received";
  EXPECT_EQ(b[4].args, (Args{"interface", "ipv4", "set", "dnsservers", "name=9", "address=10.0.0.2", "validate=no", "source=static"}));
  EXPECT_EQ(b[5].args, (Args{"interface", "ipv4", "add", "dnsservers", "name=9", "address=10.0.0.3", "validate=no"}));
  EXPECT_EQ(b[6].args, (Args{"interface", "ipv6", "set", "dnsservers", "name=9", "address=2001:db8::53", "validate=no", "source=static"}));
}

std::string readText(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(HostChanges, RecordIsStrict) {
  HostChangeRecord r{42, {{"/etc/resolv.conf", "nameserver 192.0.2.53\n\xff", "nameserver 10.77.0.1\n"}}, {{"up1", "1"}},
                     sessionPolicyRules()};
  auto back = decodeHostChanges(encodeHostChanges(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->resolvConf[0].original, r.resolvConf[0].original) << "any bytes survive";
  EXPECT_EQ(back->reversePath[0].interfaceName, "up1");
  EXPECT_EQ(back->policyRules, sessionPolicyRules());
  const char* refused[] = {
      R"({"pid":0,"resolvConf":[],"reversePath":[]})",
      R"({"pid":1,"resolvConf":[{"path":"etc/resolv.conf","original":"","written":""}],"reversePath":[]})",
      R"({"pid":1,"resolvConf":[],"reversePath":[{"interface":"../../../x","original":"1"}]})",
      R"({"pid":1,"resolvConf":[],"reversePath":[{"interface":"up1","original":"1\nx"}]})",
      R"({"pid":1,"resolvConf":[],"reversePath":[{"interface":"eth0/x","original":"1"}]})",
      R"({"pid":1,"resolvConf":{},"reversePath":[]})",
      R"({"pid":1,"resolvConf":[{"path":"/a","original":"!!","written":""}],"reversePath":[]})",
      // A record names the session's own rules only: never a way to remove another program's.
      R"({"pid":1,"resolvConf":[],"reversePath":[],"policyRules":[{"family":4,"priority":32766,"table":254}]})",
      R"({"pid":1,"resolvConf":[],"reversePath":[],"policyRules":[{"family":4,"priority":1}]})",
  };
  for (const char* t : refused) EXPECT_FALSE(decodeHostChanges(t).ok()) << t;
}

TEST(HostChanges, RewriteInPlaceAndRestoreOnlyWhatIsStillOurs) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  const fs::path file = dir.path() / "resolv.conf", store = dir.path() / "store";
  fs::create_directories(store);
  for (bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "another program changed it since" : "still ours");
    std::ofstream(file) << "nameserver 192.0.2.53\n";
    struct stat before {};
    ::stat(file.c_str(), &before);
    HostChanges changes(store, 77);
    ASSERT_TRUE(changes.rewriteFile(file.string(), "nameserver 10.77.0.1\n").ok());
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, rewritten in place";
    EXPECT_EQ(readText(file), "nameserver 10.77.0.1\n");
    EXPECT_TRUE(fs::exists(store / kHostChangesFile));
    if (changedSince) std::ofstream(file) << "nameserver 198.51.100.53\n";
    EXPECT_TRUE(restoreHostChanges(store, 78).ok()) << "another host's record is left alone";
    EXPECT_TRUE(fs::exists(store / kHostChangesFile));
    ASSERT_TRUE(restoreHostChanges(store, 0).ok());
    EXPECT_EQ(readText(file), changedSince ? "nameserver 198.51.100.53\n" : "nameserver 192.0.2.53\n");
    EXPECT_FALSE(fs::exists(store / kHostChangesFile));
    EXPECT_TRUE(restoreHostChanges(store, 0).ok()) << "nothing left to do";
  }
}

// A stand-in for systemd-resolved's manager object on a private bus: it records the calls.
struct ResolvedStandIn {
  sd_bus* bus = nullptr;
  std::atomic<bool> stop{false};
  std::thread loop;
  std::mutex mu;
  std::vector<std::string> calls;

  static int setLinkDns(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<ResolvedStandIn*>(self);
    int link = 0;
    sd_bus_message_read(m, "i", &link);
    std::string text = "SetLinkDNS " + std::to_string(link);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t n = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &n);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), bytes, std::min<size_t>(n, 16));
      IpAddr a = n == 4 ? IpAddr::v4({b[0], b[1], b[2], b[3]}) : IpAddr::v6(b);
      text += " " + std::to_string(family) + ":" + a.toString();
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    std::lock_guard lock(s->mu);
    s->calls.push_back(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int setLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<ResolvedStandIn*>(self);
    int link = 0;
    sd_bus_message_read(m, "i", &link);
    std::string text = "SetLinkDomains " + std::to_string(link);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int routing = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) text += std::string(" ") + name + ":" + std::to_string(routing);
    sd_bus_message_exit_container(m);
    std::lock_guard lock(s->mu);
    s->calls.push_back(text);
    return sd_bus_reply_method_return(m, "");
  }

  bool start(const std::string& address) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDns, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      return false;
    }
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", vtable,
                                 this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) < 0) {
      return false;
    }
    loop = std::thread([this] {
      while (!stop) {
        if (sd_bus_process(bus, nullptr) > 0) continue;
        sd_bus_wait(bus, 50'000);
      }
    });
    return true;
  }
  ~ResolvedStandIn() {
    stop = true;
    if (loop.joinable()) loop.join();
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

TEST(Adapter, DnsGoesToSystemdResolvedWhereItRuns) {
  test::TempDir dir;
  const std::string socket = (dir.path() / "bus").string();
  const std::string address = "unix:path=" + socket;
  // A bus of the test's own, with the session bus's policy (any client may own a name). The daemon
  // prints its address once it listens; its socket file exists already before that, when a connect
  // is still refused.
  const std::string cmd =
      "dbus-daemon --session --nofork --print-address=1 --address=" + address + " 2>/dev/null & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int daemon = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &daemon), 1);
  char printed[512] = {};
  ASSERT_EQ(std::fscanf(p, "%511s", printed), 1) << "the daemon's address";
  ::pclose(p);

  AdapterSettings s{7, ip("10.77.0.9"), AdapterLease{24, "", 0, {"10.0.0.2", "2001:db8::53"}}};
  AdapterEnvironment env;
  env.resolvedBus = address;  // no HostChanges: a fall-back to resolv.conf would fail
  auto dnsStep = [&] {
    for (const auto& step : adapterSteps(s, env)) {
      if (step.operation == "dns") return step.apply(Context());
    }
    return Err::make("no dns step");
  };
  Err without = dnsStep();
  EXPECT_FALSE(without.ok()) << "without resolved on the bus the step falls back to resolv.conf";
  {
    ResolvedStandIn resolved;
    ASSERT_TRUE(resolved.start(address));
    Err e = dnsStep();
    EXPECT_TRUE(e.ok()) << e.message();
    std::lock_guard lock(resolved.mu);
    EXPECT_EQ(resolved.calls, (std::vector<std::string>{"SetLinkDNS 7 2:10.0.0.2 10:2001:db8::53", "SetLinkDomains 7 ~.:1"}));
  }
  ::kill(daemon, SIGTERM);
}

}  // namespace
}  // namespace kv::platform
