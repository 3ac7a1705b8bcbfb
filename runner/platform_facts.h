#pragma once
// What the update check reports about this build and the machine it runs on.

#include <QString>

#include <functional>
#include <optional>
#include <string_view>

class QWindow;

namespace kv::runner {

struct OsVersion {
  unsigned major = 0;
  unsigned minor = 0;
};

struct PlatformFacts {
  QString platform;      // "windows" or "linux"
  QString architecture;  // "arm64" or "x64", of the machine rather than of this program
  std::optional<OsVersion> os;  // none when the running system's version cannot be read
};

// This build's version and build number, set when the program is built.
QString buildVersion();
QString buildNumber();

PlatformFacts currentPlatformFacts();

// "arm64" for a 64-bit ARM machine name as uname reports it, else "x64".
QString architectureForMachine(std::string_view machine);
// The leading "major.minor" of a kernel release such as "6.1.0-18-amd64".
std::optional<OsVersion> parseKernelRelease(std::string_view release);

// Opens the system's notification settings for the user, owned by `owner` where the system uses
// one; the outcome is not reported.
void openNotificationSettings(QWindow* owner);

}  // namespace kv::runner
