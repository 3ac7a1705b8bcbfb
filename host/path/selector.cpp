/*
 * Negotiates the move to the WebSocket path as a small state machine. Tick takes a numbered
 * proposal from Propose, paces it and encodes it; Acknowledge matches the reply against the
 * pending number and commits. Drop leaves the number used, so the next Tick proposes under a
 * higher one.
 */
#include "host/path/selector.h"

#include <limits>

namespace kv::path {

std::string_view modeText(Mode m) { return m == Mode::Wss ? "wss" : "none"; }

std::optional<Mode> parseMode(std::string_view text) {
  if (text == "wss") return Mode::Wss;
  if (text == "none") return Mode::None;
  return std::nullopt;
}

SwitchMessage encodeSwitch(std::uint64_t number, std::uint8_t modeByte) {
  SwitchMessage m{};
  // Most significant byte first: number 258 puts 1 in m[6] and 2 in m[7].
  for (int i = 0; i < 8; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  m[8] = modeByte;
  return m;
}

std::optional<SwitchAck> parseSwitch(std::span<const std::uint8_t> payload) {
  if (payload.size() != kSwitchSize) return std::nullopt;
  SwitchAck a;
  for (int i = 0; i < 8; ++i) a.number = a.number << 8 | payload[static_cast<std::size_t>(i)];
  a.modeByte = payload[8];
  if (a.number == 0 || (a.modeByte != kModeByteUdp && a.modeByte != kModeByteWss)) return std::nullopt;
  return a;
}

Proposal Selector::Propose(MonoTime, bool, bool wssUsable) {
  if (pending_) return {*pending_, number_};
  if (!wssUsable || current_ == Mode::Wss) return {Mode::None, number_};
  // Stops at the top value, since a wrap would give 0, which parseSwitch rejects.
  if (number_ == std::numeric_limits<std::uint64_t>::max()) return {Mode::None, number_};
  ++number_;
  pending_ = Mode::Wss;
  return {Mode::Wss, number_};
}

void Selector::Commit(Mode mode, std::uint64_t number, MonoTime at) {
  current_ = mode;
  pending_.reset();
  committed_ = number;
  lastSwitch_ = at;
  sends_ = 0;
}

void Selector::Drop() {
  pending_.reset();
  sends_ = 0;
}

bool Selector::Acknowledge(std::span<const std::uint8_t> payload, MonoTime now) {
  auto ack = parseSwitch(payload);
  // A late answer to a dropped proposal ends here: nothing is pending, or number_ has moved on.
  if (!ack || !pending_ || ack->number != number_) return false;
  if (*pending_ != Mode::Wss || ack->modeByte != kModeByteWss) return false;
  Commit(Mode::Wss, ack->number, now);
  return true;
}

std::optional<SwitchMessage> Selector::Tick(MonoTime now) {
  const Proposal p = Propose(now, false, true);
  if (p.mode == Mode::None) return std::nullopt;
  if (lastSent_ && now - *lastSent_ < kSwitchResendInterval) return std::nullopt;
  // Reached at least a second after the fifth send; lastSent_ outlives the drop, but its interval
  // has already passed.
  if (sends_ >= kMaxSwitchSends) {
    Drop();
    return std::nullopt;
  }
  ++sends_;
  lastSent_ = now;
  return encodeSwitch(p.number, kModeByteWss);
}

}  // namespace kv::path
