#include "testbed/gateway/quic_hello.h"

#include <algorithm>
#include <string_view>

namespace kv::testbed {

namespace {
constexpr std::string_view kMagic = "vtqp1-hi";
}

Result<quicHelloMessage> decodeQuicHello(std::span<const std::uint8_t> data) {
  if (data.size() != 72 && data.size() != 80) return Err::make("QUIC hello: wrong length");
  if (!std::equal(kMagic.begin(), kMagic.end(), data.begin())) return Err::make("QUIC hello: wrong magic");
  quicHelloMessage m;
  std::copy_n(data.begin() + 8, 16, m.session.begin());
  std::copy_n(data.begin() + 24, 32, m.token.begin());
  std::copy_n(data.begin() + 56, 16, m.nonce.begin());
  if (data.size() == 80) {
    std::uint64_t e = 0;
    for (std::size_t i = 72; i < 80; ++i) e = (e << 8) | data[i];
    m.epoch = e;
  }
  return m;
}

bool quicHelloTokenMatches(const quicHelloMessage& hello, const std::array<std::uint8_t, 32>& expected) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<std::uint8_t>(hello.token[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace kv::testbed
