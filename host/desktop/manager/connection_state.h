#pragma once
// What one connection and one of its attempts keep beside the manager's own fields. Shared by the
// manager's rules and the attempt; every field marked "mu_" is read and written only with the
// manager's lock held.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/stage.h"
#include "host/base/sync.h"
#include "host/desktop/manager/connection_manager.h"
#include "host/desktop/manager/startup_wait.h"

namespace kv::desktop {

struct ConnectionManager::connection {
  std::uint64_t number = 0;
  WithCancel ctx;  // the connection context: no request's child
  std::unique_ptr<StartupTimer> startup;
  bool connectedOnce = false;  // mu_: reached "wss" once; the start-up budgets no longer apply
  // Connect wakes on either: the first "wss", or the connection's end with its error.
  Event wake;
  bool ready = false;       // mu_
  std::optional<Err> result;  // mu_: the connection's final error, once it ended
  std::shared_ptr<Event> done;
  std::function<void()> leaseEnd;  // the probe priority's end function
  // Re-authorization (mu_).
  bool reauthorized = false;  // at most once per connection
  bool reauthorizing = false;
  bool reauthReachedWss = false;
  MonoTime reauthDeadline{};
  std::optional<Clock::TimerId> reauthTimer;
  std::string previousAttemptId;  // the lease attempt id of the last attempt that had one
};

struct ConnectionManager::attempt {
  WithCancel ctx;          // child of the connection context
  MonoTime start{};        // base of the attempt's elapsed time
  std::string stage = std::string(stageName(Stage::Access));  // the preparation's current stage
  MonoTime stageStart{};
  std::map<std::string, std::int64_t> timings;  // milliseconds per preparation stage
  std::shared_ptr<NetworkSession> network;  // once the factory opened it
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  bool reachedWss = false;     // mu_
  int startupErrors = 0;       // mu_
  int failureStreak = 0;       // mu_: refused errors after "wss", reset by "wss"
  bool readySignalled = false;  // mu_: the first "wss" of this attempt was handled
};

}  // namespace kv::desktop
