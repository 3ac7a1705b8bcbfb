// kestrova.exe, the Windows desktop as a user unzips it (KV_WINDOWS_FOLDER), under wine and Xvfb
// inside the client namespace of scripts/testbed-netns, through the real programs: the runner
// opens its window, the UI starts kestrova-host.exe through its real pipes, and the host speaks to
// the reference service. The probe (KV_WINE_PROBE, tests/runner/wine_probe) is loaded into the
// runner, drives the UI and reports what it saw; this program checks the report, the pictures, the
// window as the X server shows it, and that the failed connection left no route or journal behind.
// scripts/windows-check runs it (it is no CTest test, as the Linux build makes no Windows program):
// KV_WINE names wine and WINEPREFIX the prefix.

#include "support/host_process.h"
#include "support/text_io.h"
#include "support/wine_prefix.h"
#include "text_layout.h"

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::env;
using test::readFile;

// The steps the probe must report as passed, in its order.
constexpr const char* kSteps[] = {
    "ui-loaded",      "frame-class",   "frame-title", "frame-only-child", "frame-filled",     "frame-geometry",
    "gui-subsystem",  "manifest",      "icon-101",    "smallest-size",    "node-card",        "node-list",
    "bypass-page",    "bypass-saved",  "bypass-read-back", "language-switch", "support-list", "connect-failed",
};
// The screens pictured, each in every language at both sizes.
constexpr const char* kScenes[] = {"wine-connection", "wine-nodes", "wine-bypass", "wine-support",
                                   "wine-connection-failure"};

TEST(RunnerWine, TheDesktopAgainstTheReferenceService) {
  if (env("KV_WINE").empty() || env("KV_WINDOWS_FOLDER").empty() || env("KV_WINE_PROBE").empty() ||
      env("WINEPREFIX").empty()) {
    GTEST_SKIP() << "run by scripts/windows-check";
  }
  if (env("KV_TESTBED_ADMIN").empty() || env("DISPLAY").empty()) {
    GTEST_SKIP() << "runs inside scripts/testbed-netns, under Xvfb";
  }
  // A copy of the folder, with the probe among Qt's plugins: the folder itself stays as shipped.
  const fs::path work = fs::temp_directory_path() / ("kv-runner-wine-" + std::to_string(::getpid()));
  fs::remove_all(work);
  const fs::path folder = work / "Kestrova";
  fs::create_directories(folder);
  fs::copy(env("KV_WINDOWS_FOLDER"), folder, fs::copy_options::recursive);
  fs::create_directories(folder / "plugins" / "generic");
  fs::copy_file(env("KV_WINE_PROBE"), folder / "plugins" / "generic" / "kvprobe.dll");
  const fs::path report = work / "report";
  // A new device, and no language chosen yet.
  const fs::path data = test::wineAppData() / "Ferrowind" / "Kestrova";
  fs::remove_all(data);
  test::InterfaceQueryStandIn query;
  ASSERT_TRUE(query.installed()) << "KV_POWERSHELL_STAND_IN names no program";

  // Qt Quick's default renderer on Windows (Direct3D 11) compiles its shaders at run time with a
  // compiler wine does not have; under wine it draws through wine's OpenGL, and on the GUI thread:
  // after a render thread has run, the program's end hangs under wine in the C++ runtime's unload
  // (libstdc++-6.dll's process detach). Wine passes QSG_* variables on to the program, not QT_* ones.
  test::HostProcess runner(env("KV_WINE"), {(folder / "kestrova.exe").string(), "-plugin", "kvprobe:" + test::windowsPath(report)},
                           {{"QSG_RHI_BACKEND", "opengl"}, {"QSG_RENDER_LOOP", "basic"}});
  runner.closeInput();
  // The window as the X server shows it: wine gives it the frame's title.
  bool windowSeen = false;
  std::optional<int> exit;
  for (auto deadline = std::chrono::steady_clock::now() + 20min; std::chrono::steady_clock::now() < deadline;) {
    if (!windowSeen) windowSeen = !test::commandOutput("xdotool search --onlyvisible --name '^Kestrova$' 2>/dev/null").empty();
    if ((exit = runner.wait(2s))) break;
  }
  ASSERT_TRUE(exit.has_value()) << "kestrova.exe still runs" << runner.standardError();
  EXPECT_EQ(*exit, 0) << runner.standardError();
  EXPECT_TRUE(windowSeen) << "no visible X window titled Kestrova";

  std::map<std::string, std::string> passed;
  std::vector<std::string> pictures;
  bool ended = false;
  std::istringstream lines(readFile(report / "report.txt"));
  for (std::string line; std::getline(lines, line);) {
    const std::string kind = line.substr(0, line.find(' '));
    const std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : "";
    if (kind == "ok") {
      passed[rest.substr(0, rest.find(' '))] = rest;
    } else if (kind == "picture") {
      pictures.push_back(rest);
    } else if (kind == "end") {
      ended = true;
    } else {
      ADD_FAILURE() << line;  // a failed step, or a fault of the layout check
    }
  }
  EXPECT_TRUE(ended) << "the probe did not finish";
  for (const char* step : kSteps) EXPECT_TRUE(passed.count(step)) << "not passed: " << step;
  for (const auto& [step, detail] : passed) std::printf("probe: %s\n", detail.c_str());

  // Every screen in every language at both sizes, each a picture of the screen, not a blank one.
  const std::string keep = env("KV_SCREENSHOT_DIR");
  if (!keep.empty()) fs::create_directories(keep);
  std::set<std::string> seen;
  for (const std::string& name : pictures) {
    QString why;
    EXPECT_FALSE(ui::testing::looksBlank(QImage(QString::fromStdString((report / name).string())), &why))
        << name << ": " << why.toStdString();
    seen.insert(name);
    std::error_code ec;
    if (!keep.empty()) fs::copy_file(report / name, fs::path(keep) / name, fs::copy_options::overwrite_existing, ec);
  }
  for (const char* scene : kScenes) {
    for (const auto& language : ui::testing::kInterfaceLanguages) {
      for (const char* size : {"default", "smallest"}) {
        const std::string name = std::string(scene) + "-" + language.file + "-" + size + ".png";
        EXPECT_TRUE(seen.count(name)) << "no picture " << name;
      }
    }
  }

  // The real host ran behind the UI: its protected identity and the rule it saved; and the failed
  // connection reached the interface query and left no journal and no route of the host's metric.
  const fs::path host = data / "Windows";
  EXPECT_TRUE(fs::exists(host / "identity.dpapi"));
  EXPECT_TRUE(fs::exists(host / "bypass.dpapi"));
  EXPECT_TRUE(query.ran());
  EXPECT_FALSE(fs::exists(host / "network-recovery.dpapi"));
  EXPECT_NE(readFile(host / "connection-diagnostics.json").find("network_configuration_failed"), std::string::npos)
      << readFile(host / "connection-diagnostics.json").substr(0, 2000);
  const std::string routes = test::allRoutes();
  EXPECT_FALSE(routes.empty());
  EXPECT_EQ(routes.find("metric 5199"), std::string::npos) << routes;
  if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace
}  // namespace kv
