#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "host/platform/folder.h"

namespace kv::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A relative folder would follow whatever working folder the host was started in.
Result<std::filesystem::path> absoluteFrom(const char* name, std::string value) {
  std::filesystem::path p(std::move(value));
  if (!p.is_absolute()) return Err::make(std::string("path in $") + name + " is relative");
  return p;
}

}  // namespace

Result<std::filesystem::path> userConfigFolder() {
  if (auto v = env("APPDATA"); !v.empty()) return absoluteFrom("APPDATA", std::move(v));
  if (auto v = env("XDG_CONFIG_HOME"); !v.empty()) return absoluteFrom("XDG_CONFIG_HOME", std::move(v));
  auto home = env("HOME");
  if (home.empty()) return Err::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
  auto p = absoluteFrom("HOME", std::move(home));
  if (!p) return p.error();
  return *p / ".config";
}

Err createPrivateFolder(const std::filesystem::path& dir) {
  // Component by component, so that every folder this creates gets mode 0700 (the standard
  // library's create_directories would use 0777 less the umask).
  std::filesystem::path built = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Err::fromCode(std::error_code(e == EEXIST ? ENOTDIR : e, std::generic_category()),
                         "mkdir " + built.string());
  }
  return {};
}


}  // namespace kv::platform
