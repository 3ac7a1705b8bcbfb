#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/stdio.h"
#include "host/platform/windows/win_error.h"

namespace kv::platform {
namespace {

// Anonymous pipes have no overlapped mode and no readiness wait, so each direction gets a
// helper thread that makes the blocking call; the caller waits on a condition variable that
// close() and interrupt() can always wake, and CancelIoEx wakes the helper's pending call.
// The state is shared with the helper, which may outlive the pipe object when its call could not
// be cancelled (it then ends with the process).

struct InputState {
  std::mutex mu;
  std::condition_variable cv;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool want = false;  // a read() waits and the buffer is empty
  bool closed = false;
  bool eof = false;
  bool done = false;  // the helper has ended
  Err error;
  std::vector<char> data;
  std::size_t offset = 0;
};

void readerLoop(std::shared_ptr<InputState> s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->want || s->closed; });
      if (s->closed) break;
    }
    DWORD n = 0;
    BOOL ok = ReadFile(s->h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
    DWORD code = ok ? 0 : GetLastError();
    std::lock_guard lock(s->mu);
    s->want = false;
    if (s->closed) break;
    if (ok && n > 0) {
      s->data.assign(buf.begin(), buf.begin() + n);
      s->offset = 0;
    } else if (ok || code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      s->eof = true;
    } else {
      s->error = win::lastError("read standard input", code);
    }
    s->cv.notify_all();
    if (s->eof || s->error) break;
  }
  std::lock_guard lock(s->mu);
  s->done = true;
  s->cv.notify_all();
}

class WindowsInput final : public InputPipe {
 public:
  WindowsInput() : s_(std::make_shared<InputState>()) { s_->h = GetStdHandle(STD_INPUT_HANDLE); }
  ~WindowsInput() override {
    close();
    std::unique_lock lock(s_->mu);
    bool finished = s_->done;
    lock.unlock();
    if (thread_.joinable()) finished ? thread_.join() : thread_.detach();
  }

  Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(s_->mu);
    if (!thread_.joinable() && !s_->closed) thread_ = std::thread(readerLoop, s_);
    for (;;) {
      if (s_->closed) return Err::make(errClosedPipe);
      if (s_->offset < s_->data.size()) {
        std::size_t n = std::min(buf.size(), s_->data.size() - s_->offset);
        std::copy_n(s_->data.data() + s_->offset, n, buf.data());
        s_->offset += n;
        return n;
      }
      if (s_->eof) return Err::make(errEOF);
      if (s_->error) return s_->error;
      if (s_->h == INVALID_HANDLE_VALUE || s_->h == nullptr) return Err::make(errEOF);
      s_->want = true;
      s_->cv.notify_all();
      s_->cv.wait(lock);
    }
  }

  void close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      s_->cv.notify_all();
    }
    if (s_->h != INVALID_HANDLE_VALUE && s_->h != nullptr) CancelIoEx(s_->h, nullptr);
  }

 private:
  std::shared_ptr<InputState> s_;
  std::thread thread_;
};

struct OutputState {
  std::mutex mu;
  std::condition_variable cv;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool stop = false;         // interrupt() or close()
  bool closeHandle = false;  // close() came while a write was in progress
  bool busy = false;         // the helper holds a job
  bool finished = false;     // the job's result is ready
  bool done = false;
  std::vector<char> job;
  Err result;
};

void writerLoop(std::shared_ptr<OutputState> s) {
  for (;;) {
    std::vector<char> job;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stop || (s->busy && !s->finished); });
      if (s->stop) break;
      job.swap(s->job);
    }
    Err err;
    std::size_t done = 0;
    while (done < job.size()) {
      DWORD n = 0;
      if (!WriteFile(s->h, job.data() + done, static_cast<DWORD>(job.size() - done), &n, nullptr)) {
        err = win::lastError("write standard output");
        break;
      }
      if (n == 0) {
        err = Err::make(errShortWrite);
        break;
      }
      done += n;
    }
    std::lock_guard lock(s->mu);
    s->result = err;
    s->finished = true;
    s->cv.notify_all();
    if (s->stop) break;
  }
  std::lock_guard lock(s->mu);
  if (s->closeHandle) CloseHandle(s->h);
  s->done = true;
  s->cv.notify_all();
}

class WindowsOutput final : public OutputPipe {
 public:
  WindowsOutput() : s_(std::make_shared<OutputState>()) { s_->h = GetStdHandle(STD_OUTPUT_HANDLE); }
  ~WindowsOutput() override {
    close();
    std::unique_lock lock(s_->mu);
    bool finished = s_->done;
    lock.unlock();
    if (thread_.joinable()) finished ? thread_.join() : thread_.detach();
  }

  Err write(std::span<const char> data) override {
    std::unique_lock lock(s_->mu);
    if (s_->stop) return Err::make(errClosedPipe);
    if (data.empty()) return {};
    if (!thread_.joinable()) thread_ = std::thread(writerLoop, s_);
    // The helper gets its own copy: an interrupted write returns while the helper may still hold it.
    s_->job.assign(data.begin(), data.end());
    s_->busy = true;
    s_->finished = false;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->finished || s_->stop; });
    if (!s_->finished) return Err::make(errClosedPipe);
    s_->busy = false;
    return s_->result;
  }

  void interrupt() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->stop) return;
      s_->stop = true;
      s_->cv.notify_all();
    }
    if (s_->h != INVALID_HANDLE_VALUE && s_->h != nullptr) CancelIoEx(s_->h, nullptr);
  }

  void close() override {
    interrupt();
    std::lock_guard lock(s_->mu);
    if (closed_) return;
    closed_ = true;
    if (s_->h == INVALID_HANDLE_VALUE || s_->h == nullptr) return;
    // Closing the handle under a pending WriteFile is unsafe; the helper closes it on its way out.
    if (s_->busy && !s_->finished && !s_->done) {
      s_->closeHandle = true;
    } else if (!thread_.joinable() || s_->done) {
      CloseHandle(s_->h);
    } else {
      s_->closeHandle = true;
    }
  }

 private:
  std::shared_ptr<OutputState> s_;
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<InputPipe> openStandardInput() { return std::make_unique<WindowsInput>(); }
std::unique_ptr<OutputPipe> openStandardOutput() { return std::make_unique<WindowsOutput>(); }

void writeStandardErrorLine(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  std::string line(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    DWORD n = 0;
    if (!WriteFile(h, line.data() + done, static_cast<DWORD>(line.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
}

}  // namespace kv::platform
