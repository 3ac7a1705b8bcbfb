#pragma once
// The connection manager: drives one connection at a time from the UI's "connect" to its end, and
// answers for it in the diagnostics. The control client reaches it as its Runtime. It runs no
// connection session yet: it stays "disconnected", refuses "connect" with "connection_failed" and
// shows no session, while its failure history, lifecycle journal and diagnostics already work.

#include <memory>
#include <mutex>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/sync.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/connection_runtime.h"
#include "host/desktop/manager/failure_history.h"
#include "host/desktop/store/lifecycle.h"

namespace kv::trustedtime {
class Clock;
}

namespace kv::desktop {

inline constexpr Duration kManagerCloseLimit = std::chrono::seconds(40);

class ConnectionManager final : public ConnectionRuntime {
 public:
  struct Options {
    std::shared_ptr<Client> client;
    // Its diagnostics become "trustedTime"; null: an empty map.
    std::shared_ptr<trustedtime::Clock> trusted;
    Clock* clock = nullptr;  // null: systemClock()
  };
  explicit ConnectionManager(Options options);

  bool Active() const override;
  std::string Status() const override;
  boost::asio::awaitable<Err> Connect(Context ctx) override;
  boost::asio::awaitable<Err> Disconnect(Context ctx) override;
  Json Diagnostics() const override;
  Json Traffic() const override;
  boost::asio::awaitable<Err> LockState(const Context& ctx) override;
  void UnlockState() override;
  bool SessionExistsLocked() const override;

  // Disconnect with a limit of 40 seconds; the result is dropped.
  boost::asio::awaitable<void> Close();
  // The rows of a saved connection-diagnostics.json (at most 262,144 bytes, every row checked).
  void RestoreFailureHistory(std::string_view data);
  // From now on lifecycle events go to `journal`, and its diagnostics join the manager's.
  void SetLifecycleJournal(std::shared_ptr<LifecycleJournal> journal);

 private:
  const Options options_;
  Clock& clock_;
  AsyncLock state_;  // the lock the bypass methods hold; taken before mu_
  mutable std::mutex mu_;
  FailureHistory history_;
  std::shared_ptr<LifecycleJournal> journal_;
};

}  // namespace kv::desktop
