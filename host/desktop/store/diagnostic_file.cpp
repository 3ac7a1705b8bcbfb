#include "host/desktop/store/diagnostic_file.h"

#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>

#include "host/base/encoding.h"
#include "host/desktop/store/wipe.h"
#include "host/desktop/store/writer_task.h"
#include "host/platform/files.h"

namespace kv::desktop {

Err atomicDiagnosticWrite(const std::filesystem::path& path, std::string_view json) {
  return platform::replaceFile(path, asBytes(json), ".diagnostic-");
}

Result<std::string> readDiagnosticFile(const std::filesystem::path& path) {
  auto bytes = platform::readFileLimited(path, kDiagnosticReadLimit);
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

Result<std::string> readDiagnosticSnapshot(const std::filesystem::path& path) {
  auto bytes = platform::readFileLimited(path, kMaxDiagnosticSnapshot + 1);
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

struct DiagnosticFile::State {
  std::filesystem::path path;
  DiagnosticWrite write;
  boost::asio::any_io_executor writer;

  std::mutex mu;
  std::optional<std::string> pending;
  WriterTask task;
};

DiagnosticFile::DiagnosticFile(std::filesystem::path path, DiagnosticWrite write, boost::asio::any_io_executor writer)
    : s_(std::make_shared<State>()) {
  s_->path = std::move(path);
  s_->write = std::move(write);
  s_->writer = std::move(writer);
}

DiagnosticFile::~DiagnosticFile() = default;

const std::filesystem::path& DiagnosticFile::path() const { return s_->path; }

bool DiagnosticFile::Store(const OrderedJson& value) { return storeText(dumpJson(value)); }
bool DiagnosticFile::Store(const Json& value) { return storeText(dumpJson(value)); }

bool DiagnosticFile::storeText(std::string text) {
  if (text.size() > kMaxDiagnosticSnapshot) return false;
  std::lock_guard lock(s_->mu);
  if (s_->pending) wipeString(*s_->pending);
  s_->pending = std::move(text);
  if (s_->task.begin()) boost::asio::post(s_->writer, [s = s_] { writerLoop(s); });
  return true;
}

boost::asio::awaitable<Err> DiagnosticFile::Flush(const Context& ctx) {
  std::shared_ptr<Event> idle;
  {
    std::lock_guard lock(s_->mu);
    idle = s_->task.waiter();
  }
  co_return co_await waitIdle(std::move(idle), ctx);
}

void DiagnosticFile::writerLoop(const std::shared_ptr<State>& s) {
  for (;;) {
    std::string text;
    {
      std::lock_guard lock(s->mu);
      if (!s->pending) {
        s->task.end();
        return;
      }
      text = std::move(*s->pending);
      s->pending.reset();
    }
    // A failed write is dropped: the old file stays whole and the next snapshot tries again.
    (void)s->write(s->path, text);
    wipeString(text);
  }
}

}  // namespace kv::desktop
