// The multipath session's packet tasks: one reader and one writer per connection of every owner,
// the uplink task between the device reader and the lanes, the device writer and the network
// watcher.

#include <array>
#include <cstring>

#include "host/base/crypto.h"
#include "host/connectionlease/lease.h"
#include "host/tunnel/client/renewal.h"
#include "host/transport/stream.h"
#include "host/tunnel/multipath/multipath_session.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

bool startsWith(std::span<const std::uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// The renewal record's sequence: after the prefix, the record's JSON as the lease codec reads it.
std::int64_t renewalSequence(std::span<const std::uint8_t> body) {
  auto r = connectionlease::ParseRenewal(body);
  return r ? static_cast<std::int64_t>(r->Sequence) : 0;
}

}  // namespace

asio::awaitable<void> modernClient::read(ownerPtr owner, int slot, int w, clientLane lane) {
  packetPool pool(kRecordBufferSize);
  const Context& octx = owner->ctx.ctx;
  Err failure;
  for (;;) {
    // Data packets are handed to the device writer as a batch: it is woken once nothing more is
    // ready to read, and before anything else that may wait.
    if (!lane.stream->FrameBuffered()) down->wakeWriter();
    auto record = co_await readLaneRecord(octx, lane, pool);
    if (!record) {
      failure = record.error();
      break;
    }
    if (record->unopened()) {
      failure = record->unopened();
      break;
    }
    if (!current(slot, owner)) {
      down->wakeWriter();
      co_return;
    }
    const std::uint8_t kind = record->kind();
    std::span<std::uint8_t> payload = record->payload();
    if (kind == wire::kKindData) {
      auto a = ipPacket(payload);
      if (!a || !(a->destination == v4 || (cfg.EnableIPv6 && a->destination == v6))) {
        failure = Err::make(wire::errInvalidRecord);
        break;
      }
      auto got = flows.capture(payload, false);
      if (!got.ok) {
        drops.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (got.entry && (got.entry->lane != slot || (owner->quic && got.entry->poolChild != w - 2))) {
        got.entry->releaseRef();
        failure = Err::make(wire::errInvalidRecord);
        break;
      }
      if (slot == 0 && health.pending()) health.addProgress();
      int queue = w;
      if (slot == 3 && got.entry) queue = got.entry->poolChild >= 2 ? got.entry->poolChild + 2 : 3;
      const std::size_t size = payload.size();
      outbound packet = record->takeOutbound(pool);
      packet.flow = got.entry;
      if (Err e = co_await down->enqueue(octx, queue, packet, true)) {
        failure = e;
        break;
      }
      received[static_cast<std::size_t>(w)].fetch_add(size, std::memory_order_relaxed);
      if (slot == 0) primaryProgress(owner, clock.now());
      continue;
    }
    if (kind == wire::kKindControlReply) {
      if (slot == 0) {
        auto ack = gatewayRenewalAck(cfg.renewal.get(), payload, clock.now());
        if (ack.handled) {
          if (ack.err) {
            failure = ack.err;
            break;
          }
          primaryProgress(owner, clock.now());
          continue;
        }
        if (health.ack(payload, clock.now())) primaryProgress(owner, clock.now());
        answer(owner, payload);
      }
      if (startsWith(payload, kRetirePrefix)) retired(payload, slot);
      continue;
    }
    if (kind == wire::kKindControl) {
      if (Err e = control(octx, w, wire::kKindControlReply, payload)) {
        failure = e;
        break;
      }
      continue;
    }
    if (kind == wire::kKindSwitchAck) continue;
    failure = Err::make(wire::errInvalidRecord);
    break;
  }
  down->wakeWriter();
  co_await report(slot, std::move(owner), std::move(failure));
}

namespace {

// One connection's writer: the uplink and control queues it serves (a WebSocket lane in slot 3
// serves the pool's writer lanes too, every other writer its own), the arena its batches are
// sealed into, each record behind its frame's length field so that the batch leaves as it lies,
// and the binding generations it has announced on its connection. The arena only ever holds
// sealed records, so nothing in it needs wiping.
class modernWriter {
 public:
  modernWriter(modernClient& c, const ownerPtr& owner, int slot, int w, const clientLane& lane)
      : c_(c), owner_(owner), w_(w), lane_(lane), arena_(kWriterArena), announced_(kFlowBindingSlots, 0) {
    if (slot == 3 && !owner->quic) served_ = {3, 4, 5, 6}, count_ = 4;
  }

  // A control record waiting on any served lane, taken without waiting.
  std::optional<modernControl> takeControl() {
    for (int i = 0; i < count_; ++i) {
      if (auto c = c_.controls[static_cast<std::size_t>(served_[static_cast<std::size_t>(i)])]->tryReceive()) return c;
    }
    return std::nullopt;
  }

  // One control record alone, a renewal's write observed from its beginning to its outcome.
  asio::awaitable<Err> writeControl(modernControl& c) {
    const bool renewal = c.body.size() >= connectionlease::kRenewalPrefix.size() &&
                         startsWith(c.body, connectionlease::kRenewalPrefix) && c_.cfg.renewal;
    std::int64_t sequence = 0;
    if (renewal) {
      sequence = renewalSequence(c.body);
      c_.cfg.renewal->writeEvent("write_begin", c_.clock.now(), sequence);
    }
    Err e;
    auto n = lane_.sender->SealInto(arena_, c.kind, c.body);
    if (!n) {
      e = n.error();
    } else {
      e = co_await lane_.stream->Write(owner_->ctx.ctx, std::span<const std::uint8_t>(arena_.data(), *n));
    }
    if (renewal) c_.cfg.renewal->writeEvent(e ? "write_failed" : "write_completed", c_.clock.now(), sequence);
    if (!e && c.written) c.written(c_.clock.now());
    crypto::wipe(c.body);
    co_return e;
  }

  // Takes packets from the served queues in turn and seals each (after its binding notice where
  // this connection has not announced its binding yet) while the batch has room: the packets
  // taken, into `taken`; a sealing error leaves them there for finish().
  Err gather(std::size_t& taken) {
    taken = 0;
    used_ = 0;
    bytes_ = 0;
    while (taken < kWriterBatch && arena_.size() - used_ >= kWriterTakeRoom) {
      if (!takePacket(batch_[taken])) break;
      outbound& p = batch_[taken++];
      if (Err e = announce(p)) return e;
      if (Err e = seal(wire::kKindData, p.payload)) return e;
      bytes_ += p.payload.size();
    }
    return Err();
  }

  // Writes the gathered batch at once, unless the owner ended meanwhile.
  asio::awaitable<Err> send() {
    if (!owner_->live()) co_return Err::make(errCanceled);
    co_return co_await lane_.stream->WriteFramed(owner_->ctx.ctx, Bytes(arena_.data(), used_));
  }

  // Gives the batch's credit back and releases its packets; counts what a failure leaves
  // uncertain, or what was written.
  void finish(std::size_t taken, const Err& failure) {
    c_.admission->release(std::span<outbound>(batch_.data(), taken));
    if (failure) {
      c_.uncertainWrites.fetch_add(taken, std::memory_order_relaxed);
    } else {
      c_.up[static_cast<std::size_t>(w_)].fetch_add(bytes_, std::memory_order_relaxed);
    }
  }

  // A writer of the slot's next owner may be waiting on the same signals: passes on what this one
  // may have taken.
  void handOn() {
    for (int i = 0; i < count_; ++i) c_.admission->queue(served_[static_cast<std::size_t>(i)]).ready().notify();
  }

 private:
  bool takePacket(outbound& into) {
    for (int k = 0; k < count_; ++k) {
      const int q = served_[static_cast<std::size_t>((next_ + k) % count_)];
      if (c_.admission->queue(q).pop(into)) {
        next_ = (next_ + k + 1) % count_;
        return true;
      }
    }
    return false;
  }

  Err announce(const outbound& p) {
    if (!p.flow) return Err();
    const auto& b = static_cast<const recyclableServerEntry&>(*p.flow);
    if (announced_[b.slot] == b.generation) return Err();
    const auto notice = bindingNotice(b.slot, b.generation, b.key);
    if (Err e = seal(wire::kKindControl, notice)) return e;
    announced_[b.slot] = b.generation;
    return Err();
  }

  // One record sealed into the arena behind its frame's length field.
  Err seal(std::uint8_t kind, std::span<const std::uint8_t> body) {
    const auto room = std::span<std::uint8_t>(arena_).subspan(used_ + transport::kFrameHeader);
    auto sealed = lane_.sender->SealInto(room, kind, body);
    if (!sealed) return sealed.error();
    transport::PutFrameLength(arena_.data() + used_, *sealed);
    used_ += transport::kFrameHeader + *sealed;
    return Err();
  }

  modernClient& c_;
  const ownerPtr& owner_;
  const int w_;
  const clientLane& lane_;
  std::array<int, 4> served_{w_, w_, w_, w_};
  int count_ = 1;
  int next_ = 0;
  std::vector<std::uint8_t> arena_;
  std::size_t used_ = 0;
  std::uint64_t bytes_ = 0;
  std::array<outbound, kWriterBatch> batch_{};
  std::vector<std::uint64_t> announced_;
};

}  // namespace

asio::awaitable<void> modernClient::write(ownerPtr owner, int slot, int w, clientLane lane) {
  modernWriter writer(*this, owner, slot, w, lane);
  Err failure;
  while (owner->live() && !failure) {
    if (auto c = writer.takeControl()) {
      failure = co_await writer.writeControl(*c);
      continue;
    }
    std::size_t taken = 0;
    failure = writer.gather(taken);
    if (taken == 0 && !failure) {
      if (Err ended = co_await admission->queue(w).ready().wait(owner->ctx.ctx)) break;
      continue;
    }
    if (!failure) failure = co_await writer.send();
    writer.finish(taken, failure);
  }
  writer.handOn();
  if (failure) co_await report(slot, std::move(owner), std::move(failure));
}

// Waits for credit only while the lane has a connection to drain its queue. A lane whose slot is
// empty (a rebuild or a resume in progress) or whose owner ends during the wait gives no credit
// back until its next owner starts; waiting for it would hold up every flow behind this one
// uplink task, so a packet that finds no room then is dropped, as a link that is down drops it.
asio::awaitable<Err> modernClient::admit(int lane, outbound& packet) {
  for (;;) {
    switch (admission->tryEnqueue(lane, packet)) {
      case clientLaneAdmission::admitResult::admitted:
      case clientLaneAdmission::admitResult::deferred:
        co_return Err();
      case clientLaneAdmission::admitResult::fault:
        co_return Err::make(errLaneAdmissionAccounting);
      case clientLaneAdmission::admitResult::full:
        break;
    }
    ownerPtr owner;
    {
      std::lock_guard lock(mu);
      owner = owners[static_cast<std::size_t>(std::min(lane, 3))];
    }
    if (!owner || !owner->live() || (lane > 3 && !owner->quic)) {
      deadLaneDrops.fetch_add(1, std::memory_order_relaxed);
      co_return Err();  // released with `packet`
    }
    // The owner's context ends with the session's too: a wait on it needs no context of its own,
    // which would cost allocations for every packet that waits under a saturating upload.
    Err e = co_await admission->enqueue(owner->ctx.ctx, lane, packet);
    if (!e || sess.ctx.done()) co_return e;
    if (!owner->ctx.ctx.done()) co_return e;  // not the owner's end: the admission's own error
  }
}

namespace {
constexpr std::size_t kUplinkTake = 32;  // device packets taken from the queue at once
}  // namespace

asio::awaitable<void> modernClient::uplink() {
  std::array<packetPayload, kUplinkTake> batch;
  for (bool going = true; going;) {
    auto taken = co_await packets->receiveSome(sess.ctx, batch);
    if (!taken) {
      if (is(taken.error(), errChannelClosed)) sess.cancel(Err::make(errEOF));
      break;
    }
    for (std::size_t i = 0; i < *taken && going; ++i) going = co_await uplinkOne(batch[i]);
    for (std::size_t i = 0; i < *taken; ++i) batch[i].release();  // what was not forwarded
  }
  packetTasks.done();
}

asio::awaitable<bool> modernClient::uplinkOne(packetPayload& p) {
  if (!source(p.data)) co_return true;  // released with the batch
  auto r = co_await route(sess.ctx, p.data);
  if (!r) {
    if (!sess.ctx.done()) sess.cancel(r.error());
    co_return false;
  }
  if (r->drop) {
    frozenDrops.fetch_add(1, std::memory_order_relaxed);
    co_return true;
  }
  outbound out = outbound::from(std::move(p));
  out.flow = r->binding;
  if (Err e = co_await admit(r->lane, out)) {
    if (!sess.ctx.done()) sess.cancel(e);
    co_return false;
  }
  if (r->lane > 3) admission->queue(3).ready().notify();
  co_return true;
}

asio::awaitable<void> modernClient::writeDevice() {
  auto* writer = dynamic_cast<contextPacketWriter*>(device.get());
  std::array<packetPayload, kDeviceWriteBatch> batch;
  std::array<std::span<const std::uint8_t>, kDeviceWriteBatch> packets;
  for (;;) {
    auto taken = co_await down->takeBatch(sess.ctx, batch);
    if (!taken) break;
    const std::size_t n = *taken;
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
      packets[i] = batch[i].data;
      size += batch[i].data.size();
    }
    down->beginWrite();
    auto wrote = writer->WriteBatchContext(sess.ctx, std::span(packets).first(n));
    down->endWrite();
    for (std::size_t i = 0; i < n; ++i) batch[i].release();
    // Once the caller has ended, the run closes the device at once; a write that fails then is
    // no device failure, and ending the session for it would take the primary's writer down
    // before it has sent the primary stop notice that the main loop is queuing.
    if (!wrote && caller.done()) break;
    if (!wrote) {
      if (!sess.ctx.done()) sess.cancel(clientDeviceFailure(wrote.error()));
      break;
    }
    if (*wrote < size) {
      if (!sess.ctx.done()) sess.cancel(clientDeviceFailure(Err::make(errShortWrite)));
      break;
    }
  }
  packetTasks.done();
}

asio::awaitable<void> modernClient::watchNetwork() {
  if (cfg.NetworkChanges) {
    // The caller's end reaches this wait through the session's end or through its own hook.
    WithCancel both = withCancel(sess.ctx);
    ScopedHook callerGone(caller, [cancel = both.cancel] { cancel(); });
    for (;;) {
      auto notice = co_await cfg.NetworkChanges->receive(both.ctx);
      if (!notice) break;
      {
        std::lock_guard lock(mu);
        path.fetch_add(1);
        workerCancel();
      }
      requestHandoff(newClientHeartbeatTimeoutError());
    }
    both.cancel();
  } else {
    co_await sess.ctx.wait();
  }
  if (caller.done()) {
    std::lock_guard lock(mu);
    workerCancel();
  }
  watcherDone.set();
}

}  // namespace kv::tunnel
