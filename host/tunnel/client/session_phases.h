#pragma once
// The phases of one session attempt as the owner sees them: each phase, a stage of the connection,
// entered under the handshake guard with the stage's budget, and the progress report (the phase
// under way, the time each closed one took) that goes to the owner's OnProgress. The budgets apply
// only when the owner follows progress, except the lane attach's, which bounds the lanes' dial.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/stage.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/handshake_guard.h"

namespace kv::tunnel {

class sessionPhases {
 public:
  // `config` and `guard` outlive the phases; the attempt starts now.
  sessionPhases(const ClientConfig& config, handshakeGuard& guard, Clock& clock);

  // Ends the phase under way and enters `stage` under its budget: the guard's refusal once a
  // budget ran out or the session ended.
  Err enter(Stage stage);
  // The same without the guard: for a phase entered under the guard's own lock.
  void begin(Stage stage);
  // An extra timing row of the report.
  void note(const std::string& key, std::int64_t value) { timings_[key] = value; }
  // The report as it stands, to OnProgress.
  void report();
  MonoTime start() const { return start_; }

 private:
  Duration budgetOf(Stage stage) const;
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
