#include "testbed/gateway/multipath.h"

#include <cstring>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/base/encoding.h"
#include "host/base/runtime.h"
#include "host/base/sync.h"
#include "testbed/gateway/packets.h"
#include "testbed/gateway/records.h"
#include "testbed/gateway/tunnel.h"

namespace kv::testbed {

namespace asio = boost::asio;

namespace {

// Runs `task` on `ex` itself, not on a strand of its own as spawn() would: a connection that
// names where its steps run gets its tasks there.
void runOn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) std::abort();
  });
}

constexpr std::size_t kBindingSlots = 4096;
constexpr std::string_view kSelector = "vt-lanes-f-v2";
constexpr std::string_view kPoolSelector = "vt-lanes-q4-v1";  // when the Welcome offered the QUIC pool
constexpr std::string_view kRebuild = "vt-r1:";
constexpr std::string_view kNotice = "vt-fb2:";
constexpr std::string_view kRetire = "vt-fr2:";
constexpr std::string_view kStop = "vt-primary-stop1";
constexpr std::string_view kRenewal = "vt-renew-v1:";

bool startsWith(std::span<const std::uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A lane selector: its label, zeros, and the lane count 4.
bool isSelector(std::span<const std::uint8_t> p, std::string_view label) {
  if (p.size() != 16 || !startsWith(p, label)) return false;
  for (std::size_t i = label.size(); i < 15; ++i) {
    if (p[i] != 0) return false;
  }
  return p[15] == 4;
}

bool isSwitch(std::span<const std::uint8_t> p) {
  static constexpr std::array<std::uint8_t, 9> kSwitch{0, 0, 0, 0, 0, 0, 0, 1, 2};
  return p.size() == kSwitch.size() && std::equal(p.begin(), p.end(), kSwitch.begin());
}

// A UDP packet from a remote address to the device, for the data sent during the upgrade.
std::vector<std::uint8_t> upgradePacket(const IpAddr& device, int n) {
  std::vector<std::uint8_t> p(28 + 16, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = 0;
  p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  const std::array<std::uint8_t, 4> remote{198, 51, 100, 9};
  std::copy(remote.begin(), remote.end(), p.begin() + 12);
  const auto d = device.bytes4();
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[20] = 0x23;
  p[21] = 0x28;  // port 9000
  p[22] = static_cast<std::uint8_t>(n >> 8);
  p[23] = static_cast<std::uint8_t>(n);
  p[24] = 0;
  p[25] = static_cast<std::uint8_t>(p.size() - 20);
  p[26] = p[27] = 0;
  return p;
}

}  // namespace

// One connection in (or waiting for) a slot.
struct mpConn {
  mpLane lane;
  int slot = 0;
  int child = 0;  // 1 to 4 for the pool's streams in slot 3 (writer lanes 3 to 6), else 0
  std::uint64_t generation = 0;
  WithCancel ctx;
  recordQueue out;
  Event committed;
  Event writerDone;
  Event readerDone;
  // The generation of each binding announced on this connection.
  std::vector<std::uint64_t> announced = std::vector<std::uint64_t>(kBindingSlots, 0);

  void close() {
    ctx.cancel();
    out.close();
    if (lane.close) lane.close();
  }
  // The counters' lane: the writer lane the host sends this connection's records from.
  std::size_t writerLane() const { return static_cast<std::size_t>(child ? child + 2 : slot); }
};

using mpPool = std::array<std::shared_ptr<mpConn>, 4>;

void closeAll(const mpPool& pool) {
  for (const auto& c : pool) {
    if (c) c->close();
  }
}

struct gwMultipath::Impl : std::enable_shared_from_this<Impl> {
  deps d;

  struct binding {
    bool bound = false;
    bool retired = false;
    std::uint64_t generation = 0;
    int lane = 0;
    // The connection the binding was last announced on: its pool stream (0 for a WebSocket lane)
    // and its slot generation. A flow keeps its slot for life but follows the slot's connections.
    int child = 0;
    std::uint64_t conn = 0;
    flowKeyBytes key{};
  };

  std::mutex mu;
  bool upgraded = false;
  std::array<std::shared_ptr<mpConn>, 4> slots;
  std::array<std::shared_ptr<mpConn>, 4> candidates;
  // Slot 3 as the QUIC pool: its four streams once committed, and the pool waiting for its commit.
  mpPool pool;
  mpPool poolCandidate;
  std::uint64_t poolCandidateGeneration = 0;
  std::array<std::uint64_t, 4> generation{};
  std::array<std::uint64_t, 4> prepared{};
  std::array<std::uint64_t, 4> pendingCommit{};  // a commit that came before its candidate
  std::vector<binding> bindings = std::vector<binding>(kBindingSlots);
  std::map<flowKeyBytes, std::uint16_t> keys;

  std::shared_ptr<mpConn> conn(int slot, int child = 0) {
    std::lock_guard lock(mu);
    if (slot == 3 && child > 0) return pool[static_cast<std::size_t>(child - 1)];
    return slots[static_cast<std::size_t>(slot)];
  }

  // The connection a downlink packet goes on, by its flow's binding, counted as sent there; none
  // (counted as dropped) when that lane is down.
  std::shared_ptr<mpConn> dataConn(std::span<const std::uint8_t> packet) {
    int lane = 0;
    int child = 0;
    if (auto key = flowKeyOf(packet, true)) {
      std::lock_guard lock(mu);
      if (auto it = keys.find(*key); it != keys.end()) {
        lane = bindings[it->second].lane;
        child = bindings[it->second].child;
      }
    }
    auto c = conn(lane, child);
    if (!c) {
      d.counters->downlinkDropped++;
      return nullptr;
    }
    d.counters->downlink++;
    d.counters->downlinkByLane[c->writerLane()]++;
    return c;
  }

  asio::awaitable<void> queue(const std::shared_ptr<mpConn>& c, std::uint8_t kind, std::span<const std::uint8_t> b) {
    if (!c) co_return;
    (void)co_await c->out.send(c->ctx.ctx, kind, b);
  }

  // A connection that broke the rules is dropped as a gateway would: the primary takes the session
  // with it.
  void violation(const std::shared_ptr<mpConn>& c) {
    d.counters->bindingViolations++;
    if (c->slot == 0) d.end();
    c->close();
  }

  asio::awaitable<void> stalled(const std::shared_ptr<mpConn>& c) {
    for (;;) {
      auto change = d.switches->stallChange();
      if (!d.switches->stalled(c->slot) || c->ctx.ctx.done()) co_return;
      Err ended = co_await change->wait(c->ctx.ctx);
      if (ended) co_return;
    }
  }

  bool notice(const std::shared_ptr<mpConn>& c, std::span<const std::uint8_t> p) {
    if (p.size() != 54) return false;
    const std::uint16_t slot = be16(p.data() + 7);
    const std::uint64_t gen = be64(p.data() + 9);
    flowKeyBytes key{};
    std::memcpy(key.data(), p.data() + 17, key.size());
    if (slot >= kBindingSlots || gen == 0) return false;
    std::lock_guard lock(mu);
    binding& b = bindings[slot];
    if (b.bound && !b.retired) {
      // Announced again on a new connection of the same lane.
      if (b.generation != gen || b.key != key || b.lane != c->slot) return false;
      // Within one pool a flow stays on its stream.
      if (b.conn == c->generation && b.child != c->child) return false;
      b.child = c->child;
      b.conn = c->generation;
    } else {
      if (b.bound && gen <= b.generation) return false;
      auto it = keys.find(key);
      if (it != keys.end()) return false;  // the connection is bound elsewhere
      b = binding{true, false, gen, c->slot, c->child, c->generation, key};
      keys[key] = slot;
    }
    c->announced[slot] = gen;
    d.counters->bindingNotices++;
    return true;
  }

  std::vector<std::uint8_t> retire(const std::shared_ptr<mpConn>& c, std::span<const std::uint8_t> p) {
    std::vector<std::uint8_t> reply(kRetire.begin(), kRetire.end());
    if ((p.size() - kRetire.size()) % 10 != 0) return {};
    std::lock_guard lock(mu);
    for (std::size_t at = kRetire.size(); at + 10 <= p.size(); at += 10) {
      const std::uint16_t slot = be16(p.data() + at);
      const std::uint64_t gen = be64(p.data() + at + 2);
      if (slot >= kBindingSlots) continue;
      binding& b = bindings[slot];
      if (!b.bound || b.retired || b.generation != gen || b.lane != c->slot) continue;
      b.retired = true;
      keys.erase(b.key);
      reply.insert(reply.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 10));
      d.counters->retiredBindings++;
    }
    if (reply.size() == kRetire.size()) return {};
    return reply;
  }

  // "vt-r1:" on the primary: the answer, or nothing. A commit may overtake its connection's
  // hand-over (the pool's streams reach this side by another path): it is answered once the
  // candidate arrives.
  bool rebuild(std::span<const std::uint8_t> p) {
    if (p.size() != 16) return false;
    const int slot = p[6];
    const bool commit = p[7] == 1;
    const std::uint64_t gen = be64(p.data() + 8);
    if (slot < 1 || slot > 3 || p[7] > 1) return false;
    const auto i = static_cast<std::size_t>(slot);
    if (commit) return commitSlot(slot, gen, true);
    std::lock_guard lock(mu);
    if (d.switches->refuseRebuild.load()) return false;
    if (gen <= generation[i] && prepared[i] != gen) return false;
    prepared[i] = gen;
    return true;
  }

  // The prepared candidate of `slot` at `gen` takes the slot; `early` notes a commit that came
  // before its candidate.
  bool commitSlot(int slot, std::uint64_t gen, bool early) {
    const auto i = static_cast<std::size_t>(slot);
    std::shared_ptr<mpConn> old;
    mpPool oldPool;
    {
      std::lock_guard lock(mu);
      auto& cand = candidates[i];
      const bool lane = cand && cand->generation == gen;
      const bool streams = slot == 3 && poolCandidate[0] && poolCandidateGeneration == gen;
      if (prepared[i] != gen || gen == 0) return false;
      if (!lane && !streams) {
        if (early) pendingCommit[i] = gen;
        return false;
      }
      pendingCommit[i] = 0;
      old = std::move(slots[i]);
      slots[i].reset();
      if (slot == 3) oldPool = std::exchange(pool, mpPool{});
      if (lane) {
        slots[i] = std::move(cand);
        cand.reset();
        slots[i]->committed.set();
      } else {
        pool = std::exchange(poolCandidate, mpPool{});
        for (auto& c : pool) c->committed.set();
      }
      generation[i] = gen;
      prepared[i] = 0;
    }
    if (old) old->close();
    closeAll(oldPool);
    d.counters->rebuilds++;
    return true;
  }

  // A candidate has arrived: a commit that was waiting for it is carried out and answered now.
  asio::awaitable<void> candidateArrived(int slot, std::uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (pendingCommit[static_cast<std::size_t>(slot)] != gen) co_return;
    }
    if (!commitSlot(slot, gen, false)) co_return;
    std::array<std::uint8_t, 16> answer{};
    std::memcpy(answer.data(), kRebuild.data(), kRebuild.size());
    answer[6] = static_cast<std::uint8_t>(slot);
    answer[7] = 1;
    for (int b = 0; b < 8; ++b) answer[static_cast<std::size_t>(8 + b)] = static_cast<std::uint8_t>(gen >> (56 - 8 * b));
    auto primary = conn(0);
    co_await queue(primary, wire::kKindControlReply, answer);
  }

  asio::awaitable<void> onControl(const std::shared_ptr<mpConn>& c, std::span<const std::uint8_t> p) {
    const bool primary = c->slot == 0;
    const bool poolSelector = isSelector(p, kPoolSelector);
    if (primary && (poolSelector || isSelector(p, kSelector))) {
      // The selector names the QUIC pool exactly when the Welcome offered it; the other one is
      // refused by ending the session.
      if (poolSelector != d.poolOffered) {
        d.end();
        co_return;
      }
      if (poolSelector) d.counters->poolSelectors++;
      co_await queue(c, wire::kKindControlReply, p);
    } else if (startsWith(p, kNotice)) {
      if (!notice(c, p)) violation(c);
    } else if (startsWith(p, kRetire)) {
      d.counters->retireRequests++;
      if (d.switches->ignoreRetire.load()) co_return;
      auto reply = retire(c, p);
      if (!reply.empty()) co_await queue(c, wire::kKindControlReply, reply);
    } else if (primary && startsWith(p, kRebuild)) {
      if (rebuild(p)) co_await queue(c, wire::kKindControlReply, p);
    } else if (primary && startsWith(p, kRenewal)) {
      co_await d.renewal(p);
    } else if (primary && p.size() == kStop.size() && startsWith(p, kStop)) {
      d.end();
    } else if (p.size() == 16) {
      d.counters->heartbeats++;
      if (!d.noHeartbeatEcho) co_await queue(c, wire::kKindControlReply, p);
    }
  }

  asio::awaitable<void> onData(const std::shared_ptr<mpConn>& c, std::span<std::uint8_t> packet, uplinkBatch& batch) {
    auto key = flowKeyOf(packet, false);
    bool ok = false;
    {
      std::lock_guard lock(mu);
      if (!key) {
        ok = c->slot == 0;
      } else if (auto it = keys.find(*key); it != keys.end()) {
        const binding& b = bindings[it->second];
        ok = b.lane == c->slot && b.child == c->child && c->announced[it->second] == b.generation;
      }
    }
    if (!ok) {
      violation(c);
      co_return;
    }
    d.counters->uplink++;
    d.counters->uplinkByLane[c->writerLane()]++;
    co_await d.forward(packet, batch);
  }

  asio::awaitable<void> read(std::shared_ptr<mpConn> c) {
    std::vector<std::uint8_t> buffer(wire::kMaxRecord);
    uplinkBatch batch;
    while (!c->ctx.ctx.done()) {
      if (!c->lane.stream->FrameBuffered()) d.flush(batch);
      co_await stalled(c);
      auto frame = co_await c->lane.stream->ReadInto(c->ctx.ctx, buffer);
      if (!frame) break;
      auto opened = c->lane.receiver->OpenInPlace(frame->bytes);
      if (!opened) {
        d.counters->refused++;
        continue;
      }
      const std::uint8_t kind = opened->header.Kind;
      auto payload = opened->payload;
      if (kind == wire::kKindData) {
        bool up = false;
        {
          std::lock_guard lock(mu);
          up = upgraded;
        }
        if (up) co_await onData(c, payload, batch);
      } else if (kind == wire::kKindControl) {
        co_await onControl(c, payload);
      } else if (kind == wire::kKindPathSwitch && c->slot == 0 && isSwitch(payload)) {
        const int early = d.switches->upgradeData.load();
        for (int i = 0; i < early; ++i) {
          auto packet = upgradePacket(d.v4, i);
          co_await queue(c, wire::kKindData, packet);
        }
        {
          std::lock_guard lock(mu);
          upgraded = true;
        }
        co_await queue(c, wire::kKindSwitchAck, payload);
      }
    }
    d.flush(batch);
  }

  asio::awaitable<void> write(std::shared_ptr<mpConn> c) {
    // A stalled connection keeps its records queued; the rest goes out batched.
    WithCancel writing = withCancel(c->ctx.ctx);
    spawn(unstranded(co_await asio::this_coro::executor), [](std::shared_ptr<Impl> self, std::shared_ptr<mpConn> cc, CancelFn stop) -> asio::awaitable<void> {
      for (;;) {
        auto change = self->d.switches->stallChange();
        if (self->d.switches->stalled(cc->slot)) stop();
        if (cc->ctx.ctx.done()) co_return;
        Err ended = co_await change->wait(cc->ctx.ctx);
        if (ended) co_return;
      }
    }(shared_from_this(), c, writing.cancel));
    (void)co_await writeRecords(writing.ctx, c->out, *c->lane.sender, *c->lane.stream);
    if (!c->ctx.ctx.done()) {
      // Stopped by a stall: nothing more is written on this connection.
      co_await c->ctx.ctx.wait();
    }
    c->writerDone.set();
  }

  // Runs a connection in its slot until it ends.
  asio::awaitable<void> serve(std::shared_ptr<mpConn> c) {
    // The writer beside the reader, where the connection runs: they share its thread (and, for a
    // connection that names where its steps run, that very executor).
    auto writer = [](std::shared_ptr<Impl> self, std::shared_ptr<mpConn> cc) -> asio::awaitable<void> {
      co_await self->write(cc);
    }(shared_from_this(), c);
    if (c->lane.ex) {
      runOn(c->lane.ex, std::move(writer));
    } else {
      spawn(unstranded(co_await asio::this_coro::executor), std::move(writer));
    }
    co_await read(c);
    c->readerDone.set();
    c->close();
    if (c->slot == 0) primaryLost(c);
    mpPool ended;
    {
      std::lock_guard lock(mu);
      auto& s = slots[static_cast<std::size_t>(c->slot)];
      if (s == c) s.reset();
      // One stream of the pool gone takes the pool with it: slot 3 is empty until its rebuild.
      if (c->child && pool[static_cast<std::size_t>(c->child - 1)] == c) ended = std::exchange(pool, mpPool{});
    }
    closeAll(ended);
    co_await c->writerDone.wait(Context());
  }

  // Without a resume within the window the session ends.
  std::shared_ptr<mpConn> lastPrimary;  // [mu]
  void primaryLost(const std::shared_ptr<mpConn>& c) {
    if (d.resumeWindow == Duration::zero()) {
      d.end();
      return;
    }
    spawn(d.ex, [](std::shared_ptr<Impl> self, std::shared_ptr<mpConn> lost) -> asio::awaitable<void> {
      Err ended = co_await sleepFor(self->d.ctx, *self->d.clock, self->d.resumeWindow);
      if (ended) co_return;
      bool unresumed = false;
      {
        std::lock_guard lock(self->mu);
        unresumed = self->lastPrimary == lost;
      }
      // Outside the lock: the session's end closes every slot, which takes it.
      if (unresumed) self->d.end();
    }(shared_from_this(), c));
  }

  void endAll() {
    std::array<std::shared_ptr<mpConn>, 4> all;
    std::array<std::shared_ptr<mpConn>, 4> waiting;
    mpPool streams;
    mpPool waitingStreams;
    {
      std::lock_guard lock(mu);
      all = slots;
      waiting = candidates;
      streams = pool;
      waitingStreams = poolCandidate;
    }
    closeAll(streams);
    closeAll(waitingStreams);
    for (auto& c : all) {
      if (c) c->close();
    }
    for (auto& c : waiting) {
      if (c) c->close();
    }
  }
};

void MultipathSwitches::setStall(int slot, bool on) {
  stall_[static_cast<std::size_t>(slot)].store(on);
  std::shared_ptr<Event> passed;
  {
    std::lock_guard lock(mu_);
    passed = std::exchange(changed_, std::make_shared<Event>());
  }
  passed->set();
}

std::shared_ptr<Event> MultipathSwitches::stallChange() const {
  std::lock_guard lock(mu_);
  return changed_;
}

std::shared_ptr<gwMultipath> gwMultipath::make(deps d) {
  auto impl = std::make_shared<Impl>();
  impl->d = std::move(d);
  impl->generation = {1, 0, 0, 0};
  return std::shared_ptr<gwMultipath>(new gwMultipath(std::move(impl)));
}

gwMultipath::~gwMultipath() { impl_->endAll(); }

asio::awaitable<void> gwMultipath::servePrimary(mpLane primary) {
  auto c = std::make_shared<mpConn>();
  c->lane = std::move(primary);
  c->slot = 0;
  c->generation = 1;
  c->ctx = withCancel(impl_->d.ctx);
  {
    std::lock_guard lock(impl_->mu);
    impl_->slots[0] = c;
    impl_->lastPrimary = c;
  }
  ScopedHook endAll(impl_->d.ctx, [impl = impl_] { impl->endAll(); });
  impl_->d.counters->multipathSessions++;
  co_await impl_->serve(c);
  // Resumed primaries serve on their own connections' tasks meanwhile.
  if (impl_->d.resumeWindow != Duration::zero()) (void)co_await impl_->d.ctx.wait();
}

asio::awaitable<bool> gwMultipath::resumePrimary(std::uint64_t generation, mpLane fresh) {
  std::shared_ptr<mpConn> last;
  {
    std::lock_guard lock(impl_->mu);
    last = impl_->lastPrimary;
  }
  if (!last || generation <= last->generation) co_return false;
  // The host has given the old connection up, whether or not this side has noticed yet; its
  // sender and receiver move once both of its tasks are done with them.
  last->close();
  co_await last->writerDone.wait(impl_->d.ctx);
  co_await last->readerDone.wait(impl_->d.ctx);
  auto c = std::make_shared<mpConn>();
  c->slot = 0;
  c->generation = generation;
  c->ctx = withCancel(impl_->d.ctx);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->d.ctx.done() || impl_->lastPrimary != last) co_return false;
    c->lane.stream = std::move(fresh.stream);
    c->lane.close = std::move(fresh.close);
    c->lane.sender = std::move(last->lane.sender);
    c->lane.receiver = std::move(last->lane.receiver);
    impl_->slots[0] = c;
    impl_->lastPrimary = c;
  }
  impl_->d.counters->resumes++;
  // Where the new connection runs.
  spawn(unstranded(co_await asio::this_coro::executor), [](std::shared_ptr<Impl> self, std::shared_ptr<mpConn> cc) -> asio::awaitable<void> {
    co_await self->serve(cc);
  }(impl_, c));
  co_return true;
}

bool gwMultipath::upgraded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgraded;
}

bool gwMultipath::acceptsLane(int slot, std::uint64_t generation) {
  if (slot < 1 || slot > 3) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->upgraded && impl_->prepared[static_cast<std::size_t>(slot)] == generation && generation != 0;
}

asio::awaitable<void> gwMultipath::serveLane(int slot, std::uint64_t generation, mpLane lane) {
  auto c = std::make_shared<mpConn>();
  c->lane = std::move(lane);
  c->slot = slot;
  c->generation = generation;
  c->ctx = withCancel(impl_->d.ctx);
  std::shared_ptr<mpConn> replaced;
  {
    std::lock_guard lock(impl_->mu);
    replaced = std::move(impl_->candidates[static_cast<std::size_t>(slot)]);
    impl_->candidates[static_cast<std::size_t>(slot)] = c;
  }
  if (replaced) replaced->close();
  impl_->d.counters->lanes++;
  co_await impl_->candidateArrived(slot, generation);
  // Until its commit the lane carries nothing; a lane whose rebuild never commits goes with the
  // session or with the next candidate for its slot.
  Err ended = co_await c->committed.wait(c->ctx.ctx);
  if (ended) {
    c->close();
    co_return;
  }
  co_await impl_->serve(c);
}

asio::awaitable<void> gwMultipath::servePool(std::uint64_t generation, std::vector<mpLane> lanes) {
  if (lanes.size() != 4) {
    for (auto& l : lanes) {
      if (l.close) l.close();
    }
    co_return;
  }
  mpPool streams;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto c = std::make_shared<mpConn>();
    c->lane = std::move(lanes[i]);
    c->slot = 3;
    c->child = static_cast<int>(i) + 1;
    c->generation = generation;
    c->ctx = withCancel(impl_->d.ctx);
    streams[i] = std::move(c);
  }
  mpPool replaced;
  {
    std::lock_guard lock(impl_->mu);
    replaced = std::exchange(impl_->poolCandidate, streams);
    impl_->poolCandidateGeneration = generation;
  }
  closeAll(replaced);
  impl_->d.counters->lanes += 4;
  impl_->d.counters->pools++;
  co_await impl_->candidateArrived(3, generation);
  // As a rebuilt lane: nothing is carried before the commit.
  Err ended = co_await streams[0]->committed.wait(streams[0]->ctx.ctx);
  if (ended) {
    closeAll(streams);
    co_return;
  }
  WaitGroup serving;
  serving.add(static_cast<int>(streams.size()));
  for (auto& c : streams) {
    auto served = [](std::shared_ptr<Impl> self, std::shared_ptr<mpConn> cc, WaitGroup* g) -> asio::awaitable<void> {
      co_await self->serve(std::move(cc));
      g->done();
    }(impl_, c, &serving);
    if (c->lane.ex) {
      runOn(c->lane.ex, std::move(served));
    } else {
      spawn(impl_->d.ex, std::move(served));
    }
  }
  co_await serving.wait(Context());
}

asio::awaitable<void> gwMultipath::send(int slot, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto c = impl_->conn(slot);
  co_await impl_->queue(c, kind, bytes);
}

asio::awaitable<void> gwMultipath::sendData(std::span<const std::uint8_t> packet) {
  auto c = impl_->dataConn(packet);
  co_await impl_->queue(c, wire::kKindData, packet);
}

bool gwMultipath::offerData(std::span<const std::uint8_t> packet) {
  auto c = impl_->dataConn(packet);
  return !c || c->out.offer(wire::kKindData, packet);
}

void gwMultipath::killLane(int slot) {
  if (auto c = impl_->conn(slot)) c->close();
  if (slot == 3) {
    mpPool streams;
    {
      std::lock_guard lock(impl_->mu);
      streams = impl_->pool;
    }
    closeAll(streams);
  }
}

}  // namespace kv::testbed
