#pragma once
// The lifecycle journal: what the host process and its connections did, kept across restarts in
// connection-lifecycle.json, with the watchdog's record of the last process exit. Appending never
// touches the disk; a background writer replaces the file with the newest rows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/desktop/store/diagnostic_file.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxLifecycleRows = 40;
inline constexpr std::chrono::milliseconds kLifecycleRetention = std::chrono::hours(24 * 7);
inline constexpr std::chrono::milliseconds kLifecycleFutureSlack = std::chrono::seconds(60);
inline constexpr std::chrono::seconds kExitRefreshInterval{5};
inline constexpr std::string_view kProcessExitFile = "last-process-exit.json";

struct LifecycleEvent {
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::string Instance;        // 32 lower-case hexadecimal digits
  std::int64_t PID = 0;
  std::string Event;

  friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};

struct ProcessExitObservation {
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::int64_t PID = 0;
  std::uint32_t ExitCode = 0;

  friend bool operator==(const ProcessExitObservation&, const ProcessExitObservation&) = default;
};

OrderedJson lifecycleEventJson(const LifecycleEvent& e);
OrderedJson processExitJson(const ProcessExitObservation& o);

// Whether the journal accepts the event word.
bool knownLifecycleEvent(std::string_view event);

// The rows of a journal file that are plausible at `nowMs`, oldest first, at most 40.
std::vector<LifecycleEvent> loadLifecycleRows(std::string_view bytes, std::int64_t nowMs);

// What the journal's writer runs on and reads time from.
struct JournalEnv {
  boost::asio::any_io_executor writer;  // may block (kv::blockingExecutor() in the host)
  Clock* clock = nullptr;
};

class LifecycleJournal;
namespace detail {
struct JournalSink;
}

// Opens the journal of `path`: loads the last 7 days of rows (or takes them over from a journal
// of the same path opened earlier in this process, which is retired), draws a new instance id and
// appends "process_start". Fails only when the random source fails.
Result<std::shared_ptr<LifecycleJournal>> newLifecycleJournal(const std::filesystem::path& path, DiagnosticWrite write,
                                                              DiagnosticRead read, JournalEnv env);

class LifecycleJournal : public std::enable_shared_from_this<LifecycleJournal> {
 public:
  // Adds a row for a known event word (others are ignored) and hands the rows to the writer.
  void Append(std::string_view event);
  // Waits until the writer is idle; the context's error when it ends first.
  boost::asio::awaitable<Err> Flush(const Context& ctx);
  // The journal's diagnostics keys, in byte order. Asks the writer to re-read last-process-exit.json
  // at most every 5 s.
  OrderedJson Diagnostics();

  const std::string& instance() const { return instance_; }

  // For a journal that may be absent.
  static OrderedJson Diagnostics(LifecycleJournal* journal);

 private:
  friend Result<std::shared_ptr<LifecycleJournal>> newLifecycleJournal(const std::filesystem::path&, DiagnosticWrite,
                                                                       DiagnosticRead, JournalEnv);
  friend struct detail::JournalSink;

  std::mutex mu_;
  std::filesystem::path path_;
  std::string instance_;
  std::vector<LifecycleEvent> rows_;
  bool previousIncomplete_ = false;
  bool writeFailed_ = false;
  bool retired_ = false;
  std::uint64_t revision_ = 0;
  std::shared_ptr<detail::JournalSink> sink_;
  std::optional<ProcessExitObservation> exitObservation_;
  std::int64_t observedAt_ = 0;
  std::optional<MonoTime> refreshAt_;
  Clock* clock_ = nullptr;
};

}  // namespace kv::desktop
