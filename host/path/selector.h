#pragma once
// The data-path selector of the classic session: it proposes the WebSocket path once, resends the
// proposal at most once a second, drops it after five unanswered sends, and commits it when the
// gateway acknowledges exactly that proposal.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "host/base/clock.h"

namespace kv::path {

// The data path in use: "wss", or "none" before the first switch and while reconnecting.
enum class Mode : std::uint8_t { None, Wss };
std::string_view modeText(Mode m);  // "none" or "wss"
std::optional<Mode> parseMode(std::string_view text);

// Mode bytes of the path switch message. The UDP path exists in the protocol; this client never
// proposes it.
inline constexpr std::uint8_t kModeByteUdp = 1;
inline constexpr std::uint8_t kModeByteWss = 2;
inline constexpr std::size_t kSwitchSize = 9;  // 8-byte proposal number, 1 mode byte
inline constexpr int kMaxSwitchSends = 5;
inline constexpr auto kSwitchResendInterval = std::chrono::seconds(1);

using SwitchMessage = std::array<std::uint8_t, kSwitchSize>;
SwitchMessage encodeSwitch(std::uint64_t number, std::uint8_t modeByte);

struct SwitchAck {
  std::uint64_t number = 0;
  std::uint8_t modeByte = 0;
};
// A switch message or acknowledgement: exactly 9 bytes, a number other than 0, mode byte 1 or 2.
std::optional<SwitchAck> parseSwitch(std::span<const std::uint8_t> payload);

struct Proposal {
  Mode mode = Mode::None;  // None: nothing to send
  std::uint64_t number = 0;
};

class Selector {
 public:
  Proposal Propose(MonoTime now, bool udpUsable, bool wssUsable);
  void Commit(Mode mode, std::uint64_t number, MonoTime at);
  void Drop();

  // Commits the pending proposal when `payload` acknowledges exactly it; anything else is ignored
  // and changes nothing. True when it committed.
  bool Acknowledge(std::span<const std::uint8_t> payload, MonoTime now);

  // One tick of the classic session: the switch message to send now, if any. Paces the sends of a
  // proposal to one a second and drops a proposal when a sixth send falls due.
  std::optional<SwitchMessage> Tick(MonoTime now);

  Mode current() const { return current_; }
  std::optional<Mode> pending() const { return pending_; }
  std::uint64_t proposalNumber() const { return number_; }
  std::uint64_t committedNumber() const { return committed_; }
  MonoTime lastSwitch() const { return lastSwitch_; }

  // Test seam: continue numbering from `n` (the counter is 64-bit and never wraps).
  void setProposalNumberForTesting(std::uint64_t n) { number_ = n; }

 private:
  Mode current_ = Mode::None;
  std::optional<Mode> pending_;
  std::uint64_t number_ = 0;
  std::uint64_t committed_ = 0;
  MonoTime lastSwitch_{};
  int sends_ = 0;
  std::optional<MonoTime> lastSent_;
};

}  // namespace kv::path
