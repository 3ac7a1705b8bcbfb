#include "testbed/request_log.h"

#include <map>

#include "host/base/crypto.h"
#include "host/base/encoding.h"

namespace kv::testbed {
namespace {

// Secrets the host sends are kept as a digest: tests can still compare them with what they expect.
bool isCredential(std::string_view name) {
  return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

std::string redact(std::string_view value) {
  auto d = crypto::sha256(asBytes(value));
  std::string_view scheme = value.substr(0, value.find(' '));
  std::string out = scheme.size() < value.size() ? std::string(scheme) + " " : std::string();
  return out + "sha256:" + hexEncode(d);
}

std::int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::uint64_t RequestLog::begin(const HttpRequest& req) {
  LogEntry e;
  e.target = req.target;
  e.local = req.local;
  e.remote = req.remote;
  e.method = req.method;
  e.path = req.path;
  e.query = req.query;
  for (const auto& [k, v] : req.headers) e.headers.emplace_back(k, isCredential(k) ? redact(v) : v);
  e.bodySize = req.body.size();
  e.body = req.body.substr(0, kMaxBodyBytes);
  return append(std::move(e));
}

std::uint64_t RequestLog::append(LogEntry e) {
  e.received = clock_.wallNow();
  MonoTime started = clock_.now();
  std::lock_guard lock(mu_);
  e.seq = nextSeq_++;
  entries_.push_back(std::move(e));
  started_.push_back(started);
  if (entries_.size() > kMaxEntries) {
    entries_.pop_front();
    started_.pop_front();
  }
  changed_.notify_all();
  return entries_.back().seq;
}

void RequestLog::finish(std::uint64_t seq, int status, std::string_view outcome, std::uint64_t faultId) {
  MonoTime now = clock_.now();
  std::lock_guard lock(mu_);
  if (entries_.empty() || seq < entries_.front().seq) return;
  std::size_t i = seq - entries_.front().seq;
  if (i >= entries_.size()) return;
  entries_[i].status = status;
  entries_[i].outcome = std::string(outcome);
  entries_[i].faultId = faultId;
  entries_[i].elapsed = now - started_[i];
  changed_.notify_all();
}

void RequestLog::rejected(std::string_view target, std::string_view local, std::string_view remote,
                          std::string_view reason) {
  LogEntry e;
  e.target = std::string(target);
  e.local = std::string(local);
  e.remote = std::string(remote);
  e.outcome = "bad_request";
  e.body = std::string(reason);
  append(std::move(e));
}

std::vector<LogEntry> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  // Sequence numbers keep counting, so a request that finishes after the clear finds no entry.
  entries_.clear();
  started_.clear();
  changed_.notify_all();
}

bool RequestLog::waitUntil(const std::function<bool(const std::vector<LogEntry>&)>& done,
                           std::chrono::steady_clock::duration deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] { return done({entries_.begin(), entries_.end()}); });
}

OrderedJson logEntryJson(const LogEntry& e) {
  OrderedJson j;
  j["seq"] = e.seq;
  j["target"] = e.target;
  j["local"] = e.local;
  j["remote"] = e.remote;
  j["method"] = e.method;
  j["path"] = e.path;
  j["query"] = e.query;
  OrderedJson headers = OrderedJson::object();
  for (const auto& [k, v] : e.headers) {
    if (!headers.contains(k)) headers[k] = v;
  }
  j["headers"] = std::move(headers);
  j["bodySize"] = e.bodySize;
  // Bodies may be binary (DNS messages): always as Base64, so the JSON stays exact.
  j["body"] = base64Encode(asBytes(e.body));
  j["status"] = e.status;
  j["outcome"] = e.outcome;
  j["faultId"] = e.faultId;
  j["receivedMs"] = unixMs(e.received);
  j["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.elapsed).count();
  return j;
}

OrderedJson logJson(const std::vector<LogEntry>& entries, std::string_view target, std::string_view path,
                    std::uint64_t since) {
  OrderedJson list = OrderedJson::array();
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.seq <= since || (!target.empty() && e.target != target) || (!path.empty() && e.path != path)) continue;
    list.push_back(logEntryJson(e));
    ++counts[{e.target, e.path}];
    ++total;
  }
  OrderedJson countList = OrderedJson::array();
  for (const auto& [key, n] : counts) {
    OrderedJson c;
    c["target"] = key.first;
    c["path"] = key.second;
    c["count"] = n;
    countList.push_back(std::move(c));
  }
  OrderedJson out;
  out["entries"] = std::move(list);
  out["counts"] = std::move(countList);
  out["total"] = total;
  return out;
}

}  // namespace kv::testbed
