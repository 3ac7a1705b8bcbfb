#pragma once
// The handshake guard: gives each handshake phase a time budget and cancels the session when one
// runs out; and the cleanup watch, which reports a cleanup step that has not returned in time
// without interrupting it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"

namespace kv::tunnel {

inline constexpr auto kCleanupWatchLimit = std::chrono::seconds(5);

class handshakeGuard {
 public:
  // `cancel` ends `session`; the guard calls it with the deadline error when a budget runs out.
  handshakeGuard(Context session, CancelFn cancel, Clock& clock);
  ~handshakeGuard();
  handshakeGuard(const handshakeGuard&) = delete;
  handshakeGuard& operator=(const handshakeGuard&) = delete;

  // Starts a new phase: ends the previous phase's timer and, for a budget above 0, starts one.
  // The deadline error once expired, the session's error once it ended.
  Err enter(Duration budget);
  // Ends the guarded handshake: disarms and runs `action` under the guard's lock, so no budget
  // can expire between the check and the action. The same refusals as enter, else the action's.
  Err complete(const std::function<Err()>& action);
  // Disarms at the end of the session; true when a budget ran out.
  bool stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Runs `cleanup` and calls `observer` with `step` (once, while the cleanup is still running) when
// it has not returned within `limit`. Without an observer the cleanup just runs.
// The observer runs on the clock's timer thread and must not block: post longer work elsewhere.
// It is called outside the watch's lock, so the step may return while a report is still under way;
// the observer must own (or outlive) what it touches.
void observeClientCleanupAfter(Clock& clock, Duration limit, std::string_view step,
                               const std::function<void()>& cleanup,
                               const std::function<void(std::string_view)>& observer);

// The same for a cleanup that is itself a task (joining readers, waiting for a rebuild).
boost::asio::awaitable<void> observeClientCleanupAfterAsync(
    Clock& clock, Duration limit, std::string step, std::function<boost::asio::awaitable<void>()> cleanup,
    std::function<void(std::string_view)> observer);

}  // namespace kv::tunnel
