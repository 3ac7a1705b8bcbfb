// The multipath session's control messages as they stand on the wire: built here, and the one the
// gateway sends back (the retire reply) read here.

#include <cstring>

#include "host/tunnel/multipath/multipath.h"

namespace kv::tunnel {

namespace {

// Thirteen characters, so laneSelector() leaves bytes 13 and 14 zero and has byte 15 free for its
// trailing 4.
constexpr std::string_view kSelectorLabel = "vt-lanes-f-v2";
constexpr std::string_view kLaneControlPrefix = "vt-r1:";
constexpr std::string_view kBindingPrefix = "vt-fb2:";

void putBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putBE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t getBE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, 16> laneSelector() {
  std::array<std::uint8_t, 16> s{};
  std::memcpy(s.data(), kSelectorLabel.data(), kSelectorLabel.size());
  s[15] = 4;
  return s;
}

std::array<std::uint8_t, 9> laneSwitch() { return {0, 0, 0, 0, 0, 0, 0, 1, 2}; }

// Sixteen bytes: the six-character prefix, the slot, the commit flag, then the generation from
// byte 8, high byte first. Slot 2 with commit and generation 5 ends in 02 01 00 00 00 00 00 00 00
// 05.
std::array<std::uint8_t, 16> laneControl(int slot, bool commit, std::uint64_t generation) {
  std::array<std::uint8_t, 16> m{};
  std::memcpy(m.data(), kLaneControlPrefix.data(), kLaneControlPrefix.size());
  m[6] = static_cast<std::uint8_t>(slot);
  m[7] = commit ? 1 : 0;
  putBE64(m.data() + 8, generation);
  return m;
}

// The seven-character prefix puts the slot at 7, the generation at 9 and the flow key at 17;
// lengthening the prefix would shift all three.
std::array<std::uint8_t, kBindingNoticeSize> bindingNotice(std::uint16_t slot, std::uint64_t generation,
                                                           const wssFlowKey& key) {
  std::array<std::uint8_t, kBindingNoticeSize> n{};
  std::memcpy(n.data(), kBindingPrefix.data(), kBindingPrefix.size());
  putBE16(n.data() + 7, slot);
  putBE64(n.data() + 9, generation);
  std::memcpy(n.data() + 17, key.bytes.data(), kFlowKeySize);
  return n;
}

std::vector<std::uint8_t> retireRequest(std::span<const retireEntry> entries) {
  std::vector<std::uint8_t> r(kRetirePrefix.begin(), kRetirePrefix.end());
  for (const auto& e : entries) {
    const std::size_t at = r.size();
    // Growing may move the buffer, so the record's start is kept as an offset and r.data() is
    // taken again afterwards.
    r.resize(at + 10);
    putBE16(r.data() + at, e.slot);
    putBE64(r.data() + at + 2, e.generation);
  }
  return r;
}

// Checks only the framing: the prefix, and whole ten-byte records after it. Slot range, generation
// and frozen state are left to retired(), which skips entries that no longer match a binding.
std::optional<std::vector<retireEntry>> parseRetireReply(std::span<const std::uint8_t> reply) {
  if (reply.size() <= 16 || (reply.size() - kRetirePrefix.size()) % 10 != 0) return std::nullopt;
  if (std::memcmp(reply.data(), kRetirePrefix.data(), kRetirePrefix.size()) != 0) return std::nullopt;
  std::vector<retireEntry> out;
  for (std::size_t at = kRetirePrefix.size(); at < reply.size(); at += 10) {
    // Bytes 01 02 give slot 258.
    out.push_back({static_cast<std::uint16_t>(reply[at] << 8 | reply[at + 1]), getBE64(reply.data() + at + 2)});
  }
  return out;
}

}  // namespace kv::tunnel
