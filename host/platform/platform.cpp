#include "host/platform/command.h"
#include "host/platform/files.h"
#include "host/platform/folder.h"

namespace kv::platform {

const ErrTag errFileNotFound{"file does not exist"};
const ErrTag errLockHeld{"lock file held by another process"};

bool CommandRun::keep(std::string_view chunk) {
  output.append(chunk.substr(0, kMaxCommandOutput + 1 - output.size()));
  if (output.size() > kMaxCommandOutput) outputTooLarge = true;
  return !outputTooLarge;
}

std::string pathText(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

Result<std::filesystem::path> appDataFolder() {
  auto root = userConfigFolder();
  if (!root) return root.error();
  return *root / "Ferrowind" / "Kestrova";
}

Result<std::filesystem::path> hostDataFolder() {
  auto app = appDataFolder();
  if (!app) return app.error();
  return *app / std::filesystem::path(std::string(kPlatformFolder));
}

}  // namespace kv::platform
