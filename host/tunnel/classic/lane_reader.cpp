#include "host/tunnel/classic/lane_reader.h"

#include "host/tunnel/dataplane/packets.h"

namespace kv::tunnel {

const ErrTag errDownlinkLaneMismatch{"downlink lane mismatch"};
const ErrTag errAuxiliaryControlMismatch{"auxiliary control mismatch"};

namespace asio = boost::asio;

clientDownlinkCheck::clientDownlinkCheck(int lanes, const ClientConfig& config, const wire::SessionId& session)
    : lanes_(lanes),
      seed_(std::span<const std::uint8_t, kFlowHashKeySize>(session)),
      v4_(config.ExpectedIP),
      v6Enabled_(config.EnableIPv6),
      v6_(config.ExpectedIPv6.valid() ? config.ExpectedIPv6 : IPv6Lease(config.ExpectedIP)) {}

Result<bool> clientDownlinkCheck::operator()(int lane, std::span<const std::uint8_t> packet, bool preCommit) const {
  if (preCommit && lane != 0) return Err::make(errDownlinkLaneMismatch);
  if (!preCommit && lanes_ > 1 && WSSFlowLane(packet, false, lanes_, seed_) != lane) {
    return Err::make(errDownlinkLaneMismatch);
  }
  auto a = ipPacket(packet);
  if (!a) return false;
  return a->destination == v4_ || (v6Enabled_ && a->destination == v6_);
}

Result<bool> validateClientDownlink(int lanes, int lane, std::span<const std::uint8_t> packet, bool preCommit,
                                    const ClientConfig& config, const wire::SessionId& session) {
  return clientDownlinkCheck(lanes, config, session)(lane, packet, preCommit);
}

namespace {

asio::awaitable<Err> readLane(laneReader& r, packetPool& pool) {
  for (;;) {
    // Data packets are handed to the device writer as a batch: it is woken once nothing more is
    // ready to read, and before anything else that may wait.
    if (!r.lane.stream->FrameBuffered()) r.downlink->wakeWriter();
    auto record = co_await readLaneRecord(r.ctx, r.lane, pool);
    if (!record) co_return record.error();
    // A record that does not open (forged, replayed, another session's) is dropped.
    if (record->unopened()) continue;
    const std::uint8_t kind = record->kind();
    if (kind == wire::kKindData) {
      auto ok = (*r.check)(r.index, record->payload(), false);
      if (!ok) co_return ok.error();
      if (!*ok) continue;
      if (r.index == 0 && r.health->pending()) r.health->addProgress();
      outbound packet = record->takeOutbound(pool);
      if (Err e = co_await r.downlink->enqueue(r.ctx, r.index, packet, true)) co_return e;
      continue;
    }
    if (r.index == 0) {
      r.downlink->wakeWriter();
      incoming in = record->takeIncoming();
      in.clientIndex = 0;
      if (Err e = co_await queueClientRecord(r.ctx, *r.records, *r.clock, kRecordHandOverLimit, std::move(in))) {
        co_return e;
      }
      r.wake->notify();
      continue;
    }
    // Echoes of the heartbeat copies sent on every lane come back here and mean nothing more.
    if (kind != wire::kKindControlReply) co_return Err::make(errAuxiliaryControlMismatch);
  }
}

}  // namespace

asio::awaitable<void> readDecodedClientLane(laneReader r) {
  packetPool pool(kRecordBufferSize);
  Err e = co_await readLane(r, pool);
  r.downlink->wakeWriter();
  if (!r.ctx.done()) r.cancel(e);
  // What ended the session, which may be another reader's error: a reader that only saw the end
  // ("context canceled") must not be the one the session reports.
  r.errors->trySend(r.ctx.cause());
  r.wake->notify();
}

}  // namespace kv::tunnel
