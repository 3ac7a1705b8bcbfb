#include "host/desktop/store/lifecycle.h"

#include <algorithm>
#include <array>
#include <map>

#include <boost/asio/post.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/desktop/store/writer_task.h"
#include "host/platform/process.h"

namespace kv::desktop {
namespace {

constexpr std::array<std::string_view, 10> kKnownEvents = {
    "process_start",   "process_stopped",  "connection_start", "connected",        "reconnecting",
    "disconnect_requested", "connection_ended", "task_cancelled", "startup_timeout", "recovery_cleanup_timeout"};

std::int64_t unixMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

bool plausibleAt(std::int64_t ts, std::int64_t nowMs) {
  return ts >= nowMs - kLifecycleRetention.count() && ts <= nowMs + kLifecycleFutureSlack.count();
}

void keepNewest(std::vector<LifecycleEvent>& rows) {
  if (rows.size() > kMaxLifecycleRows) rows.erase(rows.begin(), rows.end() - kMaxLifecycleRows);
}

std::optional<ProcessExitObservation> readExitObservation(const std::filesystem::path& journalPath,
                                                          const DiagnosticRead& read, std::int64_t nowMs) {
  auto bytes = read(journalPath.parent_path() / std::filesystem::path(std::string(kProcessExitFile)));
  if (!bytes || bytes->size() > kMaxDiagnosticFile) return std::nullopt;
  auto doc = parseJson(*bytes, kMaxDiagnosticFile);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ts = getInt64(*doc, "timestamp");
  auto pid = getInt64(*doc, "pid");
  auto code = getInt64(*doc, "exitCode");
  if (!ts || !pid || !code) return std::nullopt;
  std::int64_t exitCode = code->value_or(0);
  if (exitCode < 0 || exitCode > 0xffff'ffffLL) return std::nullopt;
  ProcessExitObservation o{ts->value_or(0), pid->value_or(0), static_cast<std::uint32_t>(exitCode)};
  if (o.PID < 1 || !plausibleAt(o.Timestamp, nowMs)) return std::nullopt;
  return o;
}

}  // namespace

namespace detail {

// One writer per journal path in the process; the journal that owns it is the newest one opened.
struct JournalSink {
  // Owners are held weakly: a journal holds its sink, and the registry keeps every sink.
  struct Work {
    std::weak_ptr<LifecycleJournal> owner;
    std::optional<std::vector<LifecycleEvent>> rows;  // none: only re-read the exit record
    std::uint64_t revision = 0;
  };

  std::mutex mu;
  std::filesystem::path path;
  std::weak_ptr<LifecycleJournal> owner;
  std::optional<Work> pending;
  WriterTask task;
  std::uint64_t submitted = 0;
  DiagnosticWrite write;
  DiagnosticRead read;
  JournalEnv env;

  static void submit(const std::shared_ptr<JournalSink>& sink, const std::shared_ptr<LifecycleJournal>& owner,
                     std::optional<std::vector<LifecycleEvent>> rows, std::uint64_t revision) {
    std::lock_guard lock(sink->mu);
    if (owner != sink->owner.lock()) return;
    if (!sink->pending || sink->pending->owner.lock() != owner) sink->pending = Work{owner, std::nullopt, 0};
    if (rows && revision >= sink->submitted) {
      sink->pending->rows = std::move(rows);
      sink->pending->revision = revision;
      sink->submitted = revision;
    }
    if (sink->task.begin()) boost::asio::post(sink->env.writer, [sink] { run(sink); });
  }

  static void run(const std::shared_ptr<JournalSink>& sink) {
    for (;;) {
      Work work;
      std::shared_ptr<LifecycleJournal> owner;
      {
        std::lock_guard lock(sink->mu);
        if (!sink->pending) {
          sink->task.end();
          return;
        }
        work = std::move(*sink->pending);
        sink->pending.reset();
        owner = work.owner.lock();
        if (!owner || owner != sink->owner.lock()) continue;
      }
      Err writeErr;
      if (work.rows) {
        OrderedJson arr = OrderedJson::array();
        for (const auto& r : *work.rows) arr.push_back(lifecycleEventJson(r));
        writeErr = sink->write(sink->path, dumpJson(arr));
      }
      auto observation = readExitObservation(sink->path, sink->read, unixMillis(*sink->env.clock));
      std::lock_guard lock(owner->mu_);
      if (owner->retired_) continue;
      if (work.rows) owner->writeFailed_ = static_cast<bool>(writeErr);
      owner->exitObservation_ = observation;
      owner->observedAt_ = unixMillis(*sink->env.clock);
    }
  }
};

}  // namespace detail

namespace {

struct SinkRegistry {
  std::mutex mu;
  std::map<std::filesystem::path, std::shared_ptr<detail::JournalSink>> sinks;
};

SinkRegistry& registry() {
  static SinkRegistry r;
  return r;
}

}  // namespace

OrderedJson lifecycleEventJson(const LifecycleEvent& e) {
  OrderedJson j;
  j["timestamp"] = e.Timestamp;
  j["instance"] = e.Instance;
  j["pid"] = e.PID;
  j["event"] = e.Event;
  return j;
}

OrderedJson processExitJson(const ProcessExitObservation& o) {
  OrderedJson j;
  j["timestamp"] = o.Timestamp;
  j["pid"] = o.PID;
  j["exitCode"] = o.ExitCode;
  return j;
}

bool knownLifecycleEvent(std::string_view event) {
  return std::find(kKnownEvents.begin(), kKnownEvents.end(), event) != kKnownEvents.end();
}

std::vector<LifecycleEvent> loadLifecycleRows(std::string_view bytes, std::int64_t nowMs) {
  std::vector<LifecycleEvent> rows;
  if (bytes.size() > kMaxDiagnosticFile) return rows;
  auto doc = parseJson(bytes, kMaxDiagnosticFile);
  if (!doc || !doc->is_array()) return rows;
  // A row of the wrong shape makes the whole file unreadable; implausible rows are only skipped,
  // and a null row, which holds nothing to keep, with them.
  std::vector<LifecycleEvent> decoded;
  for (const Json& item : *doc) {
    if (item.is_null()) continue;
    if (!item.is_object()) return rows;
    auto ts = getInt64(item, "timestamp");
    auto instance = getString(item, "instance");
    auto pid = getInt64(item, "pid");
    auto event = getString(item, "event");
    if (!ts || !instance || !pid || !event) return rows;
    decoded.push_back({ts->value_or(0), instance->value_or(""), pid->value_or(0), event->value_or("")});
  }
  for (auto& r : decoded) {
    auto id = hexDecode(r.Instance);
    if (!id || id->size() != 16 || r.PID <= 0 || !knownLifecycleEvent(r.Event) || !plausibleAt(r.Timestamp, nowMs)) {
      continue;
    }
    rows.push_back(std::move(r));
  }
  keepNewest(rows);
  return rows;
}

Result<std::shared_ptr<LifecycleJournal>> newLifecycleJournal(const std::filesystem::path& path, DiagnosticWrite write,
                                                              DiagnosticRead read, JournalEnv env) {
  std::array<std::uint8_t, 16> id;
  if (Err e = crypto::randomBytes(id)) return e;
  auto journal = std::make_shared<LifecycleJournal>();
  journal->path_ = path;
  journal->instance_ = hexEncode(id);
  journal->clock_ = env.clock;

  auto& reg = registry();
  std::lock_guard regLock(reg.mu);
  auto& sink = reg.sinks[path];
  if (sink) {
    std::shared_ptr<LifecycleJournal> old;
    {
      std::lock_guard lock(sink->mu);
      old = sink->owner.lock();
    }
    if (old) {
      std::lock_guard lock(old->mu_);
      old->retired_ = true;
      journal->rows_ = old->rows_;
    }
  } else {
    sink = std::make_shared<detail::JournalSink>();
    sink->path = path;
    sink->write = std::move(write);
    sink->read = std::move(read);
    sink->env = env;
    if (auto bytes = sink->read(path)) journal->rows_ = loadLifecycleRows(*bytes, unixMillis(*env.clock));
  }
  journal->previousIncomplete_ = !journal->rows_.empty() && journal->rows_.back().Event != "process_stopped";
  journal->sink_ = sink;
  {
    std::lock_guard lock(sink->mu);
    sink->owner = journal;
    sink->pending.reset();
    sink->submitted = 0;
  }
  journal->Append("process_start");
  return journal;
}

void LifecycleJournal::Append(std::string_view event) {
  if (!knownLifecycleEvent(event)) return;
  std::vector<LifecycleEvent> copy;
  std::uint64_t revision;
  {
    std::lock_guard lock(mu_);
    if (retired_) return;
    const std::int64_t now = unixMillis(*clock_);
    std::erase_if(rows_, [&](const LifecycleEvent& r) { return r.Timestamp < now - kLifecycleRetention.count(); });
    rows_.push_back({now, instance_, static_cast<std::int64_t>(platform::currentProcessId()), std::string(event)});
    keepNewest(rows_);
    revision = ++revision_;
    copy = rows_;
  }
  detail::JournalSink::submit(sink_, shared_from_this(), std::move(copy), revision);
}

boost::asio::awaitable<Err> LifecycleJournal::Flush(const Context& ctx) {
  std::shared_ptr<Event> idle;
  {
    std::lock_guard lock(sink_->mu);
    idle = sink_->task.waiter();
  }
  co_return co_await waitIdle(std::move(idle), ctx);
}

OrderedJson LifecycleJournal::Diagnostics() {
  std::map<std::string, OrderedJson> table;  // byte order of keys
  bool refresh = false;
  {
    std::lock_guard lock(mu_);
    table["lifecycleHistoryStatus"] = writeFailed_ ? "write_failed" : "available";
    OrderedJson rows = OrderedJson::array();
    for (const auto& r : rows_) rows.push_back(lifecycleEventJson(r));
    table["recentLifecycleEvents"] = std::move(rows);
    table["processInstance"] = instance_;
    table["previousProcessIncomplete"] = previousIncomplete_;
    table["systemExitQuery"] = exitObservation_ ? "available" : "no_observation";
    table["systemExitObservedAt"] = observedAt_;
    if (exitObservation_) table["lastSystemProcessExit"] = processExitJson(*exitObservation_);
    const MonoTime now = clock_->now();
    if (!retired_ && (!refreshAt_ || now - *refreshAt_ >= kExitRefreshInterval)) {
      refreshAt_ = now;
      refresh = true;
    }
  }
  if (refresh) detail::JournalSink::submit(sink_, shared_from_this(), std::nullopt, 0);
  OrderedJson out = OrderedJson::object();
  for (auto& [k, v] : table) out[k] = std::move(v);
  return out;
}

OrderedJson LifecycleJournal::Diagnostics(LifecycleJournal* journal) {
  if (journal) return journal->Diagnostics();
  OrderedJson out = OrderedJson::object();
  out["lifecycleHistoryStatus"] = "unavailable";
  return out;
}

}  // namespace kv::desktop
