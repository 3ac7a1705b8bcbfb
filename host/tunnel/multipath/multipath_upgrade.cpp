// The multipath session's entry: the checks, the shared state, and the switch of the primary lane
// into multipath operation (the lane selector, then the lane switch) before any packet flows.

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/client/startup_trace.h"
#include "host/tunnel/multipath/multipath_session.h"

namespace kv::tunnel {

namespace asio = boost::asio;

namespace {

bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Reads the primary until the awaited reply; data that arrives first is held for the device.
asio::awaitable<Err> awaitReply(modernClient& c, std::uint8_t kind, std::span<const std::uint8_t> expected,
                                packetPool& pool) {
  for (;;) {
    packetBuffer* buffer = pool.get();
    auto frame = co_await c.primary.stream->ReadInto(c.sess.ctx, buffer->data());
    if (!frame) {
      packetBuffer::release(buffer);
      co_return frame.error();
    }
    if (!frame->inCallerBuffer()) {
      packetBuffer::release(buffer);
      buffer = nullptr;
    }
    auto opened = c.primary.receiver->OpenInPlace(frame->bytes);
    if (!opened) {
      packetBuffer::release(buffer);
      co_return opened.error();
    }
    const std::uint8_t got = opened->header.Kind;
    auto payload = opened->payload;
    if (got == kind && equalBytes(payload, expected)) {
      packetBuffer::release(buffer);
      co_return Err();
    }
    if (got == wire::kKindData) {
      auto a = ipv4(payload);
      if (!a || a->destination != c.v4) {
        packetBuffer::release(buffer);
        co_return Err::make(wire::errInvalidRecord);
      }
      packetPayload held = pool.copy(payload);
      packetBuffer::release(buffer);
      if (Err e = c.down->appendStartup(held)) co_return e;
      continue;
    }
    packetBuffer::release(buffer);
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
                                     const parallelOffer& offer, const primaryResumeOffer& resume,
                                     std::optional<quicProbeOffer> probe, ClientConfig config) {
  if (!dynamic_cast<contextPacketWriter*>(device.get())) co_return Err::make(errModernWriterRequired);
  if (Err e = validateClientParallelOffer(offer, true)) co_return e;

  const auto ex = unstranded(co_await asio::this_coro::executor);
  auto c = std::make_shared<modernClient>(ctx, std::move(config), primary, offer, resume, std::move(probe), ex);
  c->device = std::move(device);
  c->packets = packets;
  c->deviceErrors = deviceErrors;
  Clock& clock = c->clock;

  // Until forwarding starts, the caller's end closes the primary, which fails the exchange in
  // progress.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The work held keeps the network thread's io_context alive should the hook's lock turn out to
  // hold the last reference to the session.
  Context::HookId callerHook = ctx.onEnd([weak = std::weak_ptr<modernClient>(c), fired, ctx, work = trackedWork(ex)] {
    fired->store(true);
    auto cc = weak.lock();
    if (!cc) return;
    cc->sess.cancel(ctx.cause());
    cc->observeCleanup("transport_close", [l = cc->primary] {
      if (l.close) l.close();
    });
  });
  auto withdraw = [&] {
    if (callerHook) ctx.removeOnEnd(callerHook);
    callerHook = 0;
  };

  {
    auto secret = hexDecode(resume.secret);
    const bool ok = secret && secret->size() == c->secret.size();
    if (ok) std::copy(secret->begin(), secret->end(), c->secret.begin());
    if (secret) crypto::wipe(*secret);
    if (!ok) {
      withdraw();
      c->sess.cancel();
      co_return Err::make(errPrimaryResumeRejected);
    }
  }
  // With the pool offered the selector names it; this session does not take the pool yet, so it
  // names four WebSocket lanes either way.
  const auto selector = laneSelector();
  const auto sw = laneSwitch();

  packetPool pool(kRecordBufferSize);
  auto phase = [&](std::string_view name, auto&& step) -> asio::awaitable<Err> {
    const MonoTime start = clock.now();
    if (c->cfg.OnStartupEvent) c->cfg.OnStartupEvent(StartupEvent(c->sess.ctx, name, "begin", c->began, start, {}, clock));
    Err e = co_await step();
    if (c->cfg.OnStartupEvent) {
      c->cfg.OnStartupEvent(StartupEvent(c->sess.ctx, name, e ? "failed" : "end", c->began, start, e, clock));
    }
    co_return e;
  };
  Err failed = co_await phase("selector_write", [&] { return writeRecord(*c, wire::kKindControl, selector); });
  if (failed) {
    withdraw();
    c->sess.cancel();
    co_return failed;
  }
  failed = co_await phase("selector_ack", [&] { return awaitReply(*c, wire::kKindControlReply, selector, pool); });
  if (!failed) failed = co_await phase("switch_write", [&] { return writeRecord(*c, wire::kKindPathSwitch, sw); });
  if (!failed) failed = co_await phase("switch_ack", [&] { return awaitReply(*c, wire::kKindSwitchAck, sw, pool); });
  if (!failed) {
    if (c->cfg.OnReadyContext) {
      WithCancel ready = withTimeout(c->sess.ctx, clock, kModernReadyLimit);
      failed = co_await c->cfg.OnReadyContext(ready.ctx);
      ready.cancel();
    } else if (c->cfg.OnReady) {
      failed = c->cfg.OnReady();
    }
  }
  if (failed) {
    withdraw();
    c->sess.cancel();
    c->down->drain();
    co_return failed;
  }
  const bool removed = ctx.removeOnEnd(callerHook);
  callerHook = 0;
  if (!removed || fired->load() || ctx.done()) {
    c->sess.cancel(ctx.cause());
    c->down->drain();
    co_return ctx.cause();
  }
  if (c->cfg.OnStartupEvent) {
    c->cfg.OnStartupEvent(StartupEvent(c->sess.ctx, "forwarding", "end", c->began, clock.now(), {}, clock));
  }
  if (c->cfg.OnMode) c->cfg.OnMode(path::Mode::Wss);
  c->publish(0, {c->primary}, false, 1, std::nullopt);
  co_return co_await runModernLoop(c);
}

}  // namespace kv::tunnel
