// Refusals for outside packets: every check of the builder over arbitrary bytes. The first byte
// chooses whether the harness repairs the source address and the checksums, so that inputs also
// reach the transport checks instead of stopping at the first checksum. Every refusal must be a
// well-formed packet whose checksums verify.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "host/tun/policy_reply.h"

namespace {

using kv::IpAddr;
using namespace kv::tun;

const IpAddr kTun4 = IpAddr::v4({10, 77, 0, 2});
const IpAddr kTun6 = IpAddr::v6({0xfd, 0x77, 0x76, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});

void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

IpAddr at(const std::vector<std::uint8_t>& p, std::size_t off, bool four) {
  if (four) return IpAddr::v4({p[off], p[off + 1], p[off + 2], p[off + 3]});
  std::array<std::uint8_t, 16> a{};
  std::copy_n(p.begin() + static_cast<long>(off), 16, a.begin());
  return IpAddr::v6(a);
}

void repair(std::vector<std::uint8_t>& p) {
  if (p.size() < 20) return;
  const bool four = (p[0] >> 4) == 4;
  std::size_t hl = four ? static_cast<std::size_t>(p[0] & 0x0f) * 4 : 40;
  if (hl < 20 || hl > p.size()) return;
  const auto& tun = four ? kTun4 : kTun6;
  std::copy_n(tun.data(), tun.size(), p.begin() + (four ? 12 : 8));
  if (four) {
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 10, 0);
    put16(p, 10, internetChecksum({p.data(), hl}));
  } else {
    put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
  }
  const std::uint8_t proto = four ? p[9] : p[6];
  std::span<std::uint8_t> seg(p.data() + hl, p.size() - hl);
  std::size_t sumAt = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  if (sumAt == 0 || seg.size() < sumAt + 2) return;
  if (proto == 17 && seg.size() >= 8) put16(p, hl + 4, static_cast<std::uint16_t>(seg.size()));
  put16(p, hl + sumAt, 0);
  const IpAddr src = at(p, four ? 12 : 8, four), dst = at(p, four ? 16 : 24, four);
  put16(p, hl + sumAt, transportChecksum(src, dst, proto, seg));
}

void check(const std::vector<std::uint8_t>& r) {
  if (r.size() < 20 || r.size() > kMaxReplyCandidate) std::abort();
  const bool four = (r[0] >> 4) == 4;
  const std::size_t hl = four ? 20 : 40;
  if (four && internetChecksum({r.data(), 20}) != 0) std::abort();
  const std::uint8_t proto = four ? r[9] : r[6];
  std::span<const std::uint8_t> body(r.data() + hl, r.size() - hl);
  const IpAddr src = at(r, four ? 12 : 8, four), dst = at(r, four ? 16 : 24, four);
  const std::uint16_t sum = proto == 1 ? internetChecksum(body) : transportChecksum(src, dst, proto, body);
  if (sum != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> p(data + 1, data + size);
  if (data[0] & 1) repair(p);
  const bool v6 = (data[0] & 2) != 0;
  if (auto r = policyReply(p, kTun4, kTun6, v6)) check(r->packet);
  if (auto r = DirectRouteFailureReply(p, kTun4, kTun6)) check(*r);
  return 0;
}
