// The multipath session's primary handoff: the primary moves onto a resumed connection without a
// new handshake, keeping its record sender and receiver, so no sequence is ever sent twice under
// the session's keys. A 20-second recovery window bounds the move and closes only once the new
// primary shows progress.

#include "host/base/crypto.h"
#include "host/tunnel/multipath/multipath_session.h"
#include "host/tunnel/multipath/primary_resume.h"
#include "host/tunnel/quic/quic_probe.h"

namespace kv::tunnel {

namespace asio = boost::asio;

MonoTime modernClient::beginPrimaryRecovery(MonoTime now) {
  std::lock_guard lock(mu);
  if (!progressUntil) {
    progressUntil = now + kRecoveryWindow;
    progressPending.store(true);
  }
  return *progressUntil;
}

void modernClient::primaryProgress(const ownerPtr& owner, MonoTime now) {
  if (!progressPending.load()) return;
  std::lock_guard lock(mu);
  if (progressUntil && owners[0] == owner && owner->live() && now < *progressUntil) {
    progressUntil.reset();
    progressPending.store(false);
  }
}

bool modernClient::primaryProgressExpired(MonoTime now) {
  if (!progressPending.load()) return false;
  std::lock_guard lock(mu);
  return progressUntil && now >= *progressUntil;
}

asio::awaitable<Err> modernClient::handoff(const Context& ctx, std::uint64_t atPath) {
  const MonoTime start = clock.now();
  auto prepared = co_await prepareClientPrimary(ctx, sess.ctx, cfg);
  if (!prepared) co_return prepared.error();
  bool published = false;
  struct closeUnlessPublished {
    modernClient& c;
    preparedPrimary& p;
    bool& published;
    ~closeUnlessPublished() {
      if (!published) p.close();
    }
  } guard{*this, *prepared, published};

  if (auto old = detach(0)) {
    co_await stopObserved(std::move(old));
  }
  // What was queued for the lost primary was sealed for no connection yet; it goes, wiped.
  while (auto r = controls[0]->tryReceive()) crypto::wipe(r->body);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu);
    generation = ++nextGeneration[0];
  }
  Err committed = co_await commitClientPrimary(ctx, *prepared->stream, generation, sid, secret, cfg.PrimaryResumeLabel);
  const bool current = !ctx.done() && path.load() == atPath;
  if (committed) co_return current ? committed : Err::make(errCanceled);
  if (!current) co_return Err::make(errCanceled);

  primary.stream = prepared->stream;
  primary.close = prepared->close;
  {
    std::lock_guard lock(mu);
    epoch = generation;
    qualified = false;
    promotionDrain.store(false);
    // The gateway's QUIC routing is bound to the primary's epoch: the new one is qualified anew.
    if (probe && probe->route_probe == kQUICEpochRouteProbe) nextProbe = MonoTime{};
  }
  health.clear();
  published = true;
  if (!publish(0, {primary}, false, generation, atPath)) co_return Err::make(errCanceled);
  event("primary_committed", 0, false, 0, clock.now() - start);
  if (cfg.OnMode) cfg.OnMode(path::Mode::Wss);
  co_return Err();
}

}  // namespace kv::tunnel
