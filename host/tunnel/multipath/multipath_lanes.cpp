// The multipath session's packet tasks: one reader and one writer per connection of every owner,
// the uplink task between the device reader and the lanes, the device writer and the network
// watcher.

#include <array>
#include <cstring>

#include "host/base/crypto.h"
#include "host/connectionlease/lease.h"
#include "host/tunnel/client/renewal.h"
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

asio::awaitable<void> modernClient::write(ownerPtr owner, int slot, int w, clientLane lane) {
  const Context& octx = owner->ctx.ctx;
  // A WebSocket lane in slot 3 serves the pool's writer lanes too; every other writer its own.
  std::array<int, 4> served{w, w, w, w};
  int count = 1;
  if (slot == 3 && !owner->quic) served = {3, 4, 5, 6}, count = 4;
  std::vector<std::uint8_t> arena(kWriterArena);
  std::array<Bytes, 2 * kWriterBatch> frames{};
  std::array<outbound, kWriterBatch> batch{};
  std::vector<std::uint64_t> announced(kFlowBindingSlots, 0);
  int next = 0;
  Err failure;

  auto controlWrite = [&](modernControl& c) -> asio::awaitable<Err> {
    const bool renewal = c.body.size() >= connectionlease::kRenewalPrefix.size() &&
                         startsWith(c.body, connectionlease::kRenewalPrefix);
    std::int64_t sequence = 0;
    if (renewal && cfg.renewal) {
      sequence = renewalSequence(c.body);
      cfg.renewal->writeEvent("write_begin", clock.now(), sequence);
    }
    Err e;
    auto n = lane.sender->SealInto(arena, c.kind, c.body);
    if (!n) {
      e = n.error();
    } else {
      e = co_await lane.stream->Write(octx, std::span<const std::uint8_t>(arena.data(), *n));
      crypto::wipe(std::span<std::uint8_t>(arena.data(), *n));
    }
    if (renewal && cfg.renewal) cfg.renewal->writeEvent(e ? "write_failed" : "write_completed", clock.now(), sequence);
    if (!e && c.written) c.written(clock.now());
    crypto::wipe(c.body);
    co_return e;
  };
  auto takeControl = [&]() -> std::optional<modernControl> {
    for (int i = 0; i < count; ++i) {
      if (auto c = controls[static_cast<std::size_t>(served[static_cast<std::size_t>(i)])]->tryReceive()) return c;
    }
    return std::nullopt;
  };

  while (owner->live()) {
    if (auto c = takeControl()) {
      failure = co_await controlWrite(*c);
      if (failure) break;
      continue;
    }
    std::size_t n = 0;
    std::size_t nframes = 0;
    std::size_t used = 0;
    std::uint64_t bytes = 0;
    while (n < kWriterBatch && arena.size() - used >= kWriterTakeRoom && !failure) {
      bool took = false;
      for (int k = 0; k < count && !took; ++k) {
        const int q = served[static_cast<std::size_t>((next + k) % count)];
        if (admission->queue(q).pop(batch[n])) {
          took = true;
          next = (next + k + 1) % count;
        }
      }
      if (!took) break;
      outbound& p = batch[n++];
      if (p.flow) {
        const auto& b = static_cast<const recyclableServerEntry&>(*p.flow);
        if (announced[b.slot] != b.generation) {
          const auto notice = bindingNotice(b.slot, b.generation, b.key);
          auto sealed = lane.sender->SealInto(std::span<std::uint8_t>(arena).subspan(used), wire::kKindControl, notice);
          if (!sealed) {
            failure = sealed.error();
            break;
          }
          frames[nframes++] = Bytes(arena.data() + used, *sealed);
          used += *sealed;
          announced[b.slot] = b.generation;
        }
      }
      auto sealed = lane.sender->SealInto(std::span<std::uint8_t>(arena).subspan(used), wire::kKindData, p.payload);
      if (!sealed) {
        failure = sealed.error();
        break;
      }
      frames[nframes++] = Bytes(arena.data() + used, *sealed);
      used += *sealed;
      bytes += p.payload.size();
    }
    if (n == 0 && !failure) {
      if (Err ended = co_await admission->queue(w).ready().wait(octx)) break;
      continue;
    }
    if (!failure && !owner->live()) {
      failure = Err::make(errCanceled);
    } else if (!failure) {
      failure = co_await lane.stream->WriteBatch(octx, std::span<const Bytes>(frames.data(), nframes));
    }
    admission->release(std::span<outbound>(batch.data(), n));
    crypto::wipe(std::span<std::uint8_t>(arena.data(), used));
    frames = {};
    if (failure) {
      uncertainWrites.fetch_add(n, std::memory_order_relaxed);
      break;
    }
    up[static_cast<std::size_t>(w)].fetch_add(bytes, std::memory_order_relaxed);
  }
  crypto::wipe(arena);
  // A writer of the slot's next owner may be waiting on the same signal: pass on what this one
  // may have taken.
  for (int i = 0; i < count; ++i) admission->queue(served[static_cast<std::size_t>(i)]).ready().notify();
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
