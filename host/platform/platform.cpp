#include "host/platform/files.h"
#include "host/platform/folder.h"

namespace kv::platform {

const ErrTag errFileNotFound{"file does not exist"};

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
