/*
 * Keeps packets in a chain of segments: a packet without a TCP key is a segment alone, while
 * adjacent TCP packets share one, grouped by flow. push parses the headers before locking, then
 * files the packet in the tail segment, finding its flow through a hash table. Both pops serve the
 * head segment: peekLocked may bring another flow to the front for the ACK priority, then
 * takeLocked removes the front packet and rotates its flow, so the two must run in that order
 * under one lock. Links are array indices, and freed entries return to free lists through their
 * `next` fields.
 */
#include "host/tunnel/dataplane/downstream_queue.h"

#include "host/tunnel/dataplane/flow_key.h"

#include <algorithm>
#include <cstring>

namespace kv::tunnel {

namespace {

constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;
constexpr std::uint8_t kFlagsLow = 0x3f;  // FIN SYN RST PSH ACK URG; ECE and CWR lie above
constexpr std::uint8_t kFlagACK = 0x10;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The mask drops the top two bits, so a packet with only Don't Fragment set (0x4000) passes, while
// More Fragments (0x2000) or a nonzero offset counts as a fragment.
bool fragmented(const std::uint8_t* ip4) { return (be16(ip4 + 6) & 0x3fff) != 0; }  // MF or offset

// memcpy because header fields need not be aligned for a 64-bit load. The host's byte order is
// kept, which is enough for hashes compared only within this process.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// The flow's hash, read from the packet's own header fields rather than from the freshly built
// key (whose byte-wise stores would stall the word loads), with independent multiplies.
std::uint64_t hashHeaders(std::span<const std::uint8_t> p, std::size_t off) {
  std::uint64_t ports = load32(&p[off]);
  std::uint64_t h = 0;
  if ((p[0] >> 4) == 6) {
    h = load64(&p[8]) * 0x9e3779b97f4a7c15ULL ^ load64(&p[16]) * 0xc2b2ae3d27d4eb4fULL ^
        load64(&p[24]) * 0x165667b19e3779f9ULL ^ load64(&p[32]) * 0xd6e8feb86659fd93ULL ^
        (ports | 6ULL << 32) * 0xff51afd7ed558ccdULL;
  } else {
    // One load at offset 12 covers both IPv4 addresses. The version sits above the 32 port bits,
    // so it cannot collide with them.
    h = load64(&p[12]) * 0x9e3779b97f4a7c15ULL ^ (ports | 4ULL << 32) * 0xff51afd7ed558ccdULL;
  }
  return h ^ (h >> 31);
}

// The table is indexed by the low bits, so the segment and the header hash are mixed fully.
std::uint64_t hashFlow(std::uint32_t segment, std::uint64_t headers) {
  std::uint64_t h = headers ^ (std::uint64_t{segment} * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

}  // namespace

bool downstreamFlow::zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Lengths are checked before the fields they protect are read; a packet that fails a check gets
// the all-zero key.
downstreamFlow downstreamPacketFlow(std::span<const std::uint8_t> p) {
  downstreamFlow k;
  if (p.empty()) return k;
  std::size_t off = 0;
  std::uint8_t proto = 0;
  std::size_t addrLen = 0;
  const std::uint8_t* src = nullptr;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return k;
      off = std::size_t{p[0] & 0x0fu} * 4;
      std::size_t total = be16(&p[2]);
      // The stated length must hold the IP header plus 4 bytes of ports and fit in the buffer:
      // with a 20-byte header, a total of 23 is refused and 24 is accepted.
      if (off < 20 || total < off + 4 || total > p.size() || fragmented(p.data())) return k;
      proto = p[9];
      addrLen = 4;
      src = &p[12];
      break;
    }
    case 6: {
      if (p.size() < 44) return k;
      std::size_t total = std::size_t{be16(&p[4])} + 40;
      if (total < 44 || total > p.size()) return k;
      off = 40;
      // Only the first next-header field is looked at, so an IPv6 packet with an extension header
      // before TCP or UDP gets no key.
      proto = p[6];
      addrLen = 16;
      src = &p[8];
      break;
    }
    default:
      return k;
  }
  if (proto != kProtoTCP && proto != kProtoUDP) return k;
  k.bytes[0] = p[0] >> 4;
  k.bytes[1] = proto;
  std::memcpy(&k.bytes[2], src, addrLen);
  // In both IP versions the destination address directly follows the source, so one pointer serves
  // for both.
  std::memcpy(&k.bytes[18], src + addrLen, addrLen);
  std::memcpy(&k.bytes[34], &p[off], 4);
  return k;
}

namespace {

// What push needs of a packet, from one look at its headers.
struct scheduling {
  downstreamFlow key;
  std::uint64_t hash = 0;
  bool keyed = false;
  bool pureAck = false;
};

scheduling classify(std::span<const std::uint8_t> p) {
  scheduling s;
  std::size_t off = tcpHeaderOffset(p);
  if (off == 0) return s;
  s.key = downstreamPacketFlow(p);
  s.hash = hashHeaders(p, off);
  s.keyed = true;
  std::size_t tcpLen = static_cast<std::size_t>(p[off + 12] >> 4) * 4;
  // The TCP header must end exactly where the buffer does; even one byte after it makes the packet
  // count as data.
  s.pureAck = off + tcpLen == p.size() && (p[off + 13] & kFlagsLow) == kFlagACK;
  return s;
}

}  // namespace

downstreamFlow clientSchedulingFlow(std::span<const std::uint8_t> p) {
  if (tcpHeaderOffset(p) == 0) return {};
  return downstreamPacketFlow(p);
}

bool clientPureACK(std::span<const std::uint8_t> p) { return classify(p).pureAck; }

downstreamQueue::downstreamQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      nodes_(capacity_),
      segments_(capacity_),
      flowLists_(capacity_) {
  // Every packet needs at most one node, one segment and one flow list, so `capacity` of each is
  // enough and no push can run out of them.
  for (std::uint32_t i = 0; i < capacity_; ++i) {
    nodes_[i].next = i + 1 < capacity_ ? i + 1 : kNone;
    segments_[i].next = i + 1 < capacity_ ? i + 1 : kNone;
    flowLists_[i].next = i + 1 < capacity_ ? i + 1 : kNone;
  }
  freeNodes_ = freeSegments_ = freeFlows_ = 0;
  // A power of two lets `& mask_` replace a modulo, and at least twice the capacity leaves empty
  // cells to end each probe. A capacity of 504 gives 1,024 slots.
  std::size_t slots = 2;
  while (slots < 2 * capacity_) slots <<= 1;
  table_.assign(slots, kNone);
  mask_ = slots - 1;
}

std::unique_ptr<downstreamQueue> newDownstreamQueue(std::size_t capacity) {
  return std::make_unique<downstreamQueue>(capacity);
}

void downstreamQueue::setAckPriority(bool on) {
  std::lock_guard lock(mu_);
  ackPriority_ = on;
}

// The alloc functions do not check for an empty free list; push refuses a packet at full capacity
// before calling them.
std::uint32_t downstreamQueue::allocNode() {
  std::uint32_t n = freeNodes_;
  freeNodes_ = nodes_[n].next;
  nodes_[n].next = kNone;
  return n;
}

std::uint32_t downstreamQueue::allocSegment() {
  std::uint32_t s = freeSegments_;
  freeSegments_ = segments_[s].next;
  // A full reset, so the flow and ACK counts of the previous use do not leak into the new segment.
  segments_[s] = segment{};
  return s;
}

std::uint32_t downstreamQueue::allocFlow() {
  std::uint32_t f = freeFlows_;
  freeFlows_ = flowLists_[f].next;
  flowLists_[f].prev = flowLists_[f].next = kNone;
  flowLists_[f].head = flowLists_[f].tail = kNone;
  return f;
}

void downstreamQueue::appendSegment(std::uint32_t s) {
  segments_[s].prev = segTail_;
  segments_[s].next = kNone;
  if (segTail_ != kNone) {
    segments_[segTail_].next = s;
  } else {
    segHead_ = s;
  }
  segTail_ = s;
}

void downstreamQueue::removeSegment(std::uint32_t s) {
  segment& g = segments_[s];
  if (g.prev != kNone) {
    segments_[g.prev].next = g.next;
  } else {
    segHead_ = g.next;
  }
  if (g.next != kNone) {
    segments_[g.next].prev = g.prev;
  } else {
    segTail_ = g.prev;
  }
  // `next` becomes the free-list link here, so the neighbours have to be joined first.
  g.next = freeSegments_;
  freeSegments_ = s;
}

// Changes only the service order. The table entry and the segment's counts stay, since a flow
// being rotated or brought forward is still in the segment.
void downstreamQueue::unlinkFlow(std::uint32_t f) {
  flowList& l = flowLists_[f];
  segment& g = segments_[l.segment];
  if (l.prev != kNone) {
    flowLists_[l.prev].next = l.next;
  } else {
    g.head = l.next;
  }
  if (l.next != kNone) {
    flowLists_[l.next].prev = l.prev;
  } else {
    g.tail = l.prev;
  }
  l.prev = l.next = kNone;
}

void downstreamQueue::appendFlow(std::uint32_t s, std::uint32_t f) {
  segment& g = segments_[s];
  flowList& l = flowLists_[f];
  l.segment = s;
  l.prev = g.tail;
  l.next = kNone;
  if (g.tail != kNone) {
    flowLists_[g.tail].next = f;
  } else {
    g.head = f;
  }
  g.tail = f;
}

// Ends at an empty cell, which the half-full table guarantees. The full hash is compared first, so
// the 38-byte key is rarely compared for a different flow.
std::uint32_t downstreamQueue::findFlow(std::uint32_t s, const downstreamFlow& k, std::uint64_t h) const {
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    std::uint32_t f = table_[i];
    if (f == kNone) return kNone;
    if (flowLists_[f].hash == h && flowLists_[f].segment == s && flowLists_[f].key == k) return f;
  }
}

void downstreamQueue::insertFlow(std::uint32_t f) {
  std::uint64_t i = flowLists_[f].hash & mask_;
  while (table_[i] != kNone) i = (i + 1) & mask_;
  table_[i] = f;
}

// Backward-shift deletion keeps the probe chains whole without tombstones, so a long-lived queue
// never degrades.
void downstreamQueue::eraseFlow(std::uint32_t f) {
  std::uint64_t i = flowLists_[f].hash & mask_;
  while (table_[i] != f) i = (i + 1) & mask_;
  for (std::uint64_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
    std::uint32_t g = table_[j];
    if (g == kNone) break;
    std::uint64_t home = flowLists_[g].hash & mask_;
    // g may move into the hole at i when its home does not lie cyclically in (i, j].
    bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    // With 8 slots, a hole at 7 and an entry at 0 whose home is 7, the entry moves into the hole;
    // left at 0, a lookup starting at 7 would stop at the hole and miss it. An entry at 1 with
    // home 0 stays.
    if (!between) {
      table_[i] = g;
      i = j;
    }
  }
  table_[i] = kNone;
}

downstreamQueue::pushResult downstreamQueue::push(outbound& packet) {
  // Parsed before locking: only the IP and TCP headers are read.
  scheduling c = classify(packet.payload);
  const downstreamFlow& k = c.key;
  bool keyed = c.keyed;
  bool pure = c.pureAck;
  std::size_t size = 0;
  {
    std::lock_guard lock(mu_);
    // Refused before the move, so the caller still holds the packet.
    if (size_ == capacity_) return {size_, false};
    std::uint32_t n = allocNode();
    nodes_[n].packet = std::move(packet);
    nodes_[n].pureAck = pure;
    if (!keyed) {
      std::uint32_t s = allocSegment();
      segments_[s].control = true;
      segments_[s].item = n;
      appendSegment(s);
    } else {
      std::uint32_t s = segTail_;
      // A TCP packet never joins a segment ahead of an unkeyed packet. For TCP, UDP, TCP this
      // makes three segments, so the last cannot overtake the UDP packet even when it belongs to
      // the first one's flow.
      if (s == kNone || segments_[s].control) {
        s = allocSegment();
        appendSegment(s);
      }
      std::uint64_t h = hashFlow(s, c.hash);
      std::uint32_t f = findFlow(s, k, h);
      if (f == kNone) {
        f = allocFlow();
        flowLists_[f].key = k;
        flowLists_[f].hash = h;
        appendFlow(s, f);
        insertFlow(f);
        ++segments_[s].flows;
      }
      flowList& l = flowLists_[f];
      // Only a flow just allocated is empty here, because takeLocked frees a flow with its last
      // packet. A later packet does not change the flow's head, so `ackHeads` stays as it is.
      if (l.head == kNone) {
        l.head = l.tail = n;
        if (pure) ++segments_[s].ackHeads;
      } else {
        nodes_[l.tail].next = n;
        l.tail = n;
      }
    }
    size = ++size_;
    depth_.store(size_, std::memory_order_release);
  }
  if (size == 1) ready_.notify();
  return {size, true};
}

// The queue must not be empty. Calling it again without a push or take between gives the same
// node, since the flow moved to the front already matches what is wanted.
std::uint32_t downstreamQueue::peekLocked() {
  segment& g = segments_[segHead_];
  if (g.control) return g.item;
  if (ackPriority_) {
    // After four pure ACKs in a row a flow led by data is wanted instead. If every flow is led by
    // an ACK, the front one is served anyway and the burst stays at the limit.
    bool want = ackBurst_ < kAckBurstLimit;
    // With no flow (or every flow) led by a pure ACK the scan could not move anything.
    bool possible = want ? g.ackHeads > 0 : g.ackHeads < g.flows;
    if (possible && nodes_[flowLists_[g.head].head].pureAck != want) {
      std::uint32_t f = flowLists_[g.head].next;
      while (f != kNone && nodes_[flowLists_[f].head].pureAck != want) f = flowLists_[f].next;
      if (f != kNone) {
        unlinkFlow(f);
        flowList& l = flowLists_[f];
        l.next = g.head;
        // The scan began after the front flow, so unlinking `f` left `g.head` unchanged and it is
        // still the old front.
        flowLists_[g.head].prev = f;
        g.head = f;
      }
    }
  }
  return flowLists_[g.head].head;
}

void downstreamQueue::takeLocked(outbound& out) {
  std::uint32_t s = segHead_;
  segment& g = segments_[s];
  std::uint32_t n = kNone;
  if (g.control) {
    n = g.item;
    ackBurst_ = 0;
    removeSegment(s);
  } else {
    std::uint32_t f = g.head;
    flowList& l = flowLists_[f];
    n = l.head;
    bool pure = nodes_[n].pureAck;
    ackBurst_ = pure ? std::min(ackBurst_ + 1, kAckBurstLimit) : 0;
    l.head = nodes_[n].next;
    if (pure) --g.ackHeads;
    if (l.head == kNone) {
      l.tail = kNone;
      unlinkFlow(f);
      // The table entry must go before the list is reused, because eraseFlow finds its cell
      // through the flow's stored hash.
      eraseFlow(f);
      l.next = freeFlows_;
      freeFlows_ = f;
      if (--g.flows == 0) removeSegment(s);
    } else {
      if (nodes_[l.head].pureAck) ++g.ackHeads;
      // Flows A and B with two packets each leave as A1, B1, A2, B2.
      if (g.flows > 1) {  // one packet per flow per turn
        unlinkFlow(f);
        appendFlow(s, f);
      }
    }
  }
  out = std::move(nodes_[n].packet);
  nodes_[n].next = freeNodes_;
  freeNodes_ = n;
  --size_;
}

bool downstreamQueue::pop(outbound& out) {
  std::lock_guard lock(mu_);
  if (size_ == 0) return false;
  peekLocked();
  takeLocked(out);
  depth_.store(size_, std::memory_order_release);
  return true;
}

std::size_t downstreamQueue::popClientBatch(std::span<outbound> room) {
  std::lock_guard lock(mu_);
  // Including `size_` in the limit keeps peekLocked from running on an empty queue.
  std::size_t limit = std::min({room.size(), kBatchPackets, size_});
  std::size_t taken = 0;
  std::size_t bytes = 0;
  while (taken < limit) {
    const outbound& next = nodes_[peekLocked()].packet;
    std::size_t cost = next.payload.size() + kBatchRecordOverhead;
    // With 1,280-byte payloads each record costs 1,330: twelve make 15,960, and a thirteenth would
    // reach 17,290, so it stays queued. The first packet skips the test, so an oversized one
    // cannot block the queue.
    if (taken > 0 && (next.kind != wire::kKindData || bytes + cost > kBatchBytes)) break;
    bytes += cost;
    // Read before takeLocked, which moves the packet out and frees the node that `next` refers to.
    bool data = next.kind == wire::kKindData;
    takeLocked(room[taken++]);
    if (!data) break;  // a record of another kind goes alone
  }
  depth_.store(size_, std::memory_order_release);
  return taken;
}

}  // namespace kv::tunnel
