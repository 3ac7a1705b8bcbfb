#include "host/tunnel/classic/pipelines.h"

#include <algorithm>

#include "host/base/crypto.h"
#include "host/transport/stream.h"
#include "host/tunnel/client/executor.h"

namespace kv::tunnel {

const ErrTag errControlQueueFull{"client control queue full"};

namespace asio = boost::asio;

namespace {

// Packets the one lane of a session may hold before the dispatcher takes more from the device: a
// few batch writes' worth keeps its writer busy (the socket holds more unsent), and more would only
// stand in front of whatever comes next, a ping behind a saturating upload among it. What the lane
// cannot take then waits in the sending programs' sockets, whose own bounds keep it short.
constexpr int kLaneBacklog = 64;
// With more lanes than one the dispatcher never waits for a lane: that would hold up every packet
// behind on the device, whatever its lane, and tie every lane to the slowest one. A lane that holds
// this many takes no more; the packet is dropped, as a router's full queue drops it, and only that
// lane's flows slow down. The room is a few of a local sender's bursts (a large segment is cut into
// about 50 packets): measured with 64, a lone flow lost a third of its pace to the drops, with 256
// it kept it (and a ping behind a saturating upload waited about 2.4 ms).
constexpr int kLaneDropBacklog = 256;

}  // namespace

clientWSSPipelines::clientWSSPipelines(startArgs args)
    : args_(std::move(args)),
      admission_(newFairClientLaneAdmission(args_.lanes->count(), kAdmissionTotalCredit, kAdmissionReserve,
                                            kAdmissionLookahead)),
      seed_(std::span<const std::uint8_t, kFlowHashKeySize>(*args_.primary)) {
  for (int i = 0; i < args_.lanes->count(); ++i) {
    controls_.push_back(std::make_unique<Channel<clientControlRecord>>(kControlQueue));
    seats_.push_back(std::make_unique<laneSeat>());
  }
}

clientWSSPipelines::~clientWSSPipelines() { args_.ctx.removeOnEnd(closeHook_); }

std::shared_ptr<clientWSSPipelines> clientWSSPipelines::start(startArgs args) {
  std::shared_ptr<clientWSSPipelines> p(new clientWSSPipelines(std::move(args)));
  p->closeHook_ = p->args_.ctx.onEnd([lanes = p->args_.lanes] { lanes->close(); });
  // The readers write to the device from now on; the pipelines outlive them (the session joins
  // its readers before it lets go of the pipelines).
  clientDeviceSink sink;
  sink.ctx = p->args_.ctx;
  sink.write = p->args_.write;
  sink.tryWrite = p->args_.tryWrite;
  sink.failed = [raw = p.get()](Err e) { raw->fail(clientDeviceFailure(std::move(e))); };
  sink.wrote = [raw = p.get()](std::uint64_t n) { raw->countTraffic(raw->down_, n); };
  p->args_.downlink->attachDevice(std::move(sink));
  spawn(p->args_.deviceExecutor, p->writeDevice(p));
  const int lanes = p->args_.lanes->count();
  p->writers_.add(lanes);
  for (int i = 0; i < lanes; ++i) {
    spawnOnLane(laneExecutorOf(p->args_.laneExecutors, i, p->args_.executor), p->args_.executor, p->writeLane(p, i));
  }
  return p;
}

void clientWSSPipelines::fail(Err err) {
  if (!args_.ctx.done()) args_.cancel(std::move(err));
}

Err clientWSSPipelines::queueControl(int lane, std::uint8_t kind, std::span<const std::uint8_t> payload,
                                     std::function<void(MonoTime)> written) {
  if (kind < wire::kKindControl || kind > wire::kKindSwitchAck || payload.size() > wire::kMaxPayload) {
    return Err::make(wire::errInvalidRecord);
  }
  if (args_.ctx.done()) return args_.ctx.cause();
  auto& queue = *controls_[static_cast<std::size_t>(lane)];
  // The session task is the only producer, so room seen here is still there for the send; a
  // record never copied needs no wiping.
  if (queue.size() >= queue.capacity()) return Err::make(errControlQueueFull);
  clientControlRecord r;
  r.kind = kind;
  r.payload.assign(payload.begin(), payload.end());
  r.written = std::move(written);
  if (!queue.trySend(std::move(r))) return Err::make(errControlQueueFull);
  // The writer waits on its packet queue's signal; a control record must wake it as well.
  admission_->queue(lane).ready().notify();
  return {};
}

Err clientWSSPipelines::control(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  if (kind != wire::kKindControl) return queueControl(0, kind, payload, {});
  for (int i = 0; i < args_.lanes->count(); ++i) {
    if (Err e = queueControl(i, kind, payload, {})) return e;
  }
  return {};
}

Err clientWSSPipelines::heartbeat(clientPrimaryHealth& health, const heartbeatToken& token) {
  for (int i = 0; i < args_.lanes->count(); ++i) {
    std::function<void(MonoTime)> written;
    if (i == 0) written = [&health, token](MonoTime t) { health.sent(t, token); };
    if (Err e = queueControl(i, wire::kKindControl, token, std::move(written))) return e;
  }
  return {};
}

void clientWSSPipelines::countTraffic(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  if (counter.fetch_add(n, std::memory_order_acq_rel) == 0) args_.traffic->notify();
}

asio::awaitable<bool> clientWSSPipelines::forward(packetPayload& packet) {
  if (!args_.source(packet.data)) co_return true;  // released with the batch
  const int lanes = args_.lanes->count();
  const int lane = WSSFlowLane(packet.data, true, lanes, seed_);
  // Only the dispatch adds to a lane, so the lane holds no more than seen here when it enqueues.
  if (lanes > 1 && admission_->held(lane) >= kLaneDropBacklog) {
    countTraffic(dropped_, 1);
    co_return true;  // released with the batch
  }
  outbound out = outbound::from(std::move(packet));
  Err e = co_await admission_->enqueue(args_.ctx, lane, out);
  if (e) fail(e);
  co_return !e;  // a packet the admission did not take goes with `out`
}

asio::awaitable<bool> clientWSSPipelines::forwardBatch(std::span<packetPayload> batch) {
  if (args_.ctx.done()) co_return false;
  const int lanes = args_.lanes->count();
  if (lanes == 1) {
    // What the one lane cannot take at once waits in the sending programs' sockets, not here.
    if (Err ended = co_await admission_->waitHeldAtMost(args_.ctx, kLaneBacklog)) co_return false;
  }
  bool going = true;
  for (std::size_t i = 0; i < batch.size() && going; ++i) going = co_await forward(batch[i]);
  for (int lane = 0; lane < std::min(inlineLanes_, lanes) && going; ++lane) writeNow(lane);
  co_return going;
}

bool clientWSSPipelines::laneHasWork(int lane) {
  return admission_->queue(lane).depth() != 0 || controls_[static_cast<std::size_t>(lane)]->size() != 0;
}

Err clientWSSPipelines::sealBatch(int lane, laneSeat& seat, std::size_t& taken) {
  const clientLane& l = args_.lanes->lanes()[static_cast<std::size_t>(lane)];
  taken = admission_->queue(lane).popClientBatch(seat.batch);
  std::size_t used = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    const auto room = std::span<std::uint8_t>(seat.area).subspan(used + transport::kFrameHeader);
    auto sealed = l.sender->SealInto(room, wire::kKindData, seat.batch[i].payload);
    if (!sealed) return sealed.error();
    transport::PutFrameLength(seat.area.data() + used, *sealed);
    used += transport::kFrameHeader + *sealed;
    bytes += seat.batch[i].payload.size();
  }
  seat.held = used;
  seat.heldBytes = bytes;
  return Err();
}

void clientWSSPipelines::writeNow(int lane) {
  laneSeat& seat = *seats_[static_cast<std::size_t>(lane)];
  const clientLane& l = args_.lanes->lanes()[static_cast<std::size_t>(lane)];
  auto handOn = [&] {
    seat.role.store(laneSeat::kHanded, std::memory_order_release);
    admission_->queue(lane).ready().notify();
  };
  bool holding = false;
  for (;;) {
    if (!holding) {
      int free = laneSeat::kFree;
      if (!seat.role.compare_exchange_strong(free, laneSeat::kHeld, std::memory_order_acq_rel)) return;
      holding = true;
    }
    // Control records go first, and their writes may wait: the writer task's.
    if (controls_[static_cast<std::size_t>(lane)]->size() != 0) return handOn();
    std::size_t taken = 0;
    Err err = sealBatch(lane, seat, taken);
    if (!err && taken == 0) {
      // The holder looks at the lane again once it lets go, so nothing queued meanwhile waits.
      seat.role.store(laneSeat::kFree, std::memory_order_release);
      holding = false;
      if (!laneHasWork(lane)) return;
      continue;
    }
    Result<ByteStream::NowWritten> wrote = ByteStream::NowWritten::none;
    if (!err) {
      wrote = l.stream->TryWriteFramed(Bytes(seat.area.data(), seat.held));
      if (!wrote) err = wrote.error();
    }
    admission_->release(std::span<outbound>(seat.batch.data(), taken));
    if (err) {
      seat.held = 0;
      fail(err);
      seat.role.store(laneSeat::kFree, std::memory_order_release);
      return;
    }
    if (*wrote == ByteStream::NowWritten::none) return handOn();  // sealed, for the writer to send
    countTraffic(up_, seat.heldBytes);
    seat.held = 0;
    if (*wrote == ByteStream::NowWritten::owed) {
      seat.owed = true;
      return handOn();
    }
  }
}

asio::awaitable<Err> clientWSSPipelines::sendControl(int lane, clientControlRecord& record,
                                                     std::vector<std::uint8_t>& scratch) {
  const clientLane& l = args_.lanes->lanes()[static_cast<std::size_t>(lane)];
  auto n = l.sender->SealInto(scratch, record.kind, record.payload);
  Err e;
  if (!n) {
    e = n.error();
  } else {
    e = co_await l.stream->Write(args_.ctx, std::span<const std::uint8_t>(scratch.data(), *n));
    if (!e && record.written) record.written(args_.clock->now());
  }
  crypto::wipe(record.payload);
  co_return e;
}

// Each batch is sealed into the seat's area record by record, each behind its frame's length
// field, and leaves from there in one write. The area only ever holds sealed records: nothing to
// wipe. The task writes while it holds the seat, and lets it go once the lane has nothing for it.
asio::awaitable<void> clientWSSPipelines::writeLane([[maybe_unused]] std::shared_ptr<clientWSSPipelines> self, int lane) {
  laneSeat& seat = *seats_[static_cast<std::size_t>(lane)];
  const clientLane& l = args_.lanes->lanes()[static_cast<std::size_t>(lane)];
  downstreamQueue& queue = admission_->queue(lane);
  auto& controls = *controls_[static_cast<std::size_t>(lane)];
  Err err;
  bool holding = false;
  while (!args_.ctx.done() && !err) {
    if (!holding) {
      int handed = laneSeat::kHanded;
      int free = laneSeat::kFree;
      holding = seat.role.compare_exchange_strong(handed, laneSeat::kHeld, std::memory_order_acq_rel) ||
                seat.role.compare_exchange_strong(free, laneSeat::kHeld, std::memory_order_acq_rel);
      if (!holding) {
        // The dispatch writes the lane; it hands the seat on, or looks again once it lets go.
        if (Err ended = co_await queue.ready().wait(args_.ctx)) break;
        continue;
      }
    }
    if (seat.owed) {
      seat.owed = false;
      err = co_await l.stream->CompleteWrite(args_.ctx);
      continue;
    }
    if (seat.held > 0) {
      err = co_await l.stream->WriteFramed(args_.ctx, Bytes(seat.area.data(), seat.held));
      if (!err) countTraffic(up_, seat.heldBytes);
      seat.held = 0;
      continue;
    }
    if (auto c = controls.tryReceive()) {
      err = co_await sendControl(lane, *c, seat.scratch);
      continue;
    }
    if (queue.depth() == 0) {
      seat.role.store(laneSeat::kFree, std::memory_order_release);
      holding = false;
      if (laneHasWork(lane)) continue;
      if (Err ended = co_await queue.ready().wait(args_.ctx)) break;
      continue;
    }
    std::size_t taken = 0;
    err = sealBatch(lane, seat, taken);
    if (!err) err = co_await l.stream->WriteFramed(args_.ctx, Bytes(seat.area.data(), seat.held));
    admission_->release(std::span<outbound>(seat.batch.data(), taken));
    if (!err) countTraffic(up_, seat.heldBytes);
    seat.held = 0;
  }
  if (err) fail(err);
  writers_.done();
}

asio::awaitable<void> clientWSSPipelines::writeDevice([[maybe_unused]] std::shared_ptr<clientWSSPipelines> self) {
  co_await args_.downlink->serveDevice(args_.ctx);
  rxDone_.set();
}

asio::awaitable<void> clientWSSPipelines::join() {
  co_await writers_.wait(Context());
  admission_->drain();
  co_await rxDone_.wait(Context());
  for (auto& q : controls_) {
    while (auto c = q->tryReceive()) crypto::wipe(c->payload);
  }
}

}  // namespace kv::tunnel
