#pragma once
// The phases of one session attempt as the owner sees them: each phase entered under the handshake
// guard with its budget, and the progress report (the phase under way, the time each closed one
// took) that goes to the owner's OnProgress.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/handshake_guard.h"

namespace kv::tunnel {

// Phase budgets; all but the lane attach's apply only when the owner follows progress.
inline constexpr auto kOuterWssBudget = std::chrono::seconds(6);
inline constexpr auto kInnerTlsBudget = std::chrono::seconds(10);
inline constexpr auto kWelcomeBudget = std::chrono::seconds(8);
inline constexpr auto kParallelAttachBudget = std::chrono::seconds(8);
inline constexpr auto kWssCommitBudget = std::chrono::seconds(8);
inline constexpr auto kNetworkCommitBudget = std::chrono::seconds(15);

class sessionPhases {
 public:
  // `config` and `guard` outlive the phases; the attempt starts now.
  sessionPhases(const ClientConfig& config, handshakeGuard& guard, Clock& clock);

  // Ends the phase under way and enters `name` under its budget: the guard's refusal once a
  // budget ran out or the session ended.
  Err enter(std::string_view name);
  // The same without the guard: for a phase entered under the guard's own lock.
  void begin(std::string_view name);
  // An extra timing row of the report.
  void note(const std::string& key, std::int64_t value) { timings_[key] = value; }
  // The report as it stands, to OnProgress.
  void report();
  MonoTime start() const { return start_; }

 private:
  Duration budgetOf(std::string_view phase) const;
  void closePhase(MonoTime now);

  const ClientConfig& config_;
  handshakeGuard& guard_;
  Clock& clock_;
  MonoTime start_;
  std::string phase_;
  MonoTime phaseStart_{};
  std::map<std::string, std::int64_t> timings_;
};

}  // namespace kv::tunnel
