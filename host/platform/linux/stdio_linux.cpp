#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

#include "host/platform/stdio.h"

namespace kv::platform {
namespace {

// A descriptor plus a wake pipe: poll() on both, so that another thread can interrupt a wait
// without touching the descriptor's own flags.
class Waitable {
 public:
  explicit Waitable(int fd) : fd_(fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
    }
  }
  ~Waitable() {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
  }

  // 1: fd ready, 0: woken, -1: poll failed (errno)
  int waitFor(short events) {
    for (;;) {
      if (woken_.load()) return 0;
      pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
      int n = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (woken_.load() || (fds[1].revents & POLLIN)) return 0;
      if (fds[0].revents) return 1;
    }
  }

  void wake() {
    woken_.store(true);
    if (wakeWrite_ >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wakeWrite_, &b, 1);
    }
  }
  bool woken() const { return woken_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> woken_{false};
};

class LinuxInput final : public InputPipe {
 public:
  LinuxInput() : w_(STDIN_FILENO) {}

  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      int r = w_.waitFor(POLLIN);
      if (r == 0) return Err::make(errClosedPipe);
      if (r < 0) return Err::fromCode(std::error_code(errno, std::generic_category()), "read standard input");
      ssize_t n = ::read(w_.fd(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Err::make(errEOF);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err::fromCode(std::error_code(errno, std::generic_category()), "read standard input");
    }
  }

  void close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    w_.wake();
  }

 private:
  Waitable w_;
  std::mutex mu_;
  bool closed_ = false;
};

class LinuxOutput final : public OutputPipe {
 public:
  LinuxOutput() : w_(STDOUT_FILENO) {}
  ~LinuxOutput() override { close(); }

  Err write(std::span<const char> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      int r = w_.waitFor(POLLOUT);
      if (r == 0) return Err::make(errClosedPipe);
      if (r < 0) return Err::fromCode(std::error_code(errno, std::generic_category()), "write standard output");
      // After POLLOUT a pipe has room for at least PIPE_BUF bytes, so a write of at most that
      // much does not block even though the descriptor is in blocking mode.
      std::size_t chunk = std::min<std::size_t>(data.size() - done, PIPE_BUF);
      ssize_t n = ::write(w_.fd(), data.data() + done, chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Err::fromCode(std::error_code(errno, std::generic_category()), "write standard output");
      }
      if (n == 0) return Err::make(errShortWrite);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  void interrupt() override { w_.wake(); }

  void close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    w_.wake();
    // The reader sees the end of output; descriptor 1 stays taken (by /dev/null) so that a file
    // opened later can never receive a stray write meant for standard output.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    } else {
      ::close(STDOUT_FILENO);
    }
  }

 private:
  Waitable w_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<InputPipe> openStandardInput() { return std::make_unique<LinuxInput>(); }
std::unique_ptr<OutputPipe> openStandardOutput() {
  // A reader that goes away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<LinuxOutput>();
}

void writeStandardErrorLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kv::platform
