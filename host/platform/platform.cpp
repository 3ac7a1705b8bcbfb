#include "host/platform/command.h"
#include "host/platform/files.h"
#include "host/platform/folder.h"
#include "host/platform/pinned_socket.h"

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

std::array<std::uint8_t, 4> unicastInterfaceValue(std::uint32_t index) {
  return {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
          static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
}

ToolRun runSystemTool(const Context& ctx, Clock& clock, std::string_view program, const std::vector<std::string>& args,
                      const CommandOptions& options) {
  ToolRun out;
  auto dir = systemDirectory();
  if (!dir) {
    out.run.error = dir.error();
    return out;
  }
#ifdef _WIN32
  const std::string path = *dir + "\\" + std::string(program);
#else
  const std::string path = *dir + "/" + std::string(program);
#endif
  auto limited = withTimeout(ctx, clock, kToolLimit);
  out.run = runCommand(limited.ctx, path, args, options);
  // Read before the limit is released, which would end the context too.
  out.ended = limited.ctx.err();
  limited.cancel();
  return out;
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
