#pragma once
// Running a system tool: an argument vector (never a shell line), hidden, with no standard input
// and its standard output and error in one buffer; and the elevation test of the host process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs `program` (a full path) with `args` and waits until it ends. When `ctx` ends first, or the
// output passes kMaxCommandOutput, the tool is killed. No window on Windows (CREATE_NO_WINDOW).
CommandRun runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// The folder of the system's own tools (Windows: the system directory; Linux: /usr/bin).
Result<std::string> systemDirectory();

// Whether the host may change the machine's network (Windows: the process token is elevated;
// Linux: effective uid 0 or CAP_NET_ADMIN in effect).
bool elevated();

}  // namespace kv::platform
