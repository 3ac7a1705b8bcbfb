#pragma once
// The exit status of an external command that failed, carried on the command runner's error so
// that callers can classify it and report the exit code.

#include <optional>

#include "host/base/error.h"

namespace kv {

struct ExitStatus final : ErrDetail {
  explicit ExitStatus(std::optional<int> c) : code(c) {}
  std::optional<int> code;  // none: the command ended without an exit state (killed, never started)
};

}  // namespace kv
