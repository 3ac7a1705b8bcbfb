#include "host/desktop/control/lease_diagnostics.h"

#include <algorithm>
#include <array>

namespace kv::desktop {
namespace {

constexpr std::array<std::string_view, 5> kOperations = {"status", "migrate", "reserve", "renew", "end"};
constexpr std::array<std::string_view, 3> kKinds = {"http_error", "invalid_response", "not_enabled"};
constexpr std::array<std::string_view, 6> kRoutes = {"direct", "proxy_1", "proxy_2", "proxy_3", "unknown", "checking"};
constexpr std::array<std::string_view, 25> kBackendCodes = {
    "forbidden",
    "retry_later",
    "unauthorized",
    "device_revoked",
    "pool_exhausted",
    "allocation_retry",
    "node_unavailable",
    "service_unavailable",
    "connection_superseded",
    "legacy_reclaim_pending",
    "connection_pool_conflict",
    "connection_slot_mismatch",
    "migration_state_conflict",
    "connection_state_conflict",
    "connection_attempt_pending",
    "connection_cleanup_pending",
    "invalid_connection_attempt",
    "connection_attempt_mismatch",
    "connection_attempt_required",
    "connection_request_conflict",
    "connection_activation_denied",
    "connection_attempt_not_found",
    "connection_protocol_required",
    "connection_protocol_unavailable",
    "migration_confirmation_required",
};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool keptRow(const LeaseResponseFailure& r, std::int64_t nowMs) {
  return !leaseOperation("/v1/connection/" + r.Operation).empty() && r.Status >= 100 && r.Status <= 599 &&
         r.ElapsedMS >= 0 && r.ElapsedMS <= kMaxLeaseFailureElapsedMs &&
         r.Timestamp >= nowMs - kLeaseFailureRetentionMs && r.Timestamp <= nowMs + kLeaseFailureFutureSlackMs &&
         oneOf(kKinds, r.Kind);
}

// One row of a file, strictly typed: a member of the wrong type refuses the whole file.
std::optional<LeaseResponseFailure> decodeRow(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  LeaseResponseFailure r;
  bool ok = true;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    out = it->get<std::string>();
  };
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = v.find(key);
    if (it != v.end() && !it->is_null() && !readInt64(*it, out)) ok = false;
  };
  std::int64_t status = 0;
  integer("timestamp", r.Timestamp);
  text("operation", r.Operation);
  integer("status", status);
  text("backendCode", r.Code);
  text("failure", r.Kind);
  integer("elapsedMs", r.ElapsedMS);
  text("observedRoute", r.Route);
  if (auto it = v.find("enabled"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.Enabled = it->get<bool>();
  }
  if (!ok || status < INT32_MIN || status > INT32_MAX) return std::nullopt;
  r.Status = static_cast<int>(status);
  return r;
}

}  // namespace

OrderedJson toJson(const LeaseResponseFailure& row) {
  OrderedJson j;
  j["timestamp"] = row.Timestamp;
  j["operation"] = row.Operation;
  j["status"] = row.Status;
  j["backendCode"] = row.Code;
  j["failure"] = row.Kind;
  if (row.Enabled) j["enabled"] = *row.Enabled;
  j["elapsedMs"] = row.ElapsedMS;
  j["observedRoute"] = row.Route;
  return j;
}

std::string leaseOperation(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/connection/";
  const std::string_view p = path.substr(0, path.find('?'));
  if (p.substr(0, kPrefix.size()) != kPrefix) return {};
  const std::string_view name = p.substr(kPrefix.size());
  return oneOf(kOperations, name) ? std::string(name) : std::string();
}

std::string normalizeBackendCode(std::string_view word) {
  if (word.empty()) return "absent";
  if (word.size() <= kMaxBackendCode && oneOf(kBackendCodes, word)) return std::string(word);
  return "unrecognized";
}

LeaseReplyReason readLeaseReplyReason(std::string_view body) {
  LeaseReplyReason out;
  auto j = parseJson(body, body.size());
  if (!j || !j->is_object()) return out;
  if (auto it = j->find("error"); it != j->end() && it->is_string()) out.error = it->get<std::string>();
  if (auto it = j->find("enabled"); it != j->end() && it->is_boolean()) out.enabled = it->get<bool>();
  return out;
}

std::optional<std::vector<LeaseResponseFailure>> restoreLeaseFailureRows(std::string_view data, std::int64_t nowMs) {
  if (data.size() > kMaxLeaseFailureFile) return std::nullopt;
  auto doc = parseJson(data, kMaxLeaseFailureFile);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<LeaseResponseFailure> kept;
  auto list = doc->find("leaseResponseFailures");
  if (list == doc->end() || list->is_null()) return kept;
  if (!list->is_array()) return std::nullopt;
  for (const auto& item : *list) {
    auto row = decodeRow(item);
    if (!row) return std::nullopt;
    if (!keptRow(*row, nowMs)) continue;
    if (row->Code != "absent" && row->Code != "unrecognized" && !oneOf(kBackendCodes, row->Code)) {
      row->Code = "unrecognized";
    }
    if (!oneOf(kRoutes, row->Route)) row->Route = "unknown";
    kept.push_back(std::move(*row));
  }
  return kept;
}

void LeaseResponseLog::record(LeaseResponseFailure row, std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  std::erase_if(rows_, [&](const LeaseResponseFailure& r) { return r.Timestamp < nowMs - kLeaseFailureRetentionMs; });
  rows_.push_back(std::move(row));
  while (rows_.size() > kMaxLeaseFailureRows) rows_.pop_front();
}

std::vector<LeaseResponseFailure> LeaseResponseLog::rows(std::int64_t nowMs) const {
  std::lock_guard lock(mu_);
  std::vector<LeaseResponseFailure> out;
  for (const auto& r : rows_) {
    if (r.Timestamp >= nowMs - kLeaseFailureRetentionMs) out.push_back(r);
  }
  return out;
}

void LeaseResponseLog::restore(std::string_view data, std::int64_t nowMs) {
  auto rows = restoreLeaseFailureRows(data, nowMs);
  if (!rows) return;
  std::lock_guard lock(mu_);
  for (auto& r : *rows) rows_.push_back(std::move(r));
  while (rows_.size() > kMaxLeaseFailureRows) rows_.pop_front();
}

}  // namespace kv::desktop
