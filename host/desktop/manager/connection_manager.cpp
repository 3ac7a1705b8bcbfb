#include "host/desktop/manager/connection_manager.h"

#include "host/base/failure.h"
#include "host/trustedtime/clock.h"

namespace kv::desktop {

ConnectionManager::ConnectionManager(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock()) {}

bool ConnectionManager::Active() const { return false; }

std::string ConnectionManager::Status() const { return "disconnected"; }

boost::asio::awaitable<Err> ConnectionManager::Connect(Context ctx) {
  if (ctx.done()) co_return ctx.err();
  co_return makeFailure(code::kConnectionFailed);
}

boost::asio::awaitable<Err> ConnectionManager::Disconnect(Context) { co_return Err(); }

boost::asio::awaitable<void> ConnectionManager::Close() {
  WithCancel limited = withTimeout(Context(), clock_, kManagerCloseLimit);
  (void)co_await Disconnect(limited.ctx);
  limited.cancel();
}

Json ConnectionManager::Diagnostics() const {
  std::shared_ptr<LifecycleJournal> journal;
  Json out = Json::object();
  {
    std::lock_guard lock(mu_);
    journal = journal_;
    out["recentFailures"] = Json(history_.toJson());
  }
  const Json lifecycle = Json(LifecycleJournal::Diagnostics(journal.get()));
  for (const auto& [key, value] : lifecycle.items()) out[key] = value;
  out["connectionGeneration"] = 0;
  out["status"] = Status();
  out["errorCode"] = "";
  out["stage"] = "";
  Json leases = Json::array();
  if (options_.client) {
    for (const auto& row : options_.client->LeaseResponseFailures()) leases.push_back(Json(toJson(row)));
  }
  out["leaseResponseFailures"] = std::move(leases);
  Json trusted = Json::object();
  if (options_.trusted) {
    for (const auto& [key, value] : options_.trusted->Diagnostics()) trusted[key] = value;
  }
  out["trustedTime"] = std::move(trusted);
  return out;
}

Json ConnectionManager::Traffic() const { return nullptr; }

boost::asio::awaitable<Err> ConnectionManager::LockState(const Context& ctx) { co_return co_await state_.lock(ctx); }

void ConnectionManager::UnlockState() { state_.unlock(); }

bool ConnectionManager::SessionExistsLocked() const { return false; }

void ConnectionManager::RestoreFailureHistory(std::string_view data) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  history_.Restore(data, now);
}

void ConnectionManager::SetLifecycleJournal(std::shared_ptr<LifecycleJournal> journal) {
  std::lock_guard lock(mu_);
  journal_ = std::move(journal);
}

}  // namespace kv::desktop
