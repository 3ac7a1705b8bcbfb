// The multipath session's entry: the checks, the shared state, and the switch of the primary lane
// into multipath operation (the lane selector, then the lane switch) before any packet flows.

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/stage.h"
#include "host/startup/startup_trace.h"
#include "host/tunnel/client/end_hook.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/multipath/multipath_session.h"
#include "host/tunnel/quic/quic_pool.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

// Turns a primary lane into a running multipath session. runModernClient checks the device and the
// offer, builds the shared session, then sends the lane selector and the lane switch in that
// order, waiting for each to be echoed before it goes on. Packets that arrive during those waits
// are held in the session for later delivery. Until forwarding starts a hook on the caller's
// context can close the primary; it must be disarmed before the lane is published and the session
// loop takes over.
bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Reads the primary until the awaited reply; data that arrives first is held for the device.
asio::awaitable<Err> awaitReply(modernClient& c, std::uint8_t kind, std::span<const std::uint8_t> expected,
                                packetPool& pool) {
  for (;;) {
    auto record = co_await readLaneRecord(c.sess.ctx, c.primary, pool);
    if (!record) co_return record.error();
    if (record->unopened()) co_return record->unopened();
    const std::uint8_t got = record->kind();
    auto payload = record->payload();
    // The awaited match is tested first: a control reply with other bytes falls through and is
    // skipped, while a switch acknowledgement with other bytes ends the wait with an error.
    if (got == kind && equalBytes(payload, expected)) co_return Err();
    if (got == wire::kKindData) {
      auto a = ipv4(payload);
      // Only IPv4 packets for this client's own address are held; one that fails this test fails
      // the whole switch.
      if (!a || a->destination != c.v4) co_return Err::make(wire::errInvalidRecord);
      packetPayload held = pool.copy(payload);
      if (Err e = c.down->appendStartup(held)) co_return e;
      continue;
    }
    if (got == wire::kKindControlReply) continue;
    co_return Err::make(wire::errInvalidRecord);
  }
}

asio::awaitable<Err> writeRecord(modernClient& c, std::uint8_t kind, std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, wire::kMinRecord + 16> sealed{};
  auto n = c.primary.sender->SealInto(sealed, kind, body);
  if (!n) co_return n.error();
  co_return co_await c.primary.stream->Write(c.sess.ctx, std::span<const std::uint8_t>(sealed.data(), *n));
}

}  // namespace

asio::awaitable<Err> runModernClient(const Context& ctx, std::shared_ptr<Device> device,
                                     Channel<packetPayload>* packets, Channel<Err>* deviceErrors, clientLane primary,
                                     const parallelOffer& offer, primaryResumeOffer resume,
                                     std::optional<quicProbeOffer> probe, ClientConfig config,
                                     std::vector<asio::any_io_executor> laneExecutors) {
  if (!dynamic_cast<contextPacketWriter*>(device.get())) co_return Err::make(errModernWriterRequired);
  if (Err e = validateClientParallelOffer(offer, true)) co_return e;

  const auto ex = unstranded(co_await asio::this_coro::executor);
  auto c = std::make_shared<modernClient>(ctx, std::move(config), primary, offer, std::move(resume), std::move(probe), ex,
                                          std::move(laneExecutors));
  c->device = std::move(device);
  c->packets = packets;
  c->deviceErrors = deviceErrors;
  Clock& clock = c->clock;

  // Until forwarding starts, the caller's end closes the primary, which fails the exchange in
  // progress. The work held keeps the network thread's io_context alive should the hook's lock turn
  // out to hold the last reference to the session.
  endHook callerHook(ctx, [weak = std::weak_ptr<modernClient>(c), ctx, work = trackedWork(ex)] {
    // The hook holds the session weakly, so a long-lived caller context does not keep it alive;
    // once the session is gone there is nothing to close.
    auto cc = weak.lock();
    if (!cc) return;
    cc->sess.cancel(ctx.cause());
    cc->observeCleanup("transport_close", [l = cc->primary] {
      if (l.close) l.close();
    });
  });

  {
    auto secret = hexDecode(c->resume.secret);
    const bool ok = secret && secret->size() == c->secret.size();
    if (ok) std::copy(secret->begin(), secret->end(), c->secret.begin());
    // The decoded copy is wiped even when its length is wrong, and the rejection waits until the
    // wipes are done.
    if (secret) crypto::wipe(*secret);
    // Its text is the secret as well: the 32 bytes are all the session keeps.
    crypto::wipe(c->resume.secret);
    crypto::wipe(resume.secret);
    if (!ok) {
      callerHook.disarm();
      c->sess.cancel();
      co_return Err::make(errPrimaryResumeRejected);
    }
  }
  // With the four-stream pool offered the selector names it.
  const auto selector = laneSelector(c->probe && c->probe->stream_pool == kQUICPoolKind);
  // Both messages live in this frame because the writes and waits below use views of them across
  // suspensions.
  const auto sw = laneSwitch();

  packetPool pool(kRecordBufferSize);
  // Brackets a step with a begin event and an end or failed event that share one start time. The
  // step is held by reference, so the result must be awaited in the same expression that creates
  // the lambda.
  auto phase = [&](std::string_view name, auto&& step) -> asio::awaitable<Err> {
    const MonoTime start = clock.now();
    if (c->cfg.OnStartupEvent) {
      c->cfg.OnStartupEvent(startup::StartupEvent(c->sess.ctx, name, "begin", c->began, start, {}, clock));
    }
    Err e = co_await step();
    if (c->cfg.OnStartupEvent) {
      c->cfg.OnStartupEvent(startup::StartupEvent(c->sess.ctx, name, e ? "failed" : "end", c->began, start, e, clock));
    }
    co_return e;
  };
  Err failed = co_await phase("selector_write", [&] { return writeRecord(*c, wire::kKindControl, selector); });
  // Nothing has been read yet, so there are no held packets to drain, unlike in the later
  // failures.
  if (failed) {
    callerHook.disarm();
    c->sess.cancel();
    co_return failed;
  }
  failed = co_await phase("selector_ack", [&] { return awaitReply(*c, wire::kKindControlReply, selector, pool); });
  if (!failed) failed = co_await phase("switch_write", [&] { return writeRecord(*c, wire::kKindPathSwitch, sw); });
  if (!failed) failed = co_await phase("switch_ack", [&] { return awaitReply(*c, wire::kKindSwitchAck, sw, pool); });
  if (!failed) {
    // The callback with a context wins when both are set, and its wait is bounded; an error from
    // either stops the session before forwarding.
    if (c->cfg.OnReadyContext) {
      WithCancel ready = withTimeout(c->sess.ctx, clock, kModernReadyLimit);
      failed = co_await c->cfg.OnReadyContext(ready.ctx);
      ready.cancel();
    } else if (c->cfg.OnReady) {
      failed = c->cfg.OnReady();
    }
  }
  if (failed) {
    callerHook.disarm();
    c->sess.cancel();
    c->down->drain();
    co_return failed;
  }
  // A failed disarm means the caller's end came first and the primary is being closed, so the held
  // packets are dropped and the caller's cause is returned.
  if (!callerHook.disarm()) {
    c->sess.cancel(ctx.cause());
    c->down->drain();
    co_return ctx.cause();
  }
  if (c->cfg.OnStartupEvent) {
    c->cfg.OnStartupEvent(startup::StartupEvent(c->sess.ctx, stageName(Stage::Forwarding), "end", c->began, clock.now(), {}, clock));
  }
  if (c->cfg.OnMode) c->cfg.OnMode(path::Mode::Wss);
  c->publish(0, {c->primary}, false, 1, std::nullopt);
  co_return co_await runModernLoop(c);
}

}  // namespace kv::tunnel
