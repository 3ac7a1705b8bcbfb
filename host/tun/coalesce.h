#pragma once
// Receive coalescing for writes to the packet device: consecutive TCP segments of one flow, taken
// from one batch of packets, become one large segment with an offload description, so that the
// system takes a flight of a download in one write and one pass of its stack, as its own receive
// coalescing does for a network card. Only segments the system would have merged itself are
// merged (same flow and header fields, consecutive sequence numbers, plain ACK, PSH only on the
// last, checksums that verify), every other packet is written as it is, and the packets of one
// flow keep their order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::tun {

inline constexpr std::size_t kMaxCoalescedBytes = 65535;  // IP header and all payloads of one merged segment
inline constexpr std::size_t kMaxCoalescedPackets = 64;   // packets in one merged segment
inline constexpr std::size_t kMaxSegmentHeader = 60 + 60;  // IP and TCP headers, options included

// The one's-complement sum of `data` read as big-endian 16-bit words, added to `initial`, folded
// to 16 bits and not complemented. Over a segment and its pseudo-header with a valid checksum it
// is 0xffff.
std::uint16_t onesSum(std::span<const std::uint8_t> data, std::uint64_t initial = 0);

// What the device needs to take a merged segment: the virtio-net header's fields.
struct segmentOffload {
  std::uint8_t gsoType = 0;          // 1: TCP over IPv4, 4: TCP over IPv6
  std::uint16_t headerLength = 0;    // IP and TCP headers
  std::uint16_t segmentSize = 0;     // payload bytes of each packet that was merged (the last may be shorter)
  std::uint16_t checksumStart = 0;   // where the TCP header starts
  std::uint16_t checksumOffset = 0;  // of the checksum field in it (16)
};

// One write of a planned batch: a packet as it is (one member), or a merged segment: `header`
// (the first packet's headers with the merged lengths, IPv4 checksum, PSH of the last packet and
// the pseudo-header sum in the TCP checksum field) followed by every member's payload, in order.
struct coalescedWrite {
  std::size_t membersAt = 0;  // into coalescer::members()
  std::size_t count = 0;
  std::size_t bytes = 0;  // of the packets it carries, as they came
  segmentOffload offload;
  std::array<std::uint8_t, kMaxSegmentHeader> header{};
  std::size_t headerLength = 0;
  bool merged() const { return count > 1; }
};

class tcpCoalescer {
 public:
  // Room for batches of up to `maxPackets`, made here once.
  explicit tcpCoalescer(std::size_t maxPackets);

  // The writes for `packets` (at most maxPackets), in the order their first packets came;
  // valid until the next plan. Packets of one flow stay in order; only packets of different
  // flows may pass each other, and no packet passes one it cannot tell the flow of.
  std::span<const coalescedWrite> plan(std::span<const std::span<const std::uint8_t>> packets);
  // The batch indices of a write's packets, in order.
  std::span<const std::uint16_t> members(const coalescedWrite& w) const {
    return std::span<const std::uint16_t>(members_).subspan(w.membersAt, w.count);
  }
  // The payload of member `index` of the last plan (past its headers).
  std::span<const std::uint8_t> payload(std::size_t index) const;

 private:
  // What the plan knows of one packet.
  struct segment {
    bool tcp = false;        // TCP with its ports in the packet: its flow is known
    bool barrier = false;    // perhaps TCP, of no flow known: no packet may pass it
    bool candidate = false;  // may be merged with its neighbours of the same flow
    bool four = false;
    std::size_t ipLength = 0;
    std::size_t tcpLength = 0;
    std::size_t payload = 0;
    std::uint32_t seq = 0;
    std::uint8_t flags = 0;
    int next = -1;  // the next member of its group
  };
  struct group {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t count = 0;
    std::size_t payload = 0;  // bytes of all members' payloads
    std::size_t bytes = 0;    // of all members as they came
  };
  bool joins(const group& g, const segment& s) const;
  void finish(coalescedWrite& w);

  std::size_t max_;
  std::span<const std::span<const std::uint8_t>> packets_;
  std::vector<segment> segments_;
  std::vector<group> groups_;
  std::vector<std::size_t> open_;  // groups that a later packet of their flow may still join
  std::vector<std::uint16_t> members_;
  std::vector<coalescedWrite> writes_;
};

}  // namespace kv::tun
