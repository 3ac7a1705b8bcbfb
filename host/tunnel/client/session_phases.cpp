#include "host/tunnel/client/session_phases.h"

namespace kv::tunnel {

namespace {
std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

sessionPhases::sessionPhases(const ClientConfig& config, handshakeGuard& guard, Clock& clock)
    : config_(config), guard_(guard), clock_(clock), start_(clock.now()) {}

Duration sessionPhases::budgetOf(std::string_view phase) const {
  if (phase == "parallel_attach") return kParallelAttachBudget;
  if (!config_.OnProgress) return Duration::zero();
  if (phase == "outer_wss") return kOuterWssBudget;
  if (phase == "inner_tls") return kInnerTlsBudget;
  if (phase == "gateway_welcome") return kWelcomeBudget;
  if (phase == "wss_commit") return kWssCommitBudget;
  if (phase == "network_commit") return kNetworkCommitBudget;
  return Duration::zero();
}

void sessionPhases::closePhase(MonoTime now) {
  if (!phase_.empty()) timings_[phase_] = millis(now - phaseStart_);
}

Err sessionPhases::enter(std::string_view name) {
  if (Err e = guard_.enter(budgetOf(name))) return e;
  begin(name);
  return {};
}

void sessionPhases::begin(std::string_view name) {
  const MonoTime now = clock_.now();
  closePhase(now);
  phase_ = std::string(name);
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
