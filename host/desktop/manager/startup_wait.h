#pragma once
// The start-up budget of one connection: a total time, a longest time without progress and a
// shorter total once the network is known to be down. Progress is the rank of the stages the
// connection reports; a stage that ranks no higher than one already reached is no progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/stage.h"

namespace kv::desktop {

inline constexpr Duration kDefaultStartupTotal = std::chrono::seconds(25);
inline constexpr Duration kDefaultStartupIdle = std::chrono::seconds(15);
inline constexpr Duration kDefaultStartupOffline = std::chrono::seconds(8);

// Start-up timeout reasons, as the diagnostics show them.
inline constexpr std::string_view kStartupReasonNone = "none";
inline constexpr std::string_view kStartupReasonNoProgress = "no_progress";
inline constexpr std::string_view kStartupReasonTotal = "total_deadline";
inline constexpr std::string_view kStartupReasonOffline = "network_unavailable";

// The budgets a manager is configured with; zero or less takes the default.
struct StartupBudgets {
  Duration total{};
  Duration idle{};
  Duration offline{};
};

// Plain data under the owner's lock.
struct startupWait {
  MonoTime began;
  MonoTime progress;  // last rank rise
  Duration total = kDefaultStartupTotal;
  Duration idle = kDefaultStartupIdle;
  Duration offlineBudget = kDefaultStartupOffline;
  int rank = 0;
  bool offline = false;  // an offline error was seen since the last rank rise

  // May be zero or negative once a budget is spent.
  Duration remaining(MonoTime t) const;
  // Which budget ran out at t.
  std::string_view reason(MonoTime t) const;
  // Raises the rank (and restarts the idle budget, forgetting an offline error) when the stage
  // ranks higher than any before; true when it did.
  bool reportRank(std::string_view stage, MonoTime t);
};

startupWait makeStartupWait(MonoTime began, StartupBudgets budgets);

// The start-up timer of one connection: fires when the wait's remaining time runs out, however
// often progress moved its deadline. The timeout runs once, either from the clock's timer (through
// `onTimeout`, with no lock of the timer held) or as the result of a report, which the reporting
// caller acts on itself, so a caller that reports under its own lock can still take that lock in
// `onTimeout`.
class StartupTimer {
 public:
  using TimeoutFn = std::function<void(std::string reason)>;

  // Starts the wait at the clock's now and arms the timer for its remaining time.
  StartupTimer(Clock& clock, StartupBudgets budgets, TimeoutFn onTimeout);
  ~StartupTimer();
  StartupTimer(const StartupTimer&) = delete;
  StartupTimer& operator=(const StartupTimer&) = delete;

  // A stage, progress, readiness or mode report before the first "wss" (a report without a stage
  // passes an empty one): returns the timeout reason when the budget is already spent, so a
  // connection never runs past its budget only because the timer is late (the timer then never
  // fires); otherwise counts the stage's rank.
  std::optional<std::string> report(std::string_view stage);
  // An offline error before the first "wss": the offline budget now applies, and the timer is
  // re-armed for what is left of it (at least 1 ns, so a spent budget ends the start-up at once).
  void reportOffline();
  // The first "wss" or the end of the connection: nothing times out any more. A timeout already
  // under way on the clock's thread may still be running; the owner's callback checks that it
  // still concerns the current connection.
  void stop();

  // For diagnostics and tests.
  startupWait wait() const;
  bool stopped() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kv::desktop
