#pragma once
// Cutting a large TCP segment that the system handed over with segmentation left to us (up to
// 64 KiB of one flow behind one set of headers) into packets of the segment size it names, as a
// network card would: each packet's headers are the segment's with its own lengths, sequence
// number, identification, flags and checksums, and its payload is the next stretch of the
// segment's. A packet is written straight into the reader's buffer, its bytes copied once, and
// its checksums are the segment's header sums, worked out once, with only what changes from one
// packet to the next added in, plus one pass over its own payload.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::tun {

class tcpSegmentCutter {
 public:
  // Starts cutting `segment` (an IPv4 or IPv6 TCP segment without extension headers; its bytes
  // stay the caller's and unchanged until the cut is done) into packets of `mss` payload bytes.
  // False, and nothing to cut, when it is no segment this can cut.
  bool start(std::span<const std::uint8_t> segment, std::size_t mss);
  // Whether packets of the started segment are left.
  bool pending() const { return pending_; }
  // The next packet: its length, written into `out` only when it fits there (a packet that does
  // not fit is passed over, as a short read loses it).
  std::size_t next(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> segment_;
  bool pending_ = false;
  bool four_ = false;
  std::size_t ipLength_ = 0;
  std::size_t headers_ = 0;  // IP and TCP headers
  std::size_t mss_ = 0;
  std::size_t payload_ = 0;  // bytes of the whole segment's payload
  std::size_t offset_ = 0;   // of the next packet's payload
  std::uint32_t index_ = 0;  // of the next packet
  std::uint32_t seq_ = 0;
  std::uint16_t id_ = 0;
  std::uint8_t flags_ = 0;
  // Not yet folded: the IPv4 header without its total length, identification and checksum; the
  // pseudo-header's addresses and protocol with the TCP header but for its sequence number, its
  // offset-and-flags word and its checksum.
  std::uint64_t ipSum_ = 0;
  std::uint64_t tcpSum_ = 0;
};

}  // namespace kv::tun
