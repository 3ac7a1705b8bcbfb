#pragma once
// What the testbed was sent: one entry per request (and per connection the HTTP parser refused),
// with times, source addresses, headers and bodies, so tests assert what the host sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/json.h"
#include "testbed/http.h"

namespace kv::testbed {

struct LogEntry {
  std::uint64_t seq = 0;
  std::string target;
  std::string local;
  std::string remote;
  std::string method;
  std::string path;
  std::string query;
  Headers headers;  // credentials replaced by their digest
  std::size_t bodySize = 0;
  std::string body;  // the first bytes of the body
  int status = 0;
  std::string outcome = "pending";  // "answered", "closed", "hung", "bad_request"
  std::uint64_t faultId = 0;
  WallTime received{};
  Duration elapsed{};  // until the answer was written, or the connection dropped
};

class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;
  static constexpr std::size_t kMaxBodyBytes = 4096;  // kept per entry

  explicit RequestLog(Clock& clock) : clock_(clock) {}

  std::uint64_t begin(const HttpRequest& req);
  void finish(std::uint64_t seq, int status, std::string_view outcome, std::uint64_t faultId);
  // A connection whose bytes never made a request.
  void rejected(std::string_view target, std::string_view local, std::string_view remote, std::string_view reason);

  std::vector<LogEntry> entries() const;
  void clear();

  // Blocks until `done` holds for the entries or the real-time deadline passes; for tests in the
  // same process. True when it held.
  bool waitUntil(const std::function<bool(const std::vector<LogEntry>&)>& done,
                 std::chrono::steady_clock::duration deadline) const;

 private:
  std::uint64_t append(LogEntry e);

  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<LogEntry> entries_;
  std::deque<MonoTime> started_;
  std::uint64_t nextSeq_ = 1;
};

OrderedJson logEntryJson(const LogEntry& e);
// {"entries": [...], "counts": [{"target", "path", "count"}], "total": n}, filtered by target and
// path ("" for any) and to entries after `since`.
OrderedJson logJson(const std::vector<LogEntry>& entries, std::string_view target, std::string_view path,
                    std::uint64_t since);

}  // namespace kv::testbed
