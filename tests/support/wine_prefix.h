#pragma once
// What the checks under wine share about the wine prefix they run in (WINEPREFIX): the per-user
// folder a Windows program of it sees, the stand-in for its PowerShell, and the machine's routes.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kv::test {

// Wine sets APPDATA from the prefix's profile of the Unix user, whatever the caller's environment
// says: this is the folder a program of the prefix keeps "Ferrowind/Kestrova" in.
inline std::filesystem::path wineAppData() {
  const char* prefix = std::getenv("WINEPREFIX");
  const passwd* user = ::getpwuid(::getuid());
  if (prefix == nullptr || user == nullptr) return {};
  return std::filesystem::path(prefix) / "drive_c" / "users" / user->pw_name / "AppData" / "Roaming";
}

// The path a program of the prefix gives for a Unix path (wine's drive Z: is the root).
inline std::string windowsPath(const std::filesystem::path& unixPath) {
  std::string path = "Z:" + std::filesystem::absolute(unixPath).lexically_normal().string();
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

// Wine's powershell.exe is a stub that answers nothing, so the host's interface query would fail.
// For the object's life the stand-in (KV_POWERSHELL_STAND_IN, which prints an empty interface
// list) takes its place in the prefix's system directory.
class InterfaceQueryStandIn {
 public:
  InterfaceQueryStandIn() {
    namespace fs = std::filesystem;
    const char* standIn = std::getenv("KV_POWERSHELL_STAND_IN");
    const fs::path folder = fs::path(std::getenv("WINEPREFIX") ? std::getenv("WINEPREFIX") : "") / "drive_c" /
                            "windows" / "system32" / "WindowsPowerShell" / "v1.0";
    target_ = folder / "powershell.exe";
    kept_ = folder / "powershell.exe.wine";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (fs::exists(target_)) fs::rename(target_, kept_, ec);
    installed_ = standIn != nullptr && *standIn != 0 &&
                 fs::copy_file(standIn, target_, fs::copy_options::overwrite_existing, ec);
  }
  ~InterfaceQueryStandIn() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* f : {"seen", "seen.tmp"}) fs::remove(target_.parent_path() / f, ec);
    fs::remove(target_, ec);
    if (fs::exists(kept_)) fs::rename(kept_, target_, ec);
  }
  InterfaceQueryStandIn(const InterfaceQueryStandIn&) = delete;
  InterfaceQueryStandIn& operator=(const InterfaceQueryStandIn&) = delete;

  bool installed() const { return installed_; }
  // The stand-in leaves a note of each run beside itself.
  void forget() const {
    std::error_code ec;
    std::filesystem::remove(target_.parent_path() / "seen", ec);
  }
  bool ran() const { return std::filesystem::exists(target_.parent_path() / "seen"); }

 private:
  std::filesystem::path target_, kept_;
  bool installed_ = false;
};

// Every route of the namespace's tables, both families, as `ip` prints them.
inline std::string allRoutes() {
  std::string routes;
  if (FILE* p = ::popen("ip route show table all 2>/dev/null; ip -6 route show table all 2>/dev/null", "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) routes.append(buf, n);
    ::pclose(p);
  }
  return routes;
}

}  // namespace kv::test
