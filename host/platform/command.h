#pragma once
// Running a system tool: an argument vector (never a shell line), hidden, with no standard input
// and its standard output and error in one buffer; and the elevation test of the host process.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"

namespace kv::platform {

inline constexpr std::size_t kMaxCommandOutput = 1'000'000;  // bytes of combined output kept

struct CommandRun {
  std::string output;           // what the tool wrote, at most kMaxCommandOutput + 1 bytes
  bool outputTooLarge = false;  // it wrote more than kMaxCommandOutput bytes and was stopped
  bool started = false;         // the tool ran
  // Why the tool did not start or end successfully (carries ExitStatus once it ran); none on success.
  Err error;

  // Keeps a chunk of output up to one byte past the limit; false once the limit is passed.
  bool keep(std::string_view chunk);
};

// Where and with what a tool runs. By default it inherits the host's environment and working
// folder.
struct CommandOptions {
  // The tool's whole environment instead of the host's: NAME=value entries.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;  // empty: the host's
};

// Runs `program` (a full path) with `args` and waits until it ends. When `ctx` ends first, or the
// output passes kMaxCommandOutput, the tool is killed. No window on Windows (CREATE_NO_WINDOW).
CommandRun runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const CommandOptions& options = {});

// The folder of the system's own tools (Windows: the system directory; Linux: /usr/bin).
Result<std::string> systemDirectory();

// Every system tool the host runs gets at most this long, so that a hung tool cannot hold up
// the session lock around it (and with it a disconnect).
inline constexpr auto kToolLimit = std::chrono::seconds(15);

struct ToolRun {
  CommandRun run;
  // How the limited context had ended when the run returned (its deadline, or the caller's
  // cancellation or deadline); none when it had not.
  Err ended;
};

// `program`, a path relative to the system directory, run with runCommand within kToolLimit of
// `ctx` as `clock` counts it. A system directory that cannot be found is the run's error.
ToolRun runSystemTool(const Context& ctx, Clock& clock, std::string_view program, const std::vector<std::string>& args,
                      const CommandOptions& options = {});

// Whether the host may change the machine's network (Windows: the process token is elevated;
// Linux: effective uid 0 or CAP_NET_ADMIN in effect).
bool elevated();

}  // namespace kv::platform
