#pragma once
// The gateway's reading of a QUIC qualification hello: "vtqp1-hi", the multipath session id, the
// offer's 32-byte token, 16 random bytes and, when the offer asked for it, the primary's epoch.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "host/base/result.h"

namespace kv::testbed {

struct quicHelloMessage {
  std::array<std::uint8_t, 16> session{};
  std::array<std::uint8_t, 32> token{};
  std::array<std::uint8_t, 16> nonce{};
  std::optional<std::uint64_t> epoch;
};

// 72 bytes, or 80 with the epoch; anything else is refused.
Result<quicHelloMessage> decodeQuicHello(std::span<const std::uint8_t> data);

// True when the hello's token is `expected`, compared over all 32 bytes whatever differs first.
bool quicHelloTokenMatches(const quicHelloMessage& hello, const std::array<std::uint8_t, 32>& expected);

}  // namespace kv::testbed
