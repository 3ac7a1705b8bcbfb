// Cutting arbitrary segments: the first two bytes are the segment size asked for, the rest the
// segment the system handed over. Every packet cut from it must fit the bounds the segment gives
// (its headers and at most one segment size of payload), the cut must end, and the payload of all
// the packets must add up to the segment's, each packet's checksum verifying.
#include <cstdlib>
#include <vector>

#include "host/tun/coalesce.h"
#include "host/tun/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::tun;
  if (size < 2) return 0;
  const std::size_t mss = (std::size_t{data[0]} << 8 | data[1]) % 2000;
  const std::span<const std::uint8_t> segment(data + 2, size - 2);
  tcpSegmentCutter cutter;
  if (!cutter.start(segment, mss)) return 0;
  const bool four = (segment[0] >> 4) == 4;
  const std::size_t ip = four ? std::size_t{segment[0] & 0x0fu} * 4 : 40;
  const std::size_t headers = ip + std::size_t{static_cast<std::uint8_t>(segment[ip + 12] >> 4)} * 4;
  std::vector<std::uint8_t> out(headers + mss);
  std::size_t payload = 0;
  for (std::size_t packets = 0; cutter.pending(); ++packets) {
    if (packets > segment.size()) std::abort();  // the cut must end
    const std::size_t n = cutter.next(out);
    if (n < headers || n > headers + mss) std::abort();
    payload += n - headers;
    // The TCP checksum over the pseudo-header and the segment verifies.
    const std::span<const std::uint8_t> p(out.data(), n);
    const std::size_t length = n - ip;
    const auto addrs = four ? p.subspan(12, 8) : p.subspan(8, 32);
    if (onesSum(p.subspan(ip), onesSum(addrs) + 6 + (length >> 16) + (length & 0xffff)) != 0xffff) std::abort();
    if (four && onesSum(p.first(ip)) != 0xffff) std::abort();
  }
  if (payload != segment.size() - headers) std::abort();
  return 0;
}
