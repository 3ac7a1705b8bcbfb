/*
 * Keeps a gateway's authorization alive by trading renewal records for acknowledgements, one
 * renewal at a time. newClientGatewayRenewal turns an offer into a deadline on the local clock;
 * step yields the request once next_ is reached and repeats it until gatewayRenewalAck takes a
 * matching reply, which becomes the new offer and moves the deadline. When a record was not
 * admitted, submitted brings the next attempt forward. The renewal state sits under one mutex, and
 * events go into a ring with its own.
 */
#include "host/tunnel/client/renewal.h"

#include <algorithm>

namespace kv::tunnel {

const ErrTag errGatewayAuthorizationExpired{"gateway authorization expired"};
const ErrTag errInvalidGatewayRenewalEvidence{"invalid gateway renewal evidence"};

namespace {

using connectionlease::Renewal;

std::chrono::milliseconds windowOf(const Renewal& r) { return std::chrono::milliseconds(r.ValidUntil - r.IssuedAt); }

// Half the window, capped: 20 s gives a lead of 10 s, 60 s gives 30 s.
Duration leadOf(const Renewal& r) { return std::min<Duration>(windowOf(r) / 2, kRenewalMaxLead); }

}  // namespace

void renewalObservation::note(std::string_view event, std::int64_t sequence, MonoTime now,
                              std::optional<MonoTime> deadline) {
  // The event's wall time belongs to `now`, which may lie a little before the clock's reading.
  const WallTime wall =
      clock_.wallNow() - std::chrono::duration_cast<WallTime::duration>(clock_.now() - now);
  RenewalEvent e;
  e.Event = std::string(event);
  e.Sequence = sequence;
  e.AtUnixMS = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  e.RemainingMS =
      deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() : std::int64_t{-1};
  std::lock_guard lock(mu_);
  ring_[total_ % kRenewalEventsKept] = std::move(e);
  ++total_;
}

RenewalSnapshot renewalObservation::snapshot() const {
  std::lock_guard lock(mu_);
  RenewalSnapshot s;
  s.Total = total_;
  s.Count = std::min<std::uint64_t>(total_, kRenewalEventsKept);
  // Copies oldest first: with 10 noted and 8 kept, i = 0 reads slot 2 and i = 7 reads slot 1.
  for (std::uint64_t i = 0; i < s.Count; ++i) s.Events[i] = ring_[(total_ - s.Count + i) % kRenewalEventsKept];
  return s;
}

clientGatewayRenewal::clientGatewayRenewal(Renewal offer, MonoTime deadline, MonoTime next, Clock& clock)
    : observation_(clock), offer_(std::move(offer)), next_(next), deadline_(deadline) {}

Result<std::shared_ptr<clientGatewayRenewal>> newClientGatewayRenewal(
    const std::optional<Renewal>& offer, const std::optional<connectionlease::Configuration>& lease,
    std::string_view sessionHex, MonoTime start, Clock& clock) {
  if (!offer) return std::shared_ptr<clientGatewayRenewal>();
  if (!lease || !offer->Valid() || offer->Session != sessionHex || offer->Attempt != lease->Attempt ||
      offer->Epoch != lease->Epoch || offer->Generation != lease->Generation) {
    return Err::make(errInvalidGatewayRenewalEvidence);
  }
  const MonoTime now = clock.now();
  // Time already spent since start counts against the window: 60 s with 5 s gone leaves 55 s.
  const MonoTime deadline = start + windowOf(*offer);
  if (now >= deadline) return Err::make(errGatewayAuthorizationExpired);
  return std::make_shared<clientGatewayRenewal>(*offer, deadline, now + leadOf(*offer), clock);
}

Err clientGatewayRenewal::expired(MonoTime now) {
  std::lock_guard lock(mu_);
  if (now < deadline_) return Err();
  observation_.note("expired", offer_.Sequence, now, deadline_);
  return Err::make(errGatewayAuthorizationExpired);
}

Result<std::optional<std::vector<std::uint8_t>>> clientGatewayRenewal::step(MonoTime now) {
  std::lock_guard lock(mu_);
  if (now >= deadline_) {
    observation_.note("expired", offer_.Sequence, now, deadline_);
    return Err::make(errGatewayAuthorizationExpired);
  }
  if (now < next_) return std::optional<std::vector<std::uint8_t>>();
  // Built once per renewal. A resend keeps the sequence, the nonce and sent_, so an
  // acknowledgement of either copy matches and the window still counts from the first send.
  if (!pending_) {
    Renewal r = offer_;
    r.Sequence = offer_.Sequence + 1;
    r.Nonce = offer_.Challenge;
    r.Challenge.clear();
    r.IssuedAt = 0;
    r.ValidUntil = 0;
    r.Node.clear();
    r.Instance.clear();
    pending_ = std::move(r);
    admissionRetries_ = 0;
    sent_ = now;
  }
  next_ = now + kRenewalResend;
  observation_.note("request", pending_->Sequence, now, deadline_);
  auto record = pending_->Record();
  if (!record) return record.error();
  return std::optional<std::vector<std::uint8_t>>(std::move(*record));
}

void clientGatewayRenewal::submitted(MonoTime now, bool admitted) {
  std::lock_guard lock(mu_);
  // An acknowledgement may have settled the renewal between step and this report; there is then
  // nothing to retry.
  if (!pending_) return;
  if (admitted) {
    observation_.note("admitted", pending_->Sequence, now, deadline_);
    return;
  }
  observation_.note("admission_rejected", pending_->Sequence, now, deadline_);
  if (admissionRetries_ < kRenewalQuickRetries && now < deadline_) {
    ++admissionRetries_;
    // Replaces the resend time set by step: with 10 s left the retry comes in 1 s, with 1 s left
    // in 500 ms. Once the quick retries are used up, the time from step stands.
    next_ = now + std::min<Duration>((deadline_ - now) / 2, kRenewalQuickRetry);
  }
}

void clientGatewayRenewal::writeEvent(std::string_view event, MonoTime now, std::int64_t sequence) {
  std::lock_guard lock(mu_);
  if (pending_ && pending_->Sequence == sequence) observation_.note(event, sequence, now, deadline_);
}

MonoTime clientGatewayRenewal::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

MonoTime clientGatewayRenewal::next() const {
  std::lock_guard lock(mu_);
  return next_;
}

// The caller holds mu_. Scope is checked before the match with pending_, so a reply for another
// session is an error while a stale one is not.
clientGatewayRenewal::ackResult clientGatewayRenewal::ackLocked(std::span<const std::uint8_t> payload, MonoTime now) {
  auto parsed = connectionlease::ParseRenewal(payload);
  if (!parsed || !parsed->Valid() || parsed->Session != offer_.Session || parsed->Attempt != offer_.Attempt ||
      parsed->Epoch != offer_.Epoch || parsed->Generation != offer_.Generation ||
      parsed->AuthEpoch != offer_.AuthEpoch) {
    observation_.note("ack_scope_invalid", offer_.Sequence, now, deadline_);
    return {true, Err::make(errInvalidGatewayRenewalEvidence)};
  }
  const Renewal& a = *parsed;
  // A duplicate or outdated acknowledgement is swallowed without an error: once one is applied,
  // pending_ is empty and its repeat ends here.
  if (!pending_ || a.Sequence != pending_->Sequence || a.Nonce != pending_->Nonce) return {true, {}};
  // Sent at 100 s with a 60 s window, the new deadline is 160 s, however late the reply. A reply
  // at or after the old deadline is refused even if the new window would still be open.
  const MonoTime newDeadline = sent_ + windowOf(a);
  if (now >= newDeadline || now >= deadline_) {
    observation_.note("ack_expired", a.Sequence, now, deadline_);
    return {true, Err::make(errGatewayAuthorizationExpired)};
  }
  observation_.note("ack_applied", a.Sequence, now, newDeadline);
  offer_ = a;
  pending_.reset();
  deadline_ = newDeadline;
  next_ = now + leadOf(a);
  return {true, {}};
}

clientGatewayRenewal::ackResult gatewayRenewalAck(clientGatewayRenewal* renewal, std::span<const std::uint8_t> payload,
                                                  MonoTime now) {
  const std::string_view prefix = connectionlease::kRenewalPrefix;
  // The size test comes first so that a short reply is not read past its end.
  if (payload.size() < prefix.size() ||
      std::string_view(reinterpret_cast<const char*>(payload.data()), prefix.size()) != prefix) {
    return {false, {}};
  }
  if (!renewal) return {true, Err::make(errInvalidGatewayRenewalEvidence)};
  std::lock_guard lock(renewal->mu_);
  return renewal->ackLocked(payload, now);
}

}  // namespace kv::tunnel
