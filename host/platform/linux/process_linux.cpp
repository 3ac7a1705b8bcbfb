#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "host/platform/process.h"

namespace kv::platform {
namespace {

Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

// Field 52 of /proc/<pid>/stat holds the wait status while the exited process is a zombie.
std::optional<std::uint32_t> zombieExitCode(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the command name start at field 3 (the state).
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && field != "Z") return std::nullopt;
    if (index == 52) {
      long status = std::strtol(field.c_str(), nullptr, 10);
      if ((status & 0x7f) != 0) return static_cast<std::uint32_t>(128 + (status & 0x7f));
      return static_cast<std::uint32_t>((status >> 8) & 0xff);
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

Result<OsHandle> openProcess(std::uint32_t pid) {
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return sysErr(errno, "open process " + std::to_string(pid));
  return OsHandle(static_cast<OsHandle::Native>(fd));
}

Result<std::optional<std::uint32_t>> waitProcessExit(const OsHandle& process, std::uint32_t pid, const Context& ctx) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return sysErr(errno, "eventfd");
  // The hook may already be running on the cancelling thread when this returns; it keeps the
  // descriptor open until it is done, so its write never lands on a reused descriptor.
  auto keepWake = std::make_shared<OsHandle>(wake);
  ScopedHook hook(ctx, [keepWake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(static_cast<int>(keepWake->native()), &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(process.native()), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr(errno, "wait for process");
    }
    if (fds[0].revents) return zombieExitCode(pid);
    if (fds[1].revents) return ctx.err();
  }
}

}  // namespace kv::platform
