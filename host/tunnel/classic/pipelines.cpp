#include "host/tunnel/classic/pipelines.h"

#include <algorithm>

#include "host/base/crypto.h"
#include "host/transport/stream.h"
#include "host/tunnel/client/executor.h"

namespace kv::tunnel {

const ErrTag errControlQueueFull{"client control queue full"};

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSealArea = 16384;
constexpr std::size_t kDispatchBatch = 32;  // device packets taken from the queue at once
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
  }
}

clientWSSPipelines::~clientWSSPipelines() { args_.ctx.removeOnEnd(closeHook_); }

std::shared_ptr<clientWSSPipelines> clientWSSPipelines::start(startArgs args) {
  std::shared_ptr<clientWSSPipelines> p(new clientWSSPipelines(std::move(args)));
  p->closeHook_ = p->args_.ctx.onEnd([lanes = p->args_.lanes] { lanes->close(); });
  spawn(p->args_.deviceExecutor, p->writeDevice(p));
  spawn(p->args_.executor, p->dispatch(p));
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

asio::awaitable<Err> clientWSSPipelines::forward(packetPayload packet) {
  if (!args_.source(packet.data)) co_return Err();  // released as it goes
  const int lanes = args_.lanes->count();
  const int lane = WSSFlowLane(packet.data, true, lanes, seed_);
  // Only the dispatcher adds to a lane, so the lane holds no more than seen here when it enqueues.
  if (lanes > 1 && admission_->held(lane) >= kLaneDropBacklog) {
    countTraffic(dropped_, 1);
    co_return Err();  // released as it goes
  }
  outbound out = outbound::from(std::move(packet));
  Err e = co_await admission_->enqueue(args_.ctx, lane, out);
  if (e) fail(e);
  co_return e;
}

asio::awaitable<void> clientWSSPipelines::dispatch(std::shared_ptr<clientWSSPipelines> self) {
  const int lanes = args_.lanes->count();
  writers_.add(lanes);
  for (int i = 0; i < lanes; ++i) {
    spawnOnLane(laneExecutorOf(args_.laneExecutors, i, args_.executor), args_.executor, writeLane(self, i));
  }
  std::array<packetPayload, kDispatchBatch> batch;
  for (bool going = true; going;) {
    if (lanes == 1) {
      Err ended = co_await admission_->waitHeldAtMost(args_.ctx, kLaneBacklog);
      if (ended) break;
    }
    auto taken = co_await args_.packets->receiveSome(args_.ctx, batch);
    if (!taken) {
      if (is(taken.error(), errChannelClosed)) fail(Err::make(errEOF));
      break;
    }
    for (std::size_t i = 0; i < *taken && going; ++i) going = !co_await forward(std::move(batch[i]));
    for (std::size_t i = 0; i < *taken; ++i) batch[i].release();  // what was not forwarded
  }
  co_await writers_.wait(Context());
  admission_->drain();
  txDone_.set();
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

// Each batch is sealed into the seal area record by record, each behind its frame's length field,
// and leaves from there in one write. The area only ever holds sealed records: nothing to wipe.
asio::awaitable<void> clientWSSPipelines::writeLane([[maybe_unused]] std::shared_ptr<clientWSSPipelines> self, int lane) {
  const clientLane& l = args_.lanes->lanes()[static_cast<std::size_t>(lane)];
  downstreamQueue& queue = admission_->queue(lane);
  auto& controls = *controls_[static_cast<std::size_t>(lane)];
  std::vector<std::uint8_t> seal(kSealArea);
  std::vector<std::uint8_t> scratch(kSealArea);
  std::array<outbound, kBatchPackets> batch{};
  Err err;
  while (!args_.ctx.done() && !err) {
    if (auto c = controls.tryReceive()) {
      err = co_await sendControl(lane, *c, scratch);
      continue;
    }
    if (queue.depth() == 0) {
      Err ended = co_await queue.ready().wait(args_.ctx);
      if (ended) break;
      continue;
    }
    const std::size_t n = queue.popClientBatch(batch);
    std::size_t used = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n && !err; ++i) {
      const auto room = std::span<std::uint8_t>(seal).subspan(used + transport::kFrameHeader);
      auto sealed = l.sender->SealInto(room, wire::kKindData, batch[i].payload);
      if (!sealed) {
        err = sealed.error();
        break;
      }
      transport::PutFrameLength(seal.data() + used, *sealed);
      used += transport::kFrameHeader + *sealed;
      bytes += batch[i].payload.size();
    }
    if (!err) err = co_await l.stream->WriteFramed(args_.ctx, Bytes(seal.data(), used));
    admission_->release(std::span<outbound>(batch.data(), n));
    if (!err) countTraffic(up_, bytes);
  }
  if (err) fail(err);
  writers_.done();
}

asio::awaitable<void> clientWSSPipelines::writeDevice([[maybe_unused]] std::shared_ptr<clientWSSPipelines> self) {
  clientDownlink& downlink = *args_.downlink;
  std::array<packetPayload, kDeviceWriteBatch> batch;
  std::array<std::span<const std::uint8_t>, kDeviceWriteBatch> packets;
  for (;;) {
    auto taken = co_await downlink.takeBatch(args_.ctx, batch);
    if (!taken) break;
    const std::size_t n = *taken;
    if (args_.ctx.done()) break;  // the packets go with the batch
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
      packets[i] = batch[i].data;
      size += batch[i].data.size();
    }
    downlink.beginWrite();
    Result<std::size_t> wrote = args_.write(args_.ctx, std::span(packets).first(n));
    downlink.endWrite();
    for (std::size_t i = 0; i < n; ++i) batch[i].release();
    if (args_.ctx.done()) break;
    if (!wrote) {
      fail(clientDeviceFailure(wrote.error()));
      break;
    }
    if (*wrote < size) {
      fail(clientDeviceFailure(Err::make(errShortWrite)));
      break;
    }
    countTraffic(down_, *wrote);
  }
  rxDone_.set();
}

asio::awaitable<void> clientWSSPipelines::join() {
  co_await txDone_.wait(Context());
  co_await rxDone_.wait(Context());
  for (auto& q : controls_) {
    while (auto c = q->tryReceive()) crypto::wipe(c->payload);
  }
}

}  // namespace kv::tunnel
