/*
 * Splits a TCP segment into packets in two phases. start validates the headers and stores their
 * lengths, first sequence number, flags and partial checksums; each call to next then takes one
 * stretch of payload, copies it behind the headers and adds the changing fields to those sums. The
 * segment is held as a view, so its bytes must outlive the last call to next. A caller repeats
 * next while pending is true, and a new start discards what was left.
 */
#include "host/tun/segment.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host/base/byte_order.h"
#include "host/tun/coalesce.h"

namespace kv::tun {
// Apart from the other files' helpers of the same names, with which a unity build joins this one.
namespace cutting {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kMaxHeader = 60;  // IPv4 with options, or TCP with options

std::uint16_t fold(std::uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

void put16(std::uint8_t* p, std::size_t v) { kv::put16(p, v); }
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// The sum of a header of `n` bytes with the 16-bit words at `skip` (byte offsets) taken as zero.
template <std::size_t N>
std::uint64_t sumWithout(const std::uint8_t* p, std::size_t n, const std::array<std::size_t, N>& skip) {
  // Both header lengths come from a 4-bit count of 32-bit words, at most 15 * 4 = 60, so the copy
  // fits.
  std::array<std::uint8_t, kMaxHeader> h{};
  std::memcpy(h.data(), p, n);
  for (std::size_t at : skip) h[at] = h[at + 1] = 0;
  return onesSum(std::span<const std::uint8_t>(h.data(), n));
}

}  // namespace
}  // namespace cutting

bool tcpSegmentCutter::start(std::span<const std::uint8_t> segment, std::size_t mss) {
  pending_ = false;
  const std::uint8_t* p = segment.data();
  const std::size_t n = segment.size();
  if (n < 20 || mss == 0) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    ipLength_ = std::size_t{p[0] & 0x0fu} * 4;
    if (ipLength_ < 20 || p[9] != cutting::kTcp) return false;
  } else if (version == 6) {
    ipLength_ = 40;
    if (n < 40 || p[6] != cutting::kTcp) return false;
  } else {
    return false;
  }
  if (n < ipLength_ + 20) return false;
  const std::size_t tcpLength = static_cast<std::size_t>(p[ipLength_ + 12] >> 4) * 4;
  headers_ = ipLength_ + tcpLength;
  if (tcpLength < 20 || headers_ > n) return false;
  four_ = version == 4;
  segment_ = segment;
  mss_ = mss;
  payload_ = n - headers_;
  offset_ = 0;
  index_ = 0;
  const std::uint8_t* tcp = p + ipLength_;
  seq_ = be32(tcp + 4);
  flags_ = tcp[13];
  id_ = four_ ? be16(p + 4) : 0;
  ipSum_ = four_ ? cutting::sumWithout(p, ipLength_, std::array<std::size_t, 3>{2, 4, 10}) : 0;
  const std::span<const std::uint8_t> addresses = four_ ? segment.subspan(12, 8) : segment.subspan(8, 32);
  tcpSum_ = onesSum(addresses) + cutting::kTcp +
            cutting::sumWithout(tcp, tcpLength, std::array<std::size_t, 4>{4, 6, 12, 16});
  pending_ = true;
  return true;
}

std::size_t tcpSegmentCutter::next(std::span<std::uint8_t> out) {
  if (!pending_) return 0;
  // With an mss of 1000 and 2500 payload bytes the chunks are 1000, 1000 and 500. An empty payload
  // is last at once and gives one packet of headers alone.
  const std::size_t chunk = std::min(mss_, payload_ - offset_);
  const bool last = offset_ + chunk >= payload_;
  const std::size_t n = headers_ + chunk;
  if (n <= out.size()) {
    std::uint8_t* q = out.data();
    std::memcpy(q, segment_.data(), headers_);
    std::memcpy(q + headers_, segment_.data() + headers_ + offset_, chunk);
    if (four_) {
      // Each packet takes the next identification, wrapping after 65535.
      const auto id = static_cast<std::uint16_t>(id_ + index_);
      cutting::put16(q + 2, n);
      cutting::put16(q + 4, id);
      cutting::put16(q + 10, static_cast<std::uint16_t>(~cutting::fold(ipSum_ + n + id)));
    } else {
      cutting::put16(q + 4, n - ipLength_);
    }
    std::uint8_t* tcp = q + ipLength_;
    const std::uint32_t seq = seq_ + static_cast<std::uint32_t>(offset_);
    cutting::put32(tcp + 4, seq);
    std::uint8_t f = flags_;
    // FIN and PSH belong after the final byte, so only the last packet keeps them; CWR stays on
    // the first alone, so that it is signalled once.
    if (!last) f &= static_cast<std::uint8_t>(~(cutting::kTcpFin | cutting::kTcpPsh));
    if (index_ > 0) f &= static_cast<std::uint8_t>(~cutting::kTcpCwr);
    tcp[13] = f;
    const std::size_t length = n - ipLength_;
    // Adds what start left out: the sequence number as two words, the offset-and-flags word with
    // this packet's flags, and the TCP length for the pseudo-header.
    const std::uint64_t sum = tcpSum_ + (seq >> 16) + (seq & 0xffff) + (std::uint32_t{tcp[12]} << 8 | f) +
                              (length >> 16) + (length & 0xffff) + onesSum(out.subspan(headers_, chunk));
    cutting::put16(tcp + 16, static_cast<std::uint16_t>(~cutting::fold(sum)));
  }
  // Runs even when the packet did not fit, so the following sequence numbers and payload offsets
  // are unaffected.
  offset_ += chunk;
  ++index_;
  pending_ = !last;
  return n;
}

}  // namespace kv::tun
