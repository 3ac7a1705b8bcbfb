#include "testbed/gateway/tunnel.h"

#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/runtime.h"
#include "host/connectionlease/lease.h"
#include "host/transport/stream.h"
#include "host/tun/device.h"
#include "host/wire/record.h"
#include "testbed/gateway/endpoint.h"
#include "testbed/gateway/flat_stack.h"
#include "testbed/gateway/packets.h"
#include "testbed/gateway/primary_resume.h"
#include "testbed/gateway/quic_endpoint.h"
#include "testbed/gateway/records.h"
#include "testbed/gateway/welcome.h"

namespace kv::testbed {

namespace asio = boost::asio;
using connectionlease::Renewal;
using SessionId = wire::SessionId;

namespace {

constexpr std::string_view kV3 = "veltrand/3";
constexpr std::string_view kV2 = "veltrand/2";
constexpr std::string_view kLaneReady = "vt-lane-ready-v1";
constexpr std::string_view kLaneCommit = "vt-lanes-v1";

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  (void)crypto::randomBytes(b);
  return hexEncode(b);
}

bool startsWith(std::span<const std::uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

bool equals(std::span<const std::uint8_t> b, std::string_view text) {
  return b.size() == text.size() && startsWith(b, text);
}

std::int64_t unixMs(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
}

// SHA-256 of the leaf's public key (PKIX DER) in lower-case hex: how the service names a device.
std::string deviceIdOf(const TlsConnection& tls) {
  auto chain = tls.verifiedChain();
  if (chain.empty()) return {};
  const unsigned char* p = chain.front().data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain.front().size()));
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string id;
  if (n > 0) id = hexEncode(crypto::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n))));
  OPENSSL_free(der);
  X509_free(cert);
  return id;
}

SessionId randomSession() {
  SessionId s{};
  (void)crypto::randomBytes(s);
  return s;
}

// One authenticated lane of a session, as the gateway holds it.
struct gwLane {
  std::shared_ptr<gwFlatStack> link;  // the connection, through its inner TLS
  std::shared_ptr<transport::Stream> stream;
  std::unique_ptr<wire::Sender> sender;
  std::unique_ptr<wire::Receiver> receiver;
  SessionId sid{};
  recordQueue out;
  // Set once the lane's writer has ended: the connection under the lane may go only then.
  Event writerDone;

  void close() {
    link->close();
    out.close();
  }
};

// The thread of the TUN device's blocking reads.
class readerThread {
 public:
  readerThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~readerThread() {
    work_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Uplink batches on their way to the device. A lane's reader hands each batch over and reads on,
// so the kernel's work for a TUN write (the receiving stack runs in the writer's call) and the
// merge of a flow's segments leave the connection's thread; one thread writes the batches in the
// order they came, so every flow keeps its order. A reader finding every slot taken waits for
// the next write to finish: the writer always moves, and the readers' TCP windows do the rest.
// Each connection thread hands its batches to a writer of its own (`writerFor`), so that a lane's
// backlog never stands in front of another thread's lanes, a ping's among them.
class deviceWriter {
 public:
  explicit deviceWriter(tun::Device& device) : device_(device), thread_([this] { run(); }) {}
  ~deviceWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    life_.cancel();
    ready_.notify_all();
    room_.notify_all();
    thread_.join();
  }
  deviceWriter(const deviceWriter&) = delete;
  deviceWriter& operator=(const deviceWriter&) = delete;

  // Takes the batch's packets for writing; `batch` is left empty.
  void write(uplinkBatch& batch) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return used_ < kSlots || stopping_; });
      if (stopping_) {
        batch.clear();
        return;
      }
      slots_[(head_ + used_++) % kSlots].swap(batch);
    }
    ready_.notify_one();
  }

 private:
  static constexpr std::size_t kSlots = 8;  // 512 KB on its way at most

  // The slots form a ring: from head_ on, used_ of them hold batches in the order they came, the
  // first being written while the writer is at it, so a reader fills only slots past it.
  void run() {
    for (;;) {
      std::size_t slot = 0;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return used_ > 0 || stopping_; });
        if (stopping_) return;
        slot = head_;
      }
      (void)device_.WriteBatch(life_.ctx, slots_[slot].packets());
      slots_[slot].clear();
      {
        std::lock_guard lock(mu_);
        head_ = (head_ + 1) % kSlots;
        --used_;
      }
      room_.notify_one();
    }
  }

  tun::Device& device_;
  WithCancel life_ = withCancel(Context());
  std::array<uplinkBatch, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::size_t head_ = 0;  // [mu_]
  std::size_t used_ = 0;  // [mu_]
  bool stopping_ = false;  // [mu_]
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace

class gwSession;

struct GatewayTunnel::Impl : std::enable_shared_from_this<Impl> {
  TunnelOptions opts;
  asio::any_io_executor ex;
  Clock* clock = nullptr;
  WithCancel root = withCancel(Context());
  TunnelCounters counters;
  MultipathSwitches switches;
  WaitGroup tasks;

  mutable std::mutex mu;
  TunnelFaults faults;
  int expiring = 0;  // sessions still to be given an expiring authorization
  std::map<std::string, GrantedLease> grants;
  std::map<std::string, std::string> legacy;
  std::vector<std::string> queries;
  std::map<SessionId, std::weak_ptr<gwSession>> sessions;
  std::map<IpAddr, std::weak_ptr<gwSession>> byAddress;

  // Read by the lanes' threads while stop() may let it go: each batch takes its own reference, so
  // that neither a null device nor a closed one is written to.
  std::atomic<std::shared_ptr<GatewayTun>> tun;
  bool toDevice = false;  // set once at start: uplink goes to the device, not the reflector

  // The node's QUIC endpoint, once attached: the Welcome of a multipath session offers it.
  std::shared_ptr<quicEndpoint> quic;  // [mu]
  std::uint16_t quicPort = 0;          // [mu]
  std::string quicToken;               // [mu] hex of the endpoint's hello token

  std::optional<GrantedLease> findLease(std::string_view attempt) const {
    {
      std::lock_guard lock(mu);
      if (auto it = grants.find(std::string(attempt)); it != grants.end()) return it->second;
    }
    return opts.leases ? opts.leases->findLease(attempt) : std::nullopt;
  }
  std::optional<std::string> legacyAddress(const std::string& device) const {
    {
      std::lock_guard lock(mu);
      if (auto it = legacy.find(device); it != legacy.end()) return it->second;
    }
    return opts.leases ? opts.leases->legacyAddress(opts.nodeId, device) : std::nullopt;
  }
  TunnelFaults currentFaults() const {
    std::lock_guard lock(mu);
    return faults;
  }
  bool takeExpiring() {
    std::lock_guard lock(mu);
    if (expiring <= 0) return false;
    --expiring;
    return true;
  }

  // The inner TLS: lanes speak "veltrand/3" only; the primary prefers it to "veltrand/2". Made
  // once per identity, by kind: the primary, the primary with "veltrand/2" alone, a lane.
  std::array<std::shared_ptr<tlsContext>, 3> innerContexts;  // [mu]
  Result<std::shared_ptr<tlsContext>> innerTls(bool lane, bool v2Only) {
    const std::size_t kind = lane ? 2 : v2Only ? 1 : 0;
    tlsServerConfig c;
    {
      std::lock_guard lock(mu);
      if (innerContexts[kind]) return innerContexts[kind];
      c.chainPem = opts.identity.inner.chainPem;
      c.keyPem = opts.identity.inner.keyPem;
    }
    c.tls13Only = true;
    if (!v2Only) c.alpn.emplace_back(kV3);
    if (!lane) c.alpn.emplace_back(kV2);
    c.clientRootsPem = opts.innerRootPem;
    auto made = tlsContext::make(c);
    if (!made) return made.error().wrap("gateway tunnel: inner TLS");
    std::lock_guard lock(mu);
    innerContexts[kind] = *made;
    return *made;
  }

  // An uplink packet leaves the tunnel: reflected back at once, or gathered in `batch` for the
  // device (written when full, or by flush()).
  asio::awaitable<void> forward(gwSession& s, std::span<std::uint8_t> packet, uplinkBatch& batch);
  void flush(gwSession& s, uplinkBatch& batch);
  // The session that owns `destination`, if any.
  std::shared_ptr<gwSession> sessionFor(const IpAddr& destination);
};

struct GatewayTun::Impl {
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<readerThread> reader;
  // One per connection thread, up to kWriters; a thread keeps the writer it was first given.
  static constexpr std::size_t kWriters = 4;
  std::vector<std::unique_ptr<deviceWriter>> writers;
  deviceWriter& writerFor();
  std::mutex mu;
  std::weak_ptr<GatewayTunnel::Impl> attached;  // [mu]

  std::shared_ptr<GatewayTunnel::Impl> current() {
    std::lock_guard lock(mu);
    return attached.lock();
  }
  void attach(const std::shared_ptr<GatewayTunnel::Impl>& tunnel) {
    std::lock_guard lock(mu);
    attached = tunnel;
  }
  void detach(const GatewayTunnel::Impl* tunnel) {
    std::lock_guard lock(mu);
    if (auto now = attached.lock(); !now || now.get() == tunnel) attached.reset();
  }
  asio::awaitable<void> read();
};

class gwSession : public std::enable_shared_from_this<gwSession> {
 public:
  gwSession(GatewayTunnel::Impl& t, const Context& conn) : tunnel(t), ctx(withCancel(conn)) {}

  GatewayTunnel::Impl& tunnel;
  WithCancel ctx;
  TunnelFaults faults;
  bool authorizationExpires = false;  // this session's authorization is not renewed
  std::atomic<bool> laneCommitSeen{false};
  // From when the client can tell it has been connected: the lane commit, or for a multipath
  // session (which has none) its acknowledged lane switch.
  bool connected() const { return laneCommitSeen.load() || (multipath && multipath->upgraded()); }
  SessionId sid{};
  std::string sidHex;
  std::string token;
  std::string device;
  int maxLanes = 1;
  bool rekey = false;
  std::atomic<int> committed{1};
  IpAddr v4;
  IpAddr v6;
  Event watchDone;

  std::mutex mu;
  std::array<std::shared_ptr<gwLane>, 4> lanes;
  std::optional<SessionId> sharedLaneSid;  // every lane gets it (fault)
  std::optional<Renewal> renewal;          // the last offer or acknowledgement
  std::optional<connectionlease::Configuration> lease;
  bool unofferedAckSent = false;
  // Set when the Welcome offered the multipath session: it then owns the lanes.
  std::shared_ptr<gwMultipath> multipath;
  resumableSession resumeKey;  // [mu] the secret the Welcome offered, the primary's generation

  std::shared_ptr<gwLane> lane(int i) {
    std::lock_guard lock(mu);
    return lanes[static_cast<std::size_t>(i)];
  }

  // A lane the session does not carry yet (the host left it before the commit) goes alone; a lane
  // it carries takes the whole session with it.
  void laneEnded(int index, const std::shared_ptr<gwLane>& l) {
    if (index == 0 || committed.load() > index) {
      end();
      return;
    }
    l->close();
    std::lock_guard lock(mu);
    if (lanes[static_cast<std::size_t>(index)] == l) lanes[static_cast<std::size_t>(index)].reset();
  }

  void end() {
    ctx.cancel();
    std::array<std::shared_ptr<gwLane>, 4> all;
    {
      std::lock_guard lock(mu);
      all = lanes;
    }
    for (auto& l : all) {
      if (l) l->close();
    }
  }

  // Queues a record for one lane's writer, waiting for room.
  asio::awaitable<void> send(int index, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
    if (multipath) {
      co_await multipath->send(index, kind, bytes);
      co_return;
    }
    auto l = lane(index);
    if (!l) co_return;
    if (Err e = co_await l->out.send(ctx.ctx, kind, bytes)) end();
  }

  // A packet for the device, on its flow's lane once the lanes are committed, waiting for room.
  asio::awaitable<void> sendData(std::span<const std::uint8_t> packet) {
    if (multipath) {
      co_await multipath->sendData(packet);
      co_return;
    }
    co_await send(dataLane(packet), wire::kKindData, packet);
  }

  // The same without waiting: false (the packet is dropped) when its lane's queue is full. What the
  // gateway's device reads goes this way, so that one lane that falls behind drops its own
  // packets, as a full queue does, instead of holding up the device and every other lane.
  bool offerData(std::span<const std::uint8_t> packet) {
    if (multipath) return multipath->offerData(packet);
    auto l = lane(dataLane(packet));
    if (!l) return true;
    return l->out.offer(wire::kKindData, packet);
  }

  // The lane of a downlink packet, counted as sent on it.
  int dataLane(std::span<const std::uint8_t> packet) {
    const int n = committed.load();
    int index = downlinkLane(packet, n, sid);
    if (faults.misplaceDownlink && n > 1) index = (index + 1) % n;
    tunnel.counters.downlink++;
    tunnel.counters.downlinkByLane[static_cast<std::size_t>(index)]++;
    return index;
  }

  asio::awaitable<void> writeLane(int index, std::shared_ptr<gwLane> l) {
    (void)co_await writeRecords(ctx.ctx, l->out, *l->sender, *l->stream);
    laneEnded(index, l);
    l->writerDone.set();
  }

  // ---- the primary's control records ----

  Renewal acknowledgement(const Renewal& request) {
    Renewal a = request;
    a.Challenge = randomHex(16);
    a.IssuedAt = unixMs(*tunnel.clock);
    a.ValidUntil =
        a.IssuedAt + (faults.renewalAckTinyWindow || authorizationExpires ? 1 : tunnel.opts.renewalWindowMs);
    a.Node = tunnel.opts.nodeId;
    a.Instance = "testbed";
    if (faults.renewalAckOutOfScope) a.AuthEpoch += 1;
    return a;
  }

  asio::awaitable<void> onRenewal(std::span<const std::uint8_t> record) {
    tunnel.counters.renewals++;
    if (faults.renewalNoAck) co_return;
    // Before the commit the client could not yet tell it had been connected; it sends again.
    if (authorizationExpires && !connected()) co_return;
    auto request = connectionlease::ParseRenewal(record);
    std::optional<Renewal> ack;
    {
      std::lock_guard lock(mu);
      if (!request || !renewal) co_return;
      const Renewal& r = *request;
      const Renewal& cur = *renewal;
      if (r.Protocol != cur.Protocol || r.Session != cur.Session || r.Attempt != cur.Attempt || r.Epoch != cur.Epoch ||
          r.Generation != cur.Generation || r.AuthEpoch != cur.AuthEpoch || r.Sequence != cur.Sequence + 1 ||
          r.Nonce != cur.Challenge) {
        co_return;  // stale or foreign: a gateway does not answer it
      }
      ack = acknowledgement(r);
      renewal = *ack;
    }
    auto bytes = ack->Record();
    if (!bytes) co_return;
    tunnel.counters.renewalAcks++;
    co_await send(0, wire::kKindControlReply, *bytes);
  }

  asio::awaitable<void> onControl(int index, std::span<const std::uint8_t> p) {
    if (index == 0 && p.size() == 16 && startsWith(p, kLaneCommit)) {
      const int n = p[15];
      bool ready = n >= 1 && n <= maxLanes;
      for (int i = 1; ready && i < n; ++i) ready = lane(i) != nullptr;
      if (ready) committed.store(n);
      laneCommitSeen.store(true);
      tunnel.counters.commits++;
      co_await send(0, wire::kKindControlReply, p);
      co_return;
    }
    if (startsWith(p, connectionlease::kRenewalPrefix)) {
      if (index == 0) co_await onRenewal(p);
      co_return;
    }
    if (p.size() == 16) {
      tunnel.counters.heartbeats++;
      if (faults.renewalAckUnoffered && index == 0 && !unofferedAckSent) {
        unofferedAckSent = true;
        Renewal r;
        r.Protocol = std::string(connectionlease::kRenewalProtocol);
        r.Session = sidHex;
        r.Attempt = std::string(64, 'a');
        r.Epoch = r.Generation = r.AuthEpoch = r.Sequence = 1;
        r.Challenge = randomHex(16);
        r.IssuedAt = unixMs(*tunnel.clock);
        r.ValidUntil = r.IssuedAt + tunnel.opts.renewalWindowMs;
        if (auto bytes = r.Record()) co_await send(0, wire::kKindControlReply, *bytes);
      }
      if (!faults.noHeartbeatEcho) co_await send(index, wire::kKindControlReply, p);
    }
  }

  asio::awaitable<void> readLane(int index, std::shared_ptr<gwLane> l) {
    std::vector<std::uint8_t> buffer(wire::kMaxRecord);
    uplinkBatch batch;
    for (;;) {
      if (!l->stream->FrameBuffered()) tunnel.flush(*this, batch);
      auto frame = co_await l->stream->ReadInto(ctx.ctx, buffer);
      if (!frame) break;
      auto opened = l->receiver->OpenInPlace(frame->bytes);
      if (!opened) continue;
      const std::uint8_t kind = opened->header.Kind;
      if (kind == wire::kKindData) {
        tunnel.counters.uplink++;
        tunnel.counters.uplinkByLane[static_cast<std::size_t>(index)]++;
        co_await tunnel.forward(*this, opened->payload, batch);
      } else if (kind == wire::kKindControl) {
        co_await onControl(index, opened->payload);
      } else if (kind == wire::kKindPathSwitch && index == 0) {
        const auto& p = opened->payload;
        if (p.size() == 9 && p[8] == 2 && !faults.noSwitchAck) {
          tunnel.counters.switchAcks++;
          co_await send(0, wire::kKindSwitchAck, p);
          if (faults.stallAfterSwitch) {
            co_await ctx.ctx.wait();
            break;
          }
        }
      }
      if (ctx.ctx.done()) break;
    }
    tunnel.flush(*this, batch);
    laneEnded(index, l);
  }

  // The authorization the gateway granted ends unless a renewal extends it.
  asio::awaitable<void> watchAuthorization() {
    for (;;) {
      std::int64_t until = 0;
      {
        std::lock_guard lock(mu);
        if (!renewal) co_return;
        until = renewal->ValidUntil;
      }
      const std::int64_t left = until - unixMs(*tunnel.clock);
      if (left <= 0) {
        end();
        co_return;
      }
      Err ended = co_await sleepFor(ctx.ctx, *tunnel.clock, std::chrono::milliseconds(left));
      if (ended) co_return;
    }
  }
};

asio::awaitable<void> GatewayTunnel::Impl::forward(gwSession& s, std::span<std::uint8_t> packet,
                                                   uplinkBatch& batch) {
  if (toDevice) {
    if (!batch.fits(packet.size())) flush(s, batch);
    batch.add(packet);
    co_return;
  }
  if (reflectPacket(packet)) co_await s.sendData(packet);
}

void GatewayTunnel::Impl::flush(gwSession&, uplinkBatch& batch) {
  if (batch.empty()) return;
  if (auto device = toDevice ? tun.load() : nullptr) {
    device->impl_->writerFor().write(batch);
  } else {
    batch.clear();
  }
}

std::shared_ptr<gwSession> GatewayTunnel::Impl::sessionFor(const IpAddr& destination) {
  std::lock_guard lock(mu);
  auto it = byAddress.find(destination);
  return it == byAddress.end() ? nullptr : it->second.lock();
}

asio::awaitable<void> GatewayTun::Impl::read() {
  // After the packet it waited for, the reader takes what else is ready (up to a burst) before it
  // hands any of it on, so that a lane's writer is woken once for the lot rather than per packet.
  constexpr std::size_t kBurst = 64;
  std::vector<std::uint8_t> buffer(tun::kMaxPacket);
  std::vector<std::vector<std::uint8_t>> burst(kBurst);
  for (;;) {
    auto n = device->Read(buffer);
    if (!n) break;
    burst[0].assign(buffer.data(), buffer.data() + *n);
    std::size_t count = 1;
    while (count < kBurst) {
      auto more = device->TryRead(buffer);
      if (!more || !*more) break;
      burst[count++].assign(buffer.data(), buffer.data() + **more);
    }
    auto tunnel = current();
    for (std::size_t i = 0; i < count && tunnel; ++i) {
      const std::span<const std::uint8_t> packet(burst[i]);
      auto dst = packetDestination(packet);
      auto s = dst ? tunnel->sessionFor(*dst) : nullptr;
      if (s && !s->offerData(packet)) tunnel->counters.downlinkFull++;
    }
  }
  co_return;
}

namespace {
std::atomic<std::size_t> gNextWriter{0};
}  // namespace

deviceWriter& GatewayTun::Impl::writerFor() {
  // The index a thread is given once, for every device: consecutive threads get different writers.
  thread_local const std::size_t mine = gNextWriter.fetch_add(1, std::memory_order_relaxed);
  return *writers[mine % writers.size()];
}

Result<std::shared_ptr<GatewayTun>> GatewayTun::open(const std::string& name) {
  auto device = tun::Open(name);
  if (!device) return device.error().wrap("gateway tunnel: TUN device");
  auto impl = std::make_unique<Impl>();
  impl->device = std::move(*device);
  impl->reader = std::make_unique<readerThread>();
  for (std::size_t i = 0; i < Impl::kWriters; ++i) impl->writers.push_back(std::make_unique<deviceWriter>(*impl->device));
  spawn(impl->reader->executor(), impl->read());
  return std::shared_ptr<GatewayTun>(new GatewayTun(std::move(impl)));
}

GatewayTun::GatewayTun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayTun::~GatewayTun() {
  impl_->device->Close();  // ends the blocked read
  impl_->writers.clear();
  impl_->reader.reset();
}

namespace {

// ---- one connection at the tunnel path ----

struct welcomeParts {
  std::optional<connectionlease::Configuration> lease;
  std::string ipv4;
  std::string ipv6;
};

IpAddr tunnelIPv6Of(const IpAddr& v4) {
  std::array<std::uint8_t, 16> b{0xfd, 0x77, 0x76, 0x74};
  b[15] = v4.bytes4()[3];
  return IpAddr::v6(b);
}

std::string queryValue(std::string_view query, std::string_view key) {
  HttpRequest r;
  r.query = std::string(query);
  return r.queryParam(key).value_or("");
}

void forgetSession(GatewayTunnel::Impl& t, const std::shared_ptr<gwSession>& s) {
  std::lock_guard lock(t.mu);
  t.sessions.erase(s->sid);
  for (const auto& a : {s->v4, s->v6}) {
    auto it = t.byAddress.find(a);
    if (it != t.byAddress.end() && it->second.lock() == s) t.byAddress.erase(it);
  }
}

// The multipath side of a session whose Welcome offered it; the session holds it, so it reaches
// the session only weakly.
std::shared_ptr<gwMultipath> makeMultipath(const std::shared_ptr<GatewayTunnel::Impl>& t,
                                           const std::shared_ptr<gwSession>& s, bool poolOffered) {
  std::weak_ptr<gwSession> weak = s;
  gwMultipath::deps d;
  d.ctx = s->ctx.ctx;
  d.end = [weak] {
    if (auto sess = weak.lock()) sess->end();
  };
  d.ex = t->ex;
  d.clock = t->clock;
  d.counters = &t->counters;
  d.switches = &t->switches;
  d.v4 = s->v4;
  d.noHeartbeatEcho = s->faults.noHeartbeatEcho;
  d.poolOffered = poolOffered;
  if (!t->opts.resumeLabel.empty()) d.resumeWindow = std::chrono::seconds(20);
  d.forward = [t, weak](std::span<std::uint8_t> packet, uplinkBatch& batch) -> asio::awaitable<void> {
    if (auto sess = weak.lock()) co_await t->forward(*sess, packet, batch);
  };
  d.flush = [t, weak](uplinkBatch& batch) {
    if (auto sess = weak.lock()) {
      t->flush(*sess, batch);
    } else {
      batch.clear();
    }
  };
  d.renewal = [weak](std::span<const std::uint8_t> record) -> asio::awaitable<void> {
    if (auto sess = weak.lock()) co_await sess->onRenewal(record);
  };
  return gwMultipath::make(std::move(d));
}

// From the Welcome on, the multipath side owns the session's lanes.
asio::awaitable<void> serveMultipath(std::shared_ptr<GatewayTunnel::Impl> t, std::shared_ptr<gwSession> s,
                                     std::shared_ptr<gwLane> primary) {
  spawn(unstranded(co_await asio::this_coro::executor), [](std::shared_ptr<gwSession> sess) -> asio::awaitable<void> {
    co_await sess->watchAuthorization();
    sess->watchDone.set();
  }(s));
  mpLane lane{primary->stream, std::move(primary->sender), std::move(primary->receiver), [primary] { primary->close(); }};
  co_await s->multipath->servePrimary(std::move(lane));
  s->end();
  primary->close();
  co_await s->watchDone.wait(Context());
  forgetSession(*t, s);
}

// What the control server granted for this attempt (and this device), else the device's fixed
// address; false when neither is there.
bool assignAddresses(GatewayTunnel::Impl& t, gwSession& s, const std::string& query, welcomeParts& parts) {
  const std::string attempt = queryValue(query, "connection_attempt");
  if (!attempt.empty()) {
    auto granted = t.findLease(attempt);
    if (!granted || granted->state != GrantedLease::State::Active || granted->deviceId != s.device ||
        queryValue(query, "connection_protocol") != connectionlease::kLeaseProtocol) {
      return false;
    }
    parts.lease = granted->lease;
    parts.ipv4 = granted->lease.Network.IPv4;
    parts.ipv6 = granted->lease.Network.IPv6;
  } else {
    auto address = t.legacyAddress(s.device);
    auto v4 = address ? IpAddr::parse(*address) : std::nullopt;
    if (!v4 || !v4->is4()) return false;
    parts.ipv4 = v4->toString();
    parts.ipv6 = tunnelIPv6Of(*v4).toString();
  }
  s.v4 = *IpAddr::parse(parts.ipv4);
  if (!parts.ipv6.empty()) s.v6 = *IpAddr::parse(parts.ipv6);
  return true;
}

// The gateway's renewal offer for a leased session whose client asked for it.
connectionlease::Renewal offerRenewal(GatewayTunnel::Impl& t, gwSession& s, const connectionlease::Configuration& lease) {
  const TunnelFaults& f = s.faults;
  Renewal r;
  r.Protocol = std::string(connectionlease::kRenewalProtocol);
  r.Session = f.renewalForeignSession ? randomHex(16) : s.sidHex;
  r.Attempt = lease.Attempt;
  r.Epoch = lease.Epoch;
  r.Generation = lease.Generation;
  r.AuthEpoch = 1;
  r.Sequence = 1;
  r.Challenge = randomHex(16);
  r.IssuedAt = unixMs(*t.clock);
  s.authorizationExpires = t.takeExpiring();
  r.ValidUntil = r.IssuedAt + (f.renewalTinyWindow        ? 1
                               : s.authorizationExpires ? kExpiringWindowMs
                                                        : t.opts.renewalWindowMs);
  r.Node = t.opts.nodeId;
  r.Instance = "testbed";
  return r;
}

// The session's id, lanes and offers, as its Welcome states them.
welcomeSession settleSession(GatewayTunnel::Impl& t, gwSession& s, const std::string& query, const welcomeParts& parts) {
  welcomeSession w;
  s.sid = randomSession();
  s.sidHex = hexEncode(s.sid);
  s.token = randomHex(32);
  w.modern = s.rekey && t.opts.multipath && queryValue(query, "primary_resume") == kPrimaryResume;
  s.maxLanes = w.modern ? 4 : s.rekey ? t.opts.maxLanes : 1;
  w.session = s.sidHex;
  w.ipv4 = parts.ipv4;
  w.ipv6 = parts.ipv6;
  w.rekey = s.rekey;
  w.maxLanes = s.maxLanes;
  w.laneToken = s.token;
  if (w.modern) {
    std::lock_guard lock(t.mu);
    if (t.quic) w.quic = welcomeSession::quicOffer{t.quicPort, t.quicToken};
  }
  if (w.modern) {
    (void)crypto::randomBytes(s.resumeKey.secret);
    w.resumeSecret = hexEncode(s.resumeKey.secret);
  }
  w.lease = parts.lease;
  if (parts.lease && queryValue(query, "gateway_renewal") == connectionlease::kRenewalProtocol) {
    w.renewal = offerRenewal(t, s, *parts.lease);
    s.renewal = w.renewal;
  }
  s.lease = parts.lease;
  return w;
}

// The primary's frame stream and record keys; false when the keys cannot be made.
bool keyPrimary(GatewayTunnel::Impl& t, const gwSession& s, gwLane& primary) {
  primary.stream = std::make_shared<transport::Stream>(primary.link, *t.clock);
  primary.stream->EnableBufferedReads();
  auto keys = exportLaneKeys(*primary.link, s.sid);
  if (!keys) return false;
  auto sender = wire::NewSender(keys->serverToClient, s.sid, 1, s.rekey);
  auto receiver = wire::NewReceiver(keys->clientToServer, s.sid, 1, s.rekey, *t.clock);
  if (!sender || !receiver) return false;
  primary.sender = std::move(*sender);
  primary.receiver = std::move(*receiver);
  primary.sid = s.sid;
  return true;
}

// Sends the Welcome as the fault switches allow; false when the session ends instead.
asio::awaitable<bool> sendWelcome(gwSession& s, gwLane& primary, welcomeSession settled) {
  OrderedJson w = buildWelcome(settled, s.faults);
  crypto::wipe(settled.resumeSecret);
  if (s.faults.holdWelcome) co_await s.faults.holdWelcome->wait(s.ctx.ctx);
  if (s.faults.silentBeforeWelcome) {
    co_await s.ctx.ctx.wait();
    co_return false;
  }
  std::string text = dumpJson(w);
  Err written = co_await primary.stream->Write(s.ctx.ctx, asBytes(text));
  // The session outlives this frame's caller: nothing keeps a copy of the resume secret.
  crypto::wipe(text);
  if (auto r = w.find("primary_resume"); r != w.end()) crypto::wipe(r->at("secret").get_ref<std::string&>());
  primary.stream->WipeHandledBytes();
  co_return !written;
}

// The classic session on the primary: its writer beside its reader, where the connection runs, as
// they share its thread.
asio::awaitable<void> serveClassic(std::shared_ptr<GatewayTunnel::Impl> t, std::shared_ptr<gwSession> s,
                                   std::shared_ptr<gwLane> primary) {
  const auto here = unstranded(co_await asio::this_coro::executor);
  spawn(here, s->writeLane(0, primary));
  spawn(here, [](std::shared_ptr<gwSession> sess) -> asio::awaitable<void> {
    co_await sess->watchAuthorization();
    sess->watchDone.set();
  }(s));
  co_await s->readLane(0, primary);
  s->end();
  primary->close();
  co_await primary->writerDone.wait(Context());
  co_await s->watchDone.wait(Context());
  forgetSession(*t, s);
}

asio::awaitable<void> servePrimary(std::shared_ptr<GatewayTunnel::Impl> t, std::string query, std::string key,
                                   std::unique_ptr<ByteStream> conn, Context connCtx) {
  auto s = std::make_shared<gwSession>(*t, connCtx);
  ScopedHook stopWith(t->root.ctx, [s] { s->end(); });
  s->faults = t->currentFaults();
  auto innerConfig = t->innerTls(false, s->faults.v2Only);
  if (!innerConfig) {
    conn->close();
    co_return;
  }
  auto link = co_await gwFlatStack::accept(s->ctx.ctx, std::move(conn), key, *innerConfig);
  if (!link) co_return;
  auto primary = std::make_shared<gwLane>();
  primary->link = std::move(*link);
  s->device = deviceIdOf(*primary->link);
  s->rekey = primary->link->alpn() == kV3;

  welcomeParts parts;
  bool welcomed = assignAddresses(*t, *s, query, parts);
  welcomeSession settled;
  if (welcomed) settled = settleSession(*t, *s, query, parts);
  const bool modern = settled.modern;
  const bool poolOffered = settled.quic.has_value();
  welcomed = welcomed && keyPrimary(*t, *s, *primary);
  if (welcomed) welcomed = co_await sendWelcome(*s, *primary, std::move(settled));
  if (!welcomed) {
    s->end();
    primary->close();
    co_return;
  }

  {
    std::lock_guard lock(s->mu);
    s->lanes[0] = primary;
  }
  if (modern) s->multipath = makeMultipath(t, s, poolOffered);
  {
    std::lock_guard lock(t->mu);
    t->sessions[s->sid] = s;
    t->byAddress[s->v4] = s;
    if (s->v6.valid()) t->byAddress[s->v6] = s;
  }
  t->counters.sessions++;
  if (modern) {
    co_await serveMultipath(t, s, primary);
  } else {
    co_await serveClassic(t, s, primary);
  }
}

// ---- one connection at the resume path ----

// A WebSocket at the lane or resume path with its inner TLS ("veltrand/3" alone) and frame
// stream, bound to `ctx`; none when either fails.
asio::awaitable<std::shared_ptr<gwLane>> acceptInner(const std::shared_ptr<GatewayTunnel::Impl>& t,
                                                     std::unique_ptr<ByteStream> conn, const std::string& key,
                                                     const Context& ctx) {
  auto innerConfig = t->innerTls(true, false);
  if (!innerConfig) {
    conn->close();
    co_return nullptr;
  }
  auto link = co_await gwFlatStack::accept(ctx, std::move(conn), key, *innerConfig);
  if (!link) co_return nullptr;
  auto l = std::make_shared<gwLane>();
  l->link = std::move(*link);
  l->stream = std::make_shared<transport::Stream>(l->link, *t->clock);
  l->stream->EnableBufferedReads();
  co_return l;
}

asio::awaitable<void> serveResume(std::shared_ptr<GatewayTunnel::Impl> t, std::string key,
                                  std::unique_ptr<ByteStream> conn, Context connCtx) {
  WithCancel resumeCtx = withCancel(connCtx);
  auto l = co_await acceptInner(t, std::move(conn), key, resumeCtx.ctx);
  if (!l) co_return;
  const TunnelFaults f = t->currentFaults();
  if (f.resumeSilent) {
    co_await resumeCtx.ctx.wait();
    l->close();
    co_return;
  }
  const std::string device = deviceIdOf(*l->link);
  std::shared_ptr<gwSession> s;
  // A named function: a temporary one in the co_await below would meet g++ 12's coroutine
  // temporaries bug.
  const std::function<std::optional<resumableSession>(const SessionId&)> lookup =
      [&](const SessionId& sid) -> std::optional<resumableSession> {
    {
      std::lock_guard lock(t->mu);
      if (auto it = t->sessions.find(sid); it != t->sessions.end()) s = it->second.lock();
    }
    // Only a multipath session of the device that holds it.
    if (!s || !s->multipath || s->device != device || s->ctx.ctx.done()) return std::nullopt;
    std::lock_guard lock(s->mu);
    return s->resumeKey;
  };
  const resumeFaults faults{f.resumeUnavailable, f.resumeBadAnswer, f.resumeBadAck};
  auto accepted = co_await serveResumeExchange(resumeCtx.ctx, *l->stream, *l->link, t->opts.resumeLabel, lookup, faults);
  if (!accepted || !s) {
    l->close();
    co_return;
  }
  ScopedHook endWithSession(s->ctx.ctx, [l] { l->close(); });
  mpLane fresh{l->stream, nullptr, nullptr, [l, cancel = resumeCtx.cancel] {
                 l->close();
                 cancel();
               }};
  const bool resumed = co_await s->multipath->resumePrimary(accepted->generation, std::move(fresh));
  if (!resumed) {
    l->close();
    co_return;
  }
  {
    std::lock_guard lock(s->mu);
    s->resumeKey.generation = accepted->generation;
  }
  // The connection lives while the session carries it.
  co_await resumeCtx.ctx.wait();
  l->close();
}

// ---- one connection at the lane path ----

// The session a lane request joins: only the one it names, with its token, from the same device;
// a multipath lane only the rebuild it was prepared for. None otherwise.
std::shared_ptr<gwSession> laneSession(GatewayTunnel::Impl& t, std::span<const std::uint8_t> request, const gwLane& l,
                                       std::int64_t& index, std::uint64_t& generation) {
  auto doc = parseJson(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()),
                       transport::kMaxFrame);
  if (!doc || !doc->is_object()) return nullptr;
  std::int64_t version = 0;
  if (auto it = doc->find("version"); it != doc->end()) readInt64(*it, version);
  if (auto it = doc->find("index"); it != doc->end()) readInt64(*it, index);
  if (auto it = doc->find("generation"); it != doc->end()) readUint64(*it, generation);
  const std::string token = stringOr(*doc, "token");
  auto raw = hexDecode(stringOr(*doc, "primary_session"));
  std::shared_ptr<gwSession> s;
  if (version == 1 && raw && raw->size() == 16) {
    SessionId id{};
    std::copy(raw->begin(), raw->end(), id.begin());
    std::lock_guard lock(t.mu);
    if (auto it = t.sessions.find(id); it != t.sessions.end()) s = it->second.lock();
  }
  const bool fits = s && (s->multipath ? s->multipath->acceptsLane(static_cast<int>(index), generation)
                                       : index >= 1 && index < s->maxLanes && !s->lane(static_cast<int>(index)));
  if (s && (token != s->token || !fits || deviceIdOf(*l.link) != s->device)) return nullptr;
  return s;
}

// The lane's own session id, as the fault switches allow, and its lane welcome.
OrderedJson laneWelcome(gwSession& s, gwLane& l, std::int64_t index, std::uint64_t generation) {
  const TunnelFaults& f = s.faults;
  {
    std::lock_guard lock(s.mu);
    if (f.lanePrimarySession) {
      l.sid = s.sid;
    } else if (f.laneSameSession) {
      if (!s.sharedLaneSid) s.sharedLaneSid = randomSession();
      l.sid = *s.sharedLaneSid;
    } else {
      l.sid = randomSession();
    }
  }
  OrderedJson reply = OrderedJson::object();
  reply["version"] = 1;
  reply["session"] = hexEncode(l.sid);
  reply["primary_session"] = s.sidHex;
  reply["index"] = index;
  reply["max_lanes"] = s.maxLanes + (f.laneBadBinding ? 1 : 0);
  if (generation != 0) reply["generation"] = generation;
  reply["rekey"] = kRekeyScheme;
  reply["rekey_records"] = kRekeyRecords;
  return reply;
}

asio::awaitable<void> serveLane(std::shared_ptr<GatewayTunnel::Impl> t, std::string key,
                                std::unique_ptr<ByteStream> conn, Context connCtx) {
  WithCancel laneCtx = withCancel(connCtx);
  auto l = co_await acceptInner(t, std::move(conn), key, laneCtx.ctx);
  if (!l) co_return;
  std::vector<std::uint8_t> buffer(transport::kMaxFrame);
  auto request = co_await l->stream->ReadInto(laneCtx.ctx, buffer);
  if (!request) {
    l->close();
    co_return;
  }
  std::int64_t index = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<gwSession> s = laneSession(*t, request->bytes, *l, index, generation);
  if (!s) {
    l->close();
    co_return;
  }
  ScopedHook endWithSession(s->ctx.ctx, [l] { l->close(); });
  const TunnelFaults& f = s->faults;
  const OrderedJson reply = laneWelcome(*s, *l, index, generation);
  auto keys = exportLaneKeys(*l->link, l->sid);
  if (!keys) {
    l->close();
    co_return;
  }
  auto sender = wire::NewSender(keys->serverToClient, l->sid, 1, true);
  auto receiver = wire::NewReceiver(keys->clientToServer, l->sid, 1, true, *t->clock);
  const std::string text = dumpJson(reply);
  if (!sender || !receiver) {
    l->close();
    co_return;
  }
  Err wrote = co_await l->stream->Write(laneCtx.ctx, asBytes(text));
  if (wrote) {
    l->close();
    co_return;
  }
  l->sender = std::move(*sender);
  l->receiver = std::move(*receiver);

  // The lane-ready exchange, then the lane carries the session's records.
  auto ready = co_await l->stream->ReadInto(laneCtx.ctx, buffer);
  if (!ready) {
    l->close();
    co_return;
  }
  auto opened = l->receiver->OpenInPlace(ready->bytes);
  if (!opened || opened->header.Kind != wire::kKindControl || !equals(opened->payload, kLaneReady)) {
    l->close();
    co_return;
  }
  if (f.laneNoReady) {
    co_await laneCtx.ctx.wait();
    l->close();
    co_return;
  }
  if (auto mp = s->multipath) {
    std::array<std::uint8_t, wire::kMinRecord + kLaneReady.size()> answer{};
    auto sealed = l->sender->SealInto(answer, wire::kKindControlReply, asBytes(kLaneReady));
    Err sent = sealed ? Err() : sealed.error();
    if (!sent) sent = co_await l->stream->Write(laneCtx.ctx, std::span<const std::uint8_t>(answer.data(), *sealed));
    if (sent) {
      l->close();
      co_return;
    }
    mpLane lane{l->stream, std::move(l->sender), std::move(l->receiver), [l] { l->close(); }};
    co_await mp->serveLane(static_cast<int>(index), generation, std::move(lane));
    l->close();
    co_return;
  }
  // Registered before the echo: once the host has it, its commit may follow at once.
  {
    std::lock_guard lock(s->mu);
    s->lanes[static_cast<std::size_t>(index)] = l;
  }
  std::array<std::uint8_t, wire::kMinRecord + kLaneReady.size()> echo{};
  auto n = l->sender->SealInto(echo, wire::kKindControlReply, asBytes(kLaneReady));
  if (!n) {
    s->laneEnded(static_cast<int>(index), l);
    co_return;
  }
  wrote = co_await l->stream->Write(laneCtx.ctx, std::span<const std::uint8_t>(echo.data(), *n));
  if (wrote) {
    s->laneEnded(static_cast<int>(index), l);
    co_return;
  }
  t->counters.lanes++;
  spawn(unstranded(co_await asio::this_coro::executor), s->writeLane(static_cast<int>(index), l));
  co_await s->readLane(static_cast<int>(index), l);
  l->close();
  co_await l->writerDone.wait(Context());
}

}  // namespace

GatewayTunnel::GatewayTunnel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayTunnel::~GatewayTunnel() { stop(); }

Result<std::shared_ptr<GatewayTunnel>> GatewayTunnel::start(asio::any_io_executor ex, TunnelOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  impl->ex = std::move(ex);
  impl->clock = impl->opts.clock ? impl->opts.clock : &systemClock();
  if (auto checked = impl->innerTls(true, false); !checked) return checked.error();
  std::shared_ptr<GatewayTun> device = impl->opts.tun;
  if (!device && !impl->opts.tunDevice.empty()) {
    auto opened = GatewayTun::open(impl->opts.tunDevice);
    if (!opened) return opened.error();
    device = std::move(*opened);
  }
  if (device) {
    device->impl_->attach(impl);
    impl->toDevice = true;
    impl->tun.store(std::move(device));
  }
  return std::shared_ptr<GatewayTunnel>(new GatewayTunnel(std::move(impl)));
}

std::optional<UpgradeFn> GatewayTunnel::upgrade(const HttpRequest& req) {
  if (req.path != kTunnelPath && req.path != kLanePath && req.path != kResumePath) return std::nullopt;
  auto key = webSocketKey(req);
  if (!key) return std::nullopt;
  auto impl = impl_;
  if (req.path == kResumePath) {
    return UpgradeFn([impl, key = *key](std::unique_ptr<ByteStream> conn, const Context& ctx) -> asio::awaitable<void> {
      co_await serveResume(impl, key, std::move(conn), ctx);
    });
  }
  if (req.path == kLanePath) {
    if (impl->currentFaults().laneRefuseUpgrade) {
      impl->counters.laneRefusals++;
      return std::nullopt;
    }
    return UpgradeFn([impl, key = *key](std::unique_ptr<ByteStream> conn, const Context& ctx) -> asio::awaitable<void> {
      co_await serveLane(impl, key, std::move(conn), ctx);
    });
  }
  {
    std::lock_guard lock(impl->mu);
    impl->queries.push_back(req.query);
  }
  return UpgradeFn([impl, query = req.query, key = *key](std::unique_ptr<ByteStream> conn,
                                                         const Context& ctx) -> asio::awaitable<void> {
    co_await servePrimary(impl, query, key, std::move(conn), ctx);
  });
}

void GatewayTunnel::setIdentity(GatewayIdentity identity) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.identity = std::move(identity);
  impl_->innerContexts = {};
}

void GatewayTunnel::setFaults(TunnelFaults faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = std::move(faults);
}

TunnelFaults GatewayTunnel::faults() const { return impl_->currentFaults(); }

int GatewayTunnel::expireAuthorization(int sessions) {
  std::lock_guard lock(impl_->mu);
  impl_->expiring = std::max(sessions, 0);
  return impl_->expiring;
}

int GatewayTunnel::expiringAuthorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->expiring;
}

void GatewayTunnel::grant(GrantedLease lease) {
  std::lock_guard lock(impl_->mu);
  impl_->grants[lease.lease.Attempt] = std::move(lease);
}

void GatewayTunnel::setLegacyAddress(std::string deviceId, std::string address) {
  std::lock_guard lock(impl_->mu);
  impl_->legacy[std::move(deviceId)] = std::move(address);
}

std::vector<std::string> GatewayTunnel::queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}

std::vector<std::array<std::uint8_t, 32>> GatewayTunnel::resumeSecrets() const {
  std::vector<std::shared_ptr<gwSession>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [sid, weak] : impl_->sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  std::vector<std::array<std::uint8_t, 32>> secrets;
  for (const auto& s : live) {
    if (!s->multipath) continue;
    std::lock_guard lock(s->mu);
    secrets.push_back(s->resumeKey.secret);
  }
  return secrets;
}

TunnelCounters& GatewayTunnel::counters() { return impl_->counters; }

MultipathSwitches& GatewayTunnel::switches() { return impl_->switches; }

void GatewayTunnel::attachQuic(std::shared_ptr<quicEndpoint> endpoint, const std::array<std::uint8_t, 32>& token) {
  std::weak_ptr<Impl> weak = impl_;
  // The session a pool names by its primary's session id, when it is a multipath session.
  auto sessionOf = [weak](std::string_view primarySession) -> std::shared_ptr<gwSession> {
    auto t = weak.lock();
    auto raw = hexDecode(primarySession);
    if (!t || !raw || raw->size() != 16) return nullptr;
    SessionId id{};
    std::copy(raw->begin(), raw->end(), id.begin());
    std::lock_guard lock(t->mu);
    auto it = t->sessions.find(id);
    auto s = it != t->sessions.end() ? it->second.lock() : nullptr;
    return s && s->multipath ? s : nullptr;
  };
  quicPoolHooks hooks;
  if (auto inner = impl_->innerTls(true, false)) hooks.inner = *inner;
  hooks.admit = [sessionOf](std::string_view primarySession, std::string_view laneToken,
                            std::uint64_t generation) -> std::optional<int> {
    // As a WebSocket lane: the session's own token, and only the rebuild of slot 3 it prepared.
    auto s = sessionOf(primarySession);
    if (!s || laneToken != s->token || !s->multipath->acceptsLane(3, generation)) return std::nullopt;
    return s->maxLanes;
  };
  hooks.serve = [sessionOf](std::string_view primarySession, std::uint64_t generation,
                            std::vector<mpLane> lanes) -> asio::awaitable<void> {
    auto s = sessionOf(primarySession);
    if (!s) {
      for (auto& l : lanes) {
        if (l.close) l.close();
      }
      co_return;
    }
    auto mp = s->multipath;
    co_await mp->servePool(generation, std::move(lanes));
  };
  endpoint->setPool(std::move(hooks));
  std::lock_guard lock(impl_->mu);
  impl_->quicPort = endpoint->local().port();
  impl_->quicToken = hexEncode(token);
  impl_->quic = std::move(endpoint);
}

quicEndpoint* GatewayTunnel::quic() {
  std::lock_guard lock(impl_->mu);
  return impl_->quic.get();
}

void GatewayTunnel::killLane(int slot) {
  std::vector<std::shared_ptr<gwSession>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    if (auto mp = s->multipath) mp->killLane(slot);
  }
}

void GatewayTunnel::stop() {
  impl_->root.cancel();
  {
    std::lock_guard lock(impl_->mu);
    impl_->quic.reset();
  }
  // A device of this tunnel's own closes with it; a shared one stays as it is, only no longer
  // leading here.
  if (auto device = impl_->tun.exchange(nullptr)) device->impl_->detach(impl_.get());
}

}  // namespace kv::testbed
