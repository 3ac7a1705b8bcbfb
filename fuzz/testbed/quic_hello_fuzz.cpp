// The gateway's reading of a client's QUIC hello from outside bytes: whatever it accepts must
// write back to exactly the bytes it read, and the token check must agree with a plain comparison.
#include <algorithm>
#include <cstring>
#include <vector>

#include "testbed/gateway/quic_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto hello = kv::testbed::decodeQuicHello(in);
  if (!hello) return 0;
  if (size != 72 && size != 80) __builtin_trap();
  if (hello->epoch.has_value() != (size == 80)) __builtin_trap();
  std::vector<std::uint8_t> out{'v', 't', 'q', 'p', '1', '-', 'h', 'i'};
  out.insert(out.end(), hello->session.begin(), hello->session.end());
  out.insert(out.end(), hello->token.begin(), hello->token.end());
  out.insert(out.end(), hello->nonce.begin(), hello->nonce.end());
  if (hello->epoch)
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(*hello->epoch >> (8 * i)));
  if (!std::equal(out.begin(), out.end(), in.begin(), in.end())) __builtin_trap();
  std::array<std::uint8_t, 32> expected{};
  std::copy_n(in.begin() + 8, 32, expected.begin());  // session and half the token: rarely equal
  const bool same = std::memcmp(expected.data(), hello->token.data(), 32) == 0;
  if (kv::testbed::quicHelloTokenMatches(*hello, expected) != same) __builtin_trap();
  if (!kv::testbed::quicHelloTokenMatches(*hello, hello->token)) __builtin_trap();
  return 0;
}
