#pragma once
// downstreamQueue: the bounded packet queue in front of every consumer of the data plane (a lane
// writer, the device writer). Packets of one TCP connection stay in order, different TCP
// connections are served in rotation so that one bulk transfer cannot hold up the others, pure
// TCP acknowledgements overtake data (at most four in a row, so data is never starved by a stream
// of ACKs), and every other packet (UDP, ICMP, fragments, anything unparsed) keeps its exact place
// in arrival order. All storage is made with the queue; push and pop allocate nothing.
//
// Locking: the queue's mutex is the innermost lock of the tunnel (flow binding table, lane
// admission, downlink, downstream queue), so owners may push and pop while holding theirs. The
// queue itself takes no other lock while holding its own and raises `ready` only after unlocking.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "host/base/sync.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

inline constexpr int kAckBurstLimit = 4;               // pure ACKs served in a row before data goes
inline constexpr std::size_t kBatchPackets = 32;        // packets in one batched lane write
inline constexpr std::size_t kBatchBytes = 16384;       // the frame stream's batch limit
inline constexpr std::size_t kBatchRecordOverhead = 50;  // record header 32 + tag 16 + frame length 2

// The 38-byte scheduling key: IP version, transport protocol, source and destination address
// (IPv4 in the first 4 bytes, then zeros) and the first four bytes of the transport header (the
// ports). All zeros means "no flow".
struct downstreamFlow {
  std::array<std::uint8_t, 38> bytes{};
  bool zero() const;
  friend bool operator==(const downstreamFlow&, const downstreamFlow&) = default;
};

// The key of a TCP or UDP packet whose headers are present and unfragmented; zero otherwise.
downstreamFlow downstreamPacketFlow(std::span<const std::uint8_t> packet);
// The key used to group packets: non-zero only for a well-formed, unfragmented TCP segment of 40
// to 1,280 bytes whose whole TCP header is inside the packet.
downstreamFlow clientSchedulingFlow(std::span<const std::uint8_t> packet);
// A TCP segment that carries only an acknowledgement: no payload and, of the six low flag bits,
// ACK alone (ECE and CWR may be set).
bool clientPureACK(std::span<const std::uint8_t> packet);

class downstreamQueue {
 public:
  explicit downstreamQueue(std::size_t capacity);
  downstreamQueue(const downstreamQueue&) = delete;
  downstreamQueue& operator=(const downstreamQueue&) = delete;

  struct pushResult {
    std::size_t size;
    bool accepted;
  };
  // Queues the packet and takes it over (`packet` is left empty); a full queue refuses it and
  // leaves it with the caller.
  pushResult push(outbound& packet);
  // The next packet in service order; false when empty. The caller becomes its holder.
  bool pop(outbound& out);
  // Packets for one batched lane write, in service order, into `room` (at most 32 are useful):
  // the first always; a further one only while the sum of (payload + 50) stays within 16,384
  // bytes, and never past a packet that is not a data record. Returns how many were taken.
  std::size_t popClientBatch(std::span<outbound> room);

  // The packet count, readable without the lock; published after every push and pop.
  std::size_t depth() const { return depth_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }
  // Raised when a push makes the queue non-empty. Consumers that also wait for other work (a lane
  // writer's control records) may raise it themselves.
  Signal& ready() { return ready_; }
  // Whether pure acknowledgements may overtake; every queue of the tunnel turns it on.
  void setAckPriority(bool on);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct packetNode {
    outbound packet;
    std::uint32_t next = kNone;
    bool pureAck = false;
  };
  // The packets of one flow within one segment.
  struct flowList {
    std::uint32_t prev = kNone, next = kNone;
    std::uint32_t head = kNone, tail = kNone;
    std::uint32_t segment = kNone;
    std::uint64_t hash = 0;
    downstreamFlow key;
  };
  // A stretch of the queue: one packet without a flow key, or the flows of the TCP packets that
  // arrived between two such packets.
  struct segment {
    std::uint32_t prev = kNone, next = kNone;
    bool control = false;
    std::uint32_t item = kNone;                // control segments
    std::uint32_t head = kNone, tail = kNone;  // flow lists, in service order
    std::uint32_t flows = 0;
    std::uint32_t ackHeads = 0;  // flows whose next packet is a pure ACK, to skip hopeless scans
  };

  std::uint32_t allocNode();
  std::uint32_t allocSegment();
  std::uint32_t allocFlow();
  void appendSegment(std::uint32_t s);
  void removeSegment(std::uint32_t s);
  void unlinkFlow(std::uint32_t f);
  void appendFlow(std::uint32_t s, std::uint32_t f);
  std::uint32_t findFlow(std::uint32_t s, const downstreamFlow& k, std::uint64_t h) const;
  void insertFlow(std::uint32_t f);
  void eraseFlow(std::uint32_t f);
  // The node that pop would serve next, after the acknowledgement priority has had its say.
  std::uint32_t peekLocked();
  void takeLocked(outbound& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t size_ = 0;
  std::atomic<std::size_t> depth_{0};
  bool ackPriority_ = false;
  int ackBurst_ = 0;
  std::uint32_t segHead_ = kNone, segTail_ = kNone;
  std::vector<packetNode> nodes_;
  std::vector<segment> segments_;
  std::vector<flowList> flowLists_;
  std::uint32_t freeNodes_ = kNone, freeSegments_ = kNone, freeFlows_ = kNone;
  // (segment, key) -> flow list: open addressing with linear probing, at most half full.
  std::vector<std::uint32_t> table_;
  std::uint64_t mask_ = 0;
  Signal ready_;
};

std::unique_ptr<downstreamQueue> newDownstreamQueue(std::size_t capacity);

}  // namespace kv::tunnel
