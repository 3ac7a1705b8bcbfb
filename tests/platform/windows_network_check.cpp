// Checks of the Windows network backend that wine can run: the netsh commands as data, the pinning
// option's value and a pinned UDP socket, the route-change subscription, IP Helper taken only from
// the system directory, and the interface query run within its limit with the system's folders
// only (through a stand-in powershell.exe that this check puts into wine's system directory when no
// real one is there, i.e. under wine). Exits non-zero on a broken check.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/adapter.h"
#include "host/platform/command.h"
#include "host/platform/interfaces.h"
#include "host/platform/pinned_socket.h"
#include "host/platform/route_changes.h"
#include "host/platform/route_table.h"

using namespace kv;
using namespace kv::platform;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

std::string systemDir() {
  char buf[MAX_PATH];
  UINT n = GetSystemDirectoryA(buf, MAX_PATH);
  return std::string(buf, n);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void checkNetsh() {
  AdapterSettings s;
  s.index = 17;
  s.ipv4 = *IpAddr::parse("10.77.0.9");
  auto plain = netshCommands(s);
  check(plain.size() == 8 && plain[1].args[5] == "address=fd77:7674::9/128" && plain[7].operation == "ipv6_dns",
        "netsh commands without a lease");
  s.lease = AdapterLease{20, "", 0, {"10.0.0.2", "10.0.0.3", "2001:db8::53"}};
  auto leased = netshCommands(s);
  check(leased.size() == 6 && leased[0].args[6] == "mask=255.255.240.0" && leased[4].args[2] == "add" &&
            leased[5].args.back() == "source=static",
        "netsh commands with a lease");
}

void checkSockets() {
  const auto v = unicastInterfaceValue(0x0102'0304);
  check(v[0] == 1 && v[1] == 2 && v[2] == 3 && v[3] == 4, "IP_UNICAST_IF value in network byte order");
  auto udp = pinnedUdpSocket(1);
  check(udp.ok() && udp->isOpen(), "a pinned UDP socket on interface 1");
  if (udp) {
    sockaddr_in local{};
    int len = sizeof local;
    check(getsockname(static_cast<SOCKET>(udp->native()), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
              local.sin_port != 0,
          "the pinned socket is bound");
    DWORD flags = 0;
    check(GetHandleInformation(reinterpret_cast<HANDLE>(udp->native()), &flags) && (flags & HANDLE_FLAG_INHERIT) == 0,
          "no child inherits it");
  }
  check(!pinnedUdpSocket(0x7fff'fff0).ok(), "an interface that does not exist cannot be pinned to");
  auto lo = interfaceIPv4(1);
  check(lo.ok(), "interface facts can be read");
}

void checkRouteNotifications() {
  auto stop = observeRouteChanges([] {});
  check(stop.ok(), "route change notifications subscribe");
  if (stop) {
    (*stop)();
    (*stop)();
  }
}

void checkIpHelperSource() {
  RouteRow key{*IpPrefix::parse("0.0.0.0/1"), 1, *IpAddr::parse("0.0.0.0"), 5199};
  (void)systemRouteTable().find(key);
  HMODULE dll = GetModuleHandleW(L"iphlpapi.dll");
  wchar_t path[MAX_PATH] = {};
  if (dll != nullptr) GetModuleFileNameW(dll, path, MAX_PATH);
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  check(dll != nullptr && _wcsnicmp(path, sys, wcslen(sys)) == 0, "IP Helper comes from the system directory");
}

// The stand-in powershell.exe (built beside this check) writes what it saw to a file beside itself
// and then does what the file "mode" there says: print an empty array, or hang.
void checkInterfaceQuery(const std::string& standIn) {
  const std::string folder = systemDir() + "\\WindowsPowerShell\\v1.0";
  const std::string target = folder + "\\powershell.exe";
  // Wine's own powershell.exe is a stub of its prefix; a real Windows keeps its own.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine && GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::printf("skipped: not under wine, and a real powershell.exe is installed\n");
    return;
  }
  CreateDirectoryA((systemDir() + "\\WindowsPowerShell").c_str(), nullptr);
  CreateDirectoryA(folder.c_str(), nullptr);
  // Wine's own stub is put back afterwards: the prefix is shared with the host program's runs,
  // which must meet wine's tool and not a stand-in left hanging.
  const std::string kept = target + ".wine";
  const bool hadOwn = MoveFileExA(target.c_str(), kept.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  struct Restore {
    std::string folder, target, kept;
    bool hadOwn;
    ~Restore() {
      for (const char* f : {"\\mode", "\\seen", "\\seen.tmp"}) DeleteFileA((folder + f).c_str());
      DeleteFileA(target.c_str());
      if (hadOwn) MoveFileExA(kept.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  } restore{folder, target, kept, hadOwn};
  check(CopyFileA(standIn.c_str(), target.c_str(), FALSE) != 0, "stand-in powershell.exe installed");
  SetEnvironmentVariableA("PSModulePath", "C:\\users\\planted\\Modules");

  std::ofstream(folder + "\\mode") << "json";
  ManualClock clock;
  auto table = newSystemRouteTable(clock);
  auto snap = table->snapshot(Context());
  check(snap.ok(), "a snapshot with the stand-in's interface facts");
  const std::string seen = readFile(folder + "\\seen");
  check(seen.find("PSModulePath=" + folder + "\\Modules\n") != std::string::npos &&
            seen.find("planted") == std::string::npos,
        "the query's module path is the system's only");
  check(seen.find("cwd=" + systemDir() + "\n") != std::string::npos ||
            seen.find("cwd=" + systemDir() + "\\\n") != std::string::npos,
        "the query runs in the system directory");

  std::ofstream(folder + "\\mode") << "hang";
  DeleteFileA((folder + "\\seen").c_str());
  std::thread advancer([&] {
    while (GetFileAttributesA((folder + "\\seen").c_str()) == INVALID_FILE_ATTRIBUTES) std::this_thread::yield();
    clock.advance(kToolLimit);
  });
  const auto began = std::chrono::steady_clock::now();
  auto hung = table->snapshot(Context());
  advancer.join();
  check(!hung.ok() && is(hung.error(), errInterfaceSnapshotFailed) &&
            std::chrono::steady_clock::now() - began < std::chrono::seconds(50),
        "a hung interface query is stopped at its limit");
}

}  // namespace

int main(int argc, char** argv) {
  checkIpHelperSource();
  checkNetsh();
  checkSockets();
  checkRouteNotifications();
  if (argc > 1) checkInterfaceQuery(argv[1]);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
