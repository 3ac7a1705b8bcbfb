// The device's write plan over arbitrary batches: the input is cut into packets (two length bytes
// each); with the first byte's low bit set the harness repairs lengths and checksums of IPv4 TCP
// packets, so inputs also reach the merge rules past the checksum checks. Every packet must be
// written exactly once, the members of a write in batch order, a merged segment within the limits
// and, once its checksum is completed, with a TCP checksum that verifies.
#include <cstdlib>
#include <vector>

#include "host/tun/coalesce.h"

namespace {

using namespace kv::tun;
using Bytes = std::vector<std::uint8_t>;

void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint64_t pseudo(const Bytes& p, bool four, std::size_t length) {
  std::span<const std::uint8_t> addrs(p.data() + (four ? 12 : 8), four ? 8 : 32);
  return onesSum(addrs, 6 + (length >> 16) + (length & 0xffff));
}

void repair(Bytes& p) {
  if (p.size() < 40 || (p[0] >> 4) != 4) return;
  p[0] = 0x45;
  p[9] = 6;
  put16(p.data() + 2, p.size());
  put16(p.data() + 10, 0);
  put16(p.data() + 10, static_cast<std::uint16_t>(~onesSum(std::span(p).first(20))));
  if ((p[32] >> 4) < 5) p[32] = 0x50;
  put16(p.data() + 36, 0);
  put16(p.data() + 36, static_cast<std::uint16_t>(~onesSum(std::span(p).subspan(20), pseudo(p, true, p.size() - 20))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fix = data[0] & 1;
  std::vector<Bytes> packets;
  for (std::size_t at = 1; at + 2 <= size && packets.size() < 128;) {
    std::size_t n = (std::size_t{data[at]} << 8 | data[at + 1]) % 1400;
    at += 2;
    n = std::min(n, size - at);
    packets.emplace_back(data + at, data + at + n);
    if (fix) repair(packets.back());
    at += n;
  }
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  static tcpCoalescer coalescer(128);
  std::vector<int> seen(packets.size(), 0);
  for (const coalescedWrite& w : coalescer.plan(views)) {
    const auto members = coalescer.members(w);
    if (members.empty() || members.size() != w.count) std::abort();
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (members[k] >= packets.size() || ++seen[members[k]] != 1) std::abort();
      if (k > 0 && members[k] <= members[k - 1]) std::abort();
    }
    if (!w.merged()) continue;
    Bytes p(w.header.begin(), w.header.begin() + static_cast<long>(w.headerLength));
    for (auto m : members) {
      auto payload = coalescer.payload(m);
      p.insert(p.end(), payload.begin(), payload.end());
    }
    if (p.size() > kMaxCoalescedBytes || members.size() > kMaxCoalescedPackets) std::abort();
    const std::size_t start = w.offload.checksumStart;
    const bool four = (p[0] >> 4) == 4;
    put16(p.data() + start + 16, static_cast<std::uint16_t>(~onesSum(std::span(p).subspan(start))));
    if (onesSum(std::span(p).subspan(start), pseudo(p, four, p.size() - start)) != 0xffff) std::abort();
  }
  for (int s : seen) {
    if (s != 1) std::abort();
  }
  return 0;
}
