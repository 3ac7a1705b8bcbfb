/*
 * Times a session attempt phase by phase. Entering a stage asks the guard first, then closes the
 * running phase into the timings map, starts the new one and reports. A refused stage leaves the
 * current phase running and sends no report.
 */
#include "host/tunnel/client/session_phases.h"

namespace kv::tunnel {

namespace {
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

sessionPhases::sessionPhases(const ClientConfig& config, handshakeGuard& guard, Clock& clock)
    : config_(config), guard_(guard), clock_(clock), start_(clock.now()) {}

Duration sessionPhases::budgetOf(Stage stage) const {
  if (stage != Stage::ParallelAttach && !config_.OnProgress) return Duration::zero();
  return stageBudget(stage);
}

void sessionPhases::closePhase(MonoTime now) {
  // Before the first phase the name is empty and no row is written; a stage entered again
  // overwrites its earlier row.
  if (!phase_.empty()) timings_[phase_] = millis(now - phaseStart_);
}

Err sessionPhases::enter(Stage stage) {
  if (Err e = guard_.enter(budgetOf(stage))) return e;
  begin(stage);
  return {};
}

void sessionPhases::begin(Stage stage) {
  const MonoTime now = clock_.now();
  closePhase(now);
  phase_ = std::string(stageName(stage));
  phaseStart_ = now;
  report();
}

void sessionPhases::report() {
  if (!config_.OnProgress) return;
  const MonoTime now = clock_.now();
  SessionProgress p;
  p.Stage = phase_;
  p.ElapsedMS = millis(now - start_);
  p.Timings = timings_;
  if (!phase_.empty()) p.Timings[phase_] = millis(now - phaseStart_);
  config_.OnProgress(p);
}

}  // namespace kv::tunnel
