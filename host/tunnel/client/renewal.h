#pragma once
// Gateway renewal: a gateway may authorize a session for a short window (at most 60 s) and offer
// to extend it itself. The client sends a renewal record before each window ends; the gateway's
// acknowledgement opens the next window. Only the window's length comes from the gateway: every
// deadline is a reading of our own clock, counted from when the renewal was first sent, so a slow
// or skewed gateway can shorten our authorization but never stretch it.
//
// Locking: the renewal client's mutex, then its observation's; both taken alone otherwise.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "host/connectionlease/lease.h"
#include "host/tunnel/client/client.h"

namespace kv::tunnel {

inline constexpr auto kRenewalResend = std::chrono::seconds(5);
inline constexpr auto kRenewalMaxLead = std::chrono::seconds(30);  // renew at most this long after a window opens
inline constexpr auto kRenewalQuickRetry = std::chrono::seconds(1);
inline constexpr int kRenewalQuickRetries = 3;

// Both end the run loop: reconnecting cannot mend them.
extern const ErrTag errGatewayAuthorizationExpired;    // "gateway authorization expired"
extern const ErrTag errInvalidGatewayRenewalEvidence;  // "invalid gateway renewal evidence"

// The last eight renewal events and how many were ever noted.
class renewalObservation {
 public:
  explicit renewalObservation(Clock& clock) : clock_(clock) {}
  // `deadline` none: RemainingMS -1.
  void note(std::string_view event, std::int64_t sequence, MonoTime now, std::optional<MonoTime> deadline);
  RenewalSnapshot snapshot() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::array<RenewalEvent, kRenewalEventsKept> ring_{};
  std::uint64_t total_ = 0;
};

class clientGatewayRenewal {
 public:
  // What `ack` made of a control reply.
  struct ackResult {
    bool handled = false;  // it was a renewal acknowledgement (or claimed to be)
    Err err;
  };

  clientGatewayRenewal(connectionlease::Renewal offer, MonoTime deadline, MonoTime next, Clock& clock);

  // A renewal record due now (first send or resend), or nothing; the error ends the session.
  Result<std::optional<std::vector<std::uint8_t>>> step(MonoTime now);
  // "gateway authorization expired" once the window has run out, else no error; sends nothing.
  Err expired(MonoTime now);
  // The multipath session reports whether the record entered the primary's control queue.
  void submitted(MonoTime now, bool admitted);
  // The multipath writer's notes about writing the pending renewal.
  void writeEvent(std::string_view event, MonoTime now, std::int64_t sequence);
  RenewalSnapshot snapshot() const { return observation_.snapshot(); }

  MonoTime deadline() const;
  MonoTime next() const;

 private:
  friend ackResult gatewayRenewalAck(clientGatewayRenewal* renewal, std::span<const std::uint8_t> payload,
                                     MonoTime now);
  ackResult ackLocked(std::span<const std::uint8_t> payload, MonoTime now);

  mutable std::mutex mu_;
  renewalObservation observation_;
  int admissionRetries_ = 0;
  connectionlease::Renewal offer_;
  std::optional<connectionlease::Renewal> pending_;
  MonoTime sent_{};
  MonoTime next_;
  MonoTime deadline_;
};

// Accepts the Welcome's offer. No offer: no renewal client and no error. An offer without a lease,
// invalid, or for another session, attempt, epoch or generation: "invalid gateway renewal
// evidence"; one whose window (counted from `start`) is already over: "gateway authorization
// expired".
Result<std::shared_ptr<clientGatewayRenewal>> newClientGatewayRenewal(
    const std::optional<connectionlease::Renewal>& offer, const std::optional<connectionlease::Configuration>& lease,
    std::string_view sessionHex, MonoTime start, Clock& clock);

// Every control reply of the primary lane is offered here first. A reply that does not begin with
// the renewal prefix is not handled (it is a heartbeat echo or a lane message). A renewal reply on
// a session without a renewal client (`renewal` null) ends it.
clientGatewayRenewal::ackResult gatewayRenewalAck(clientGatewayRenewal* renewal, std::span<const std::uint8_t> payload,
                                                  MonoTime now);

}  // namespace kv::tunnel
