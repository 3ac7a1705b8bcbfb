#include "host/tunnel/dataplane/flow_binding.h"

#include <bit>
#include <cstring>
#include <random>

namespace kv::tunnel {

const ErrTag errFlowBindingCapacity{"flow binding capacity"};

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h ^= w;
  h *= 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

// Sequence numbers wrap: a - b > 0 in 32-bit signed arithmetic means a lies after b.
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

serverRecyclableBindings::serverRecyclableBindings(Clock& clock)
    : clock_(clock),
      slots_(std::make_unique<recyclableServerEntry[]>(kFlowBindingSlots)),
      index_(std::make_unique<std::uint16_t[]>(kIndexSize)) {
  // A seeded index, so that keys a remote side can choose do not pile into one probe run.
  std::random_device rd;
  seed_ = (std::uint64_t{rd()} << 32) ^ rd();
  for (std::size_t i = 0; i < kFlowBindingSlots; ++i) slots_[i].slot = static_cast<std::uint16_t>(i);
  std::fill_n(index_.get(), kIndexSize, kNoSlot);
  reusable_.fill(~std::uint64_t{0});
}

std::uint64_t serverRecyclableBindings::hashOf(const wssFlowKey& key) const {
  const std::uint8_t* b = key.bytes.data();
  std::uint64_t tail = 0;
  std::memcpy(&tail, b + 32, kFlowKeySize - 32);
  std::uint64_t h = seed_;
  h = mix(h, load64(b));
  h = mix(h, load64(b + 8));
  h = mix(h, load64(b + 16));
  h = mix(h, load64(b + 24));
  return mix(h, tail);
}

recyclableServerEntry* serverRecyclableBindings::findLocked(const wssFlowKey& key, std::uint64_t hash) {
  constexpr std::size_t mask = kIndexSize - 1;
  // The index is never more than half full, so every probe run ends at an empty cell.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint16_t s = index_[i];
    if (s == kNoSlot) return nullptr;
    recyclableServerEntry& e = slots_[s];
    if (e.hash_ == hash && e.key == key) return &e;
  }
}

void serverRecyclableBindings::insertLocked(recyclableServerEntry& e) {
  constexpr std::size_t mask = kIndexSize - 1;
  std::size_t i = e.hash_ & mask;
  while (index_[i] != kNoSlot) i = (i + 1) & mask;
  index_[i] = e.slot;
  ++indexed_;
}

void serverRecyclableBindings::eraseLocked(const recyclableServerEntry& e) {
  constexpr std::size_t mask = kIndexSize - 1;
  std::size_t i = e.hash_ & mask;
  while (index_[i] != e.slot) {
    if (index_[i] == kNoSlot) return;
    i = (i + 1) & mask;
  }
  // Backward shift instead of tombstones: later cells of the run move up when their home cell
  // does not lie between the hole and them, so lookups never need to skip deleted cells.
  index_[i] = kNoSlot;
  for (std::size_t j = (i + 1) & mask; index_[j] != kNoSlot; j = (j + 1) & mask) {
    const std::size_t home = slots_[index_[j]].hash_ & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    index_[i] = index_[j];
    index_[j] = kNoSlot;
    i = j;
  }
  --indexed_;
}

serverRecyclableBindings::captured serverRecyclableBindings::capture(std::span<const std::uint8_t> packet,
                                                                     bool outgoing, bool countStale) {
  tcpSegment seg;
  if (!tcpSegmentOf(packet, outgoing, seg)) return {nullptr, true};
  const std::uint64_t hash = hashOf(seg.key);
  std::lock_guard lock(mu_);
  recyclableServerEntry* e = findLocked(seg.key, hash);
  if (!e || e->frozen || e->retired) {
    if (countStale) stale_.fetch_add(1, std::memory_order_relaxed);
    return {nullptr, false};
  }
  trackLocked(*e, seg, outgoing);
  e->active = true;
  e->retain();
  return {e, true};
}

void serverRecyclableBindings::trackLocked(recyclableServerEntry& e, const tcpSegment& seg, bool outgoing) {
  const std::uint8_t flags = seg.flags;
  const bool syn = flags & kTcpSyn;
  const bool fin = flags & kTcpFin;
  const bool rst = flags & kTcpRst;
  const bool ackSet = flags & kTcpAck;

  // A fresh connection attempt from the device on a known key starts the tracking over; an
  // incoming SYN cannot, or a remote side could wipe what the device's side has shown.
  if (outgoing && (flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpAck)) == kTcpSyn) {
    e.fins = 0;
    e.reset = false;
    e.sequenceKnown = {false, false};
    e.pendingFINKnown = {false, false};
  }
  const int d = outgoing ? 0 : 1;
  const int o = 1 - d;
  const bool inOrder = e.sequenceKnown[d] && seg.seq == e.nextSequence[d];

  // A reset counts when it sits exactly at the expected sequence, or, before this direction's
  // sequence is known, when it acknowledges exactly what the other side has sent.
  if (rst && (inOrder || (!e.sequenceKnown[d] && ackSet && e.sequenceKnown[o] && seg.ack == e.nextSequence[o]))) {
    e.reset = true;
  }

  std::uint32_t end = seg.seq + seg.payload + (syn ? 1u : 0u);
  if (fin) {
    const std::uint32_t finEnd = end + 1;
    if (inOrder) {
      e.fins |= static_cast<std::uint8_t>(1u << d);
      e.pendingFINKnown[d] = false;
    } else if (e.sequenceKnown[d] && after(finEnd, e.nextSequence[d]) &&
               (!e.pendingFINKnown[d] || after(e.pendingFIN[d], finEnd))) {
      // Of several FINs ahead of the expected sequence the earliest wins.
      e.pendingFIN[d] = finEnd;
      e.pendingFINKnown[d] = true;
    }
    end = finEnd;
  }
  if (syn || inOrder) {
    e.nextSequence[d] = end;
    e.sequenceKnown[d] = true;
  }
  if (ackSet && e.sequenceKnown[o]) {
    // A FIN seen early counts once an in-order segment acknowledges exactly its position.
    if (inOrder && e.pendingFINKnown[o]) {
      if (seg.ack == e.pendingFIN[o]) e.fins |= static_cast<std::uint8_t>(1u << o);
      if (seg.ack == e.pendingFIN[o] || after(seg.ack, e.pendingFIN[o])) e.pendingFINKnown[o] = false;
    }
    if (after(seg.ack, e.nextSequence[o])) e.nextSequence[o] = seg.ack;
  }
  if (e.reset || e.fins != 0) e.last = clock_.now();
}

recyclableServerEntry* serverRecyclableBindings::locked::find(const wssFlowKey& key) {
  return t_.findLocked(key, t_.hashOf(key));
}

Result<recyclableServerEntry*> serverRecyclableBindings::locked::bind(const wssFlowKey& key, int lane, int poolChild) {
  const std::uint64_t hash = t_.hashOf(key);
  if (recyclableServerEntry* live = t_.findLocked(key, hash)) return live;
  recyclableServerEntry* e = nullptr;
  for (std::size_t w = 0; w < t_.reusable_.size() && !e; ++w) {
    for (std::uint64_t bits = t_.reusable_[w]; bits != 0; bits &= bits - 1) {
      recyclableServerEntry& c = t_.slots_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
      // A retired binding's packets may still be in flight; its slot waits for the last of them.
      if (c.bound && c.refs.load(std::memory_order_acquire) != 0) continue;
      e = &c;
      break;
    }
  }
  if (!e) return Err::make(errFlowBindingCapacity);
  t_.reusable_[e->slot / 64] &= ~(std::uint64_t{1} << (e->slot % 64));
  e->key = key;
  e->hash_ = hash;
  e->generation += 1;
  e->lane = lane;
  e->poolChild = poolChild;
  e->bound = true;
  e->fins = 0;
  e->reset = false;
  e->frozen = false;
  e->retired = false;
  e->last = {};
  e->active = true;
  e->quietSince = t_.clock_.now();
  e->nextSequence = {};
  e->sequenceKnown = {false, false};
  e->pendingFIN = {};
  e->pendingFINKnown = {false, false};
  t_.insertLocked(*e);
  return e;
}

void serverRecyclableBindings::locked::freeze(recyclableServerEntry& entry) {
  if (entry.bound && !entry.retired) entry.frozen = true;
}

bool serverRecyclableBindings::locked::retire(recyclableServerEntry& entry) {
  if (!entry.bound || entry.retired || !entry.frozen) return false;
  if (entry.refs.load(std::memory_order_acquire) != 0) return false;
  t_.eraseLocked(entry);
  entry.retired = true;
  t_.reusable_[entry.slot / 64] |= std::uint64_t{1} << (entry.slot % 64);
  return true;
}

recyclableServerEntry& serverRecyclableBindings::locked::slot(std::size_t i) { return t_.slots_[i]; }

std::size_t serverRecyclableBindings::locked::size() const { return t_.indexed_; }

}  // namespace kv::tunnel
