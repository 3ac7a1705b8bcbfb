// Flow routing and retirement in the multipath session: each new TCP connection goes to the
// least-loaded live lane, starting from a rotating position; a closed connection's binding is
// retired together with the gateway before its slot can be reused.

#include <algorithm>
#include <limits>

#include "host/tunnel/multipath/multipath_session.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

// Whether lanes 0 to 2 can take the new flows that would otherwise go to lane 3: the device writer
// is idle and one of them is active with its load below the admission reserve.
bool roomBesideLaneThree(const std::array<bool, kModernWriterLanes>& active, const modernClient::laneLoads& l) {
  if (l.writing) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (active[i] && l.load[i] < kAdmissionReserve) return true;
  }
  return false;
}

}  // namespace

int modernClient::writerLaneOf(const recyclableServerEntry& e) {
  if (e.lane < 3) return e.lane;
  return e.poolChild >= 2 && e.poolChild <= 4 ? e.poolChild + 2 : 3;
}

asio::awaitable<Result<routed>> modernClient::route(const Context& ctx, std::span<const std::uint8_t> packet) {
  // Nearly every packet belongs to a flow that is already bound: one look-up under the table's
  // lock, without the lanes' state, which only a new binding needs.
  const auto bound = flows.capture(packet, true, false);
  if (bound.entry) co_return routed{writerLaneOf(*bound.entry), bound.entry, false};
  if (bound.ok) co_return routed{0, nullptr, false};  // no TCP flow
  tcpSegment seg;
  if (!tcpSegmentOf(packet, true, seg)) co_return routed{0, nullptr, false};
  const bool syn = (seg.flags & (kTcpSyn | kTcpFin | kTcpRst | kTcpAck)) == kTcpSyn;
  for (;;) {
    const std::array<bool, kModernWriterLanes> active = activeLanes();
    const bool quic = active[4];
    int lane = -1;
    bool frozen = false;
    {
      auto t = flows.lock();
      recyclableServerEntry* b = t.find(seg.key);
      if (!b) {
        std::array<bool, kModernWriterLanes> candidate = active;
        if (promotionOwner != 0) candidate[3] = candidate[4] = candidate[5] = candidate[6] = false;
        const laneLoads l = loads();
        const auto& load = l.load;
        if (syn && promotionDrain.load() && !quic && roomBesideLaneThree(active, l)) candidate[3] = false;
        std::array<int, kModernWriterLanes> order{};
        int orderSize = 0;
        const std::uint32_t r = routeCursor;
        if (quic) {
          for (int j = 0; j < 4; ++j) order[static_cast<std::size_t>(orderSize++)] = 3 + static_cast<int>((r + j) % 4);
          for (int k = 0; k < 3; ++k) order[static_cast<std::size_t>(orderSize++)] = static_cast<int>((r + k) % 3);
        } else {
          for (int j = 0; j < 4; ++j) order[static_cast<std::size_t>(orderSize++)] = static_cast<int>((r + j) % 4);
        }
        int chosen = -1;
        for (int j = 0; j < orderSize; ++j) {
          const int c = order[static_cast<std::size_t>(j)];
          if (!candidate[static_cast<std::size_t>(c)]) continue;
          if (chosen < 0 || load[static_cast<std::size_t>(c)] < load[static_cast<std::size_t>(chosen)]) chosen = c;
        }
        if (chosen >= 0) {
          auto made = t.bind(seg.key, std::min(chosen, 3), chosen >= 3 ? chosen - 2 : 0);
          if (!made) co_return made.error();
          b = *made;
          bindings[static_cast<std::size_t>(chosen)].fetch_add(1, std::memory_order_relaxed);
          ++routeCursor;
        }
      }
      if (b) {
        lane = writerLaneOf(*b);
        frozen = b->frozen;
      }
    }
    // A packet of a flow frozen for retirement is dropped rather than held: the one uplink task
    // waiting on it would hold up every other flow until the gateway's reply, which may take as
    // long as a lane rebuild. TCP sends it again; once retired, the key gets a new binding.
    if (frozen) co_return routed{lane, nullptr, true};
    if (lane >= 0) {
      auto got = flows.capture(packet, true);
      if (got.ok && got.entry) co_return routed{writerLaneOf(*got.entry), got.entry, false};
      continue;  // frozen or retired meanwhile: look again
    }
    if (Err e = co_await flowChanged.wait(ctx)) co_return ctx.cause();
  }
}

void modernClient::retireClosed() {
  std::array<std::vector<retireEntry>, kModernWriterLanes> requests;
  const MonoTime now = clock.now();
  {
    auto t = flows.lock();
    for (std::size_t i = 0; i < kFlowBindingSlots; ++i) {
      recyclableServerEntry& b = t.slot(i);
      if (!b.bound || b.retired) continue;
      if (b.active) {
        b.active = false;
        b.quietSince = now;
      }
      if (b.refs.load(std::memory_order_acquire) != 0) continue;
      const bool closed = b.closing() && now - b.last >= kRetireIdle;
      if (!closed && now - b.quietSince < kRetireAbandoned) continue;
      auto& r = requests[static_cast<std::size_t>(writerLaneOf(b))];
      if (r.size() >= kRetireEntries) continue;
      r.push_back({b.slot, b.generation});
      t.freeze(b);
    }
  }
  for (int w = 0; w < kModernWriterLanes; ++w) {
    const auto& r = requests[static_cast<std::size_t>(w)];
    if (r.empty()) continue;
    const auto body = retireRequest(r);
    (void)control(sess.ctx, w, wire::kKindControl, body);  // a full queue drops it: the next pass offers it again
  }
}

void modernClient::retired(std::span<const std::uint8_t> reply, int slot) {
  auto entries = parseRetireReply(reply);
  if (!entries) return;
  bool any = false;
  {
    auto t = flows.lock();
    for (const auto& e : *entries) {
      if (e.slot >= kFlowBindingSlots) continue;
      recyclableServerEntry& b = t.slot(e.slot);
      if (!b.bound || b.lane != slot || b.generation != e.generation || !b.frozen) continue;
      any |= t.retire(b);
    }
  }
  if (any) flowChanged.notify();
}

std::optional<std::uint64_t> modernClient::beginPromotion() {
  const std::array<bool, kModernWriterLanes> active = activeLanes();
  auto t = flows.lock();
  if (promotionOwner != 0 || promotionSerial == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  for (std::size_t i = 0; i < kFlowBindingSlots; ++i) {
    const recyclableServerEntry& b = t.slot(i);
    if (!b.bound || b.lane != 3) continue;
    // A retired binding still referenced has packets in flight toward the lane being replaced.
    if (!b.retired || b.refs.load(std::memory_order_acquire) != 0) return std::nullopt;
  }
  if (!roomBesideLaneThree(active, loads())) return std::nullopt;
  promotionOwner = ++promotionSerial;
  return promotionOwner;
}

void modernClient::endPromotion(std::uint64_t token) {
  bool ended = false;
  {
    auto t = flows.lock();
    if (token != 0 && token == promotionOwner) {
      promotionOwner = 0;
      ended = true;
    }
  }
  if (ended) flowChanged.notify();
}

bool modernClient::laneThreeClear() {
  auto t = flows.lock();
  for (std::size_t i = 0; i < kFlowBindingSlots; ++i) {
    const recyclableServerEntry& b = t.slot(i);
    if (b.bound && !b.retired && b.lane == 3) return false;
  }
  return true;
}

}  // namespace kv::tunnel
