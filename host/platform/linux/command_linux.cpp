#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "host/base/exit_status.h"
#include "host/platform/command.h"
#include "host/platform/handle.h"
#include "host/platform/linux/spawn_args.h"

extern char** environ;

namespace kv::platform {
namespace {

constexpr int kCapNetAdmin = 12;

Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

// Reads what is there now; false at the end of the output.
bool drain(int fd, CommandRun& run) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (!run.keep({chunk, static_cast<std::size_t>(n)})) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

Err exitError(int status, bool killedByUs, const Context& ctx) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0 && !killedByUs) return {};
    return Err::withDetail(std::make_shared<ExitStatus>(code), "exit status " + std::to_string(code));
  }
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  std::string text = sig == SIGKILL ? "signal: killed" : std::string("signal: ") + ::strsignal(sig);
  return Err::withDetail(std::make_shared<ExitStatus>(std::nullopt), std::move(text), killedByUs ? ctx.err() : Err());
}

}  // namespace

namespace {

// Starts the tool with /dev/null as its input and `output` as both of its outputs.
Result<pid_t> startTool(const std::string& program, const std::vector<std::string>& args,
                        const CommandOptions& options, int output) {
  std::vector<char*> argv = linux_spawn::argvOf(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  // posix_spawn reports a failed exec (a missing tool, no rights, a bad folder) as its result.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sysErr(rc, "start " + program);
  return pid;
}

struct watched {
  Err waitErr;
  bool killed = false;
};

// Reads the tool's output until it ends, and stops it when the output floods, the wait fails or
// the context ends (`wake` is signalled then).
watched watchTool(const Context& ctx, const std::string& program, pid_t pid, int output, int pidfd, int wake,
                  const std::shared_ptr<OsHandle>& keepWake, CommandRun& run) {
  watched w;
  // The hook may run on the cancelling thread after this function left; it holds the descriptor.
  ScopedHook hook(ctx, [keepWake] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(static_cast<int>(keepWake->native()), &one, sizeof one);
  });
  bool outputOpen = true;
  for (;;) {
    pollfd fds[3] = {{outputOpen ? output : -1, POLLIN, 0}, {pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      w.waitErr = sysErr(errno, "wait for " + program);
      break;
    }
    if (fds[0].revents) {
      outputOpen = drain(output, run);
      // A flood is not read to its end: the tool is stopped at once.
      if (run.outputTooLarge) break;
    }
    if (fds[2].revents) break;
    if (fds[1].revents) {
      // Whatever a child of the tool still writes after it ended is not waited for.
      if (outputOpen) drain(output, run);
      return w;
    }
  }
  ::kill(pid, SIGKILL);
  w.killed = true;
  return w;
}

}  // namespace

CommandRun runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const CommandOptions& options) {
  CommandRun run;
  if (Err e = ctx.err()) {
    run.error = e;
    return run;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) {
    run.error = sysErr(errno, "pipe");
    return run;
  }
  OsHandle readEnd(out[0]), writeEnd(out[1]);
  auto pid = startTool(program, args, options, out[1]);
  if (!pid) {
    run.error = pid.error();
    return run;
  }
  run.started = true;
  writeEnd.close();
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  OsHandle pidfd(static_cast<OsHandle::Native>(::syscall(SYS_pidfd_open, *pid, 0)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!pidfd.isOpen() || wake < 0) {
    // Without them the tool could not be watched: it is stopped before it does anything more.
    run.error = sysErr(errno, "wait for " + program);
    if (wake >= 0) ::close(wake);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return run;
  }
  auto keepWake = std::make_shared<OsHandle>(wake);
  watched w = watchTool(ctx, program, *pid, out[0], static_cast<int>(pidfd.native()), wake, keepWake, run);
  int status = 0;
  int reaped = 0;
  while ((reaped = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Without its status the tool's end is unknown: never a success.
  if (reaped < 0 && !w.waitErr) w.waitErr = sysErr(errno, "wait for " + program);
  if (w.waitErr) {
    run.error = w.waitErr;
  } else {
    run.error = exitError(status, w.killed && !run.outputTooLarge, ctx);
  }
  return run;
}

Result<std::string> systemDirectory() { return std::string("/usr/bin"); }

bool elevated() {
  if (::geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> kCapNetAdmin) & 1;
    }
  }
  return false;
}

}  // namespace kv::platform
