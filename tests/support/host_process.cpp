#include "support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

HostProcess::HostProcess(const std::string& binary, std::vector<std::string> args,
                         std::map<std::string, std::string> env) {
  ::signal(SIGPIPE, SIG_IGN);
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envText;
  for (auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = binary;
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  in_ = pin[1];
  out_ = pout[0];
  err_ = perr[0];
}

HostProcess::~HostProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HostProcess::writeInput(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void HostProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HostProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> HostProcess::readLine(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(end));
    if (r == 0) return std::nullopt;
    if (r < 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    outBuf_.append(buf, static_cast<std::size_t>(n));
  }
}

void HostProcess::drainError(int timeoutMs) {
  while (err_ >= 0) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_);
      err_ = -1;
      return;
    }
    errBuf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> HostProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = Clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      drainError(0);
      return status_;
    }
    if (remainingMs(end) == 0) return std::nullopt;
    // Keep the child's output pipes moving so that it never blocks on a full pipe while exiting.
    drainError(10);
    if (out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) {
          outBuf_.append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(out_);
          out_ = -1;
        }
      }
    }
  }
}

std::string HostProcess::standardError() {
  drainError(0);
  return errBuf_;
}

}  // namespace kv::test
