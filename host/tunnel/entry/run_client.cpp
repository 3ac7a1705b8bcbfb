#include "host/tunnel/entry/run_client.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "host/base/runtime.h"
#include "host/tun/device.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/entry/session.h"
#include "host/tunnel/multipath/multipath.h"
#include "host/tunnel/quic/quic_pool.h"

namespace kv::tunnel {

const ErrTag errWssUrlRequired{"a wss URL without userinfo is required"};
const ErrTag errInnerIdentityRequired{"inner TLS identity and expected IPv4 required"};

namespace asio = boost::asio;

namespace {

// Form encoding of a query key or value: unreserved bytes stay, a space becomes "+", the rest
// "%XX" in upper case.
std::string queryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

bool finalError(const Err& e) {
  return is(e, errTunDevice) || is(e, errPrimaryResumeUnavailable) || is(e, errGatewayAuthorizationExpired) ||
         is(e, errInvalidGatewayRenewalEvidence) || is(e, errCleanupPending);
}

}  // namespace

Result<std::string> tunnelURL(const ClientConfig& config) {
  auto parsed = boost::urls::parse_uri(config.URL);
  if (!parsed) return Err::make(errWssUrlRequired);
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "wss" || u.encoded_host().empty() || u.has_userinfo()) return Err::make(errWssUrlRequired);

  std::map<std::string, std::vector<std::string>> query;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (auto p : u.params(plus)) query[std::string(p.key)].push_back(p.has_value ? std::string(p.value) : "");
  if (config.ModernSession) query["primary_resume"] = {"primary-resume-v1"};
  if (config.ConnectionLease) {
    query["connection_protocol"] = {std::string(connectionlease::kLeaseProtocol)};
    query["gateway_renewal"] = {std::string(connectionlease::kRenewalProtocol)};
    query["connection_attempt"] = {config.ConnectionLease->Attempt};
  }
  std::string encoded;
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += queryEscape(key) + "=" + queryEscape(v);
    }
  }
  if (encoded.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(encoded);
  }
  return std::string(u.buffer());
}

namespace {

// Reads packets straight into pool buffers, a spare taken before each read so that the bytes land
// where they travel on. A packet over the pool's size (the tunnel MTU) is one no lane carries: the
// device drops it (errShortBuffer) and reading goes on, as the dispatch would drop it.
class deviceReads {
 public:
  explicit deviceReads(Device& device) : device_(device), pool_(kDevicePacketSize) {}
  deviceReads(const deviceReads&) = delete;
  deviceReads& operator=(const deviceReads&) = delete;
  ~deviceReads() { packetBuffer::release(spare_); }

  // The next packet, waiting for it when `wait`; none when nothing is ready (not waiting).
  Result<std::optional<packetPayload>> next(bool wait) {
    for (;;) {
      if (!spare_) spare_ = pool_.get();
      Result<std::optional<std::size_t>> got = std::optional<std::size_t>();
      if (wait) {
        auto r = device_.Read(spare_->data());
        got = r ? Result<std::optional<std::size_t>>(std::optional<std::size_t>(*r))
                : Result<std::optional<std::size_t>>(r.error());
      } else {
        got = device_.TryRead(spare_->data());
      }
      if (!got) {
        if (is(got.error(), tun::errShortBuffer)) continue;
        return got.error();
      }
      if (!*got) return std::optional<packetPayload>();
      packetPayload p;
      p.owner = std::exchange(spare_, nullptr);
      p.data = p.owner->data().first(**got);
      return std::optional<packetPayload>(std::move(p));
    }
  }

 private:
  Device& device_;
  packetPool pool_;
  packetBuffer* spare_ = nullptr;
};

}  // namespace

asio::awaitable<void> readClientDevice(std::shared_ptr<Device> device, Context done, Channel<packetPayload>& packets,
                                       Channel<Err>& errors, std::function<void(const Err&)> onError) {
  deviceReads reads(*device);
  std::array<packetPayload, kUplinkBatch> batch;
  for (;;) {
    // Waits for the first packet, then takes what is ready without waiting: the batch goes on
    // with one wake-up of the network thread, and a lone packet goes on at once.
    Err failed;
    std::size_t n = 0;
    while (n < batch.size()) {
      auto got = reads.next(n == 0);
      if (!got) {
        failed = got.error();
        break;
      }
      if (!*got) break;
      batch[n++] = std::move(**got);
    }
    if (n > 0) {
      Err taken = co_await packets.sendAll(done, std::span(batch).first(n));
      for (std::size_t i = 0; i < n; ++i) batch[i].release();  // what was not taken
      if (taken) co_return;
    }
    if (failed) {
      if (done.done()) co_return;
      if (onError) onError(failed);
      errors.trySend(failed);
      co_return;
    }
  }
}

namespace {
asio::awaitable<Err> runLoop(const WithCancel& run, const std::shared_ptr<Device>& device, ClientConfig& config,
                             const std::vector<std::unique_ptr<laneThread>>& lanes);
}

asio::awaitable<Err> RunClient(Context ctx, std::shared_ptr<Device> device, ClientConfig config) {
  if (!config.clock) config.clock = &systemClock();
  WithCancel run = withCancel(ctx);
  if (config.GatewayManaged) config.GatewayManaged->store(false);

  Err result;
  auto url = tunnelURL(config);
  if (!url) {
    result = url.error();
  } else if (!config.InnerTLS || config.InnerTLS->serverName.empty() || !config.ExpectedIP.is4()) {
    result = Err::make(errInnerIdentityRequired);
  }
  if (result) {
    run.cancel();
    device->Close();
    co_return result;
  }
  config.URL = *url;
  // The threads of the lanes beside the primary and of the QUIC pool's stream lanes, made once for
  // all the run's sessions; they go once the network thread is done, when no session is left to
  // hold a lane's connection.
  std::vector<std::unique_ptr<laneThread>> lanes;
  for (int i = 1; i < std::max(kClassicMaxLanes, kModernSlots) + kQUICPoolStreams; ++i)
    lanes.push_back(std::make_unique<laneThread>());
  auto network = std::make_unique<networkThread>();
  auto loop = [&]() -> asio::awaitable<Err> { co_return co_await runLoop(run, device, config, lanes); };
  result = co_await asio::co_spawn(network->executor(), loop, asio::use_awaitable);
  network.reset();
  lanes.clear();
  co_return result;
}

namespace {

asio::awaitable<Err> runLoop(const WithCancel& run, const std::shared_ptr<Device>& device, ClientConfig& config,
                             const std::vector<std::unique_ptr<laneThread>>& lanes) {
  Clock& clock = *config.clock;
  Err result;
  const auto ex = unstranded(co_await asio::this_coro::executor);
  Channel<packetPayload> packets(kUplinkQueue);
  Channel<Err> deviceErrors(1);
  Event readerDone;
  Event closerDone;
  // A blocked read returns only once the device is closed.
  spawn(ex, [](Context c, std::shared_ptr<Device> d, Event* closed) -> asio::awaitable<void> {
    co_await c.wait();
    // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
    auto close = [d] { d->Close(); };
    co_await runBlocking(close);
    closed->set();
  }(run.ctx, device, &closerDone));
  auto reader = std::make_unique<deviceThread>();
  spawn(reader->executor(),
        [](std::shared_ptr<Device> d, WithCancel r, Channel<packetPayload>* p, Channel<Err>* e,
           Event* finished) -> asio::awaitable<void> {
          std::function<void(const Err&)> onError = [r](const Err& err) {
            if (!r.ctx.done()) r.cancel(clientDeviceFailure(err));
          };
          co_await readClientDevice(d, r.ctx, *p, *e, onError);
          finished->set();
        }(device, run, &packets, &deviceErrors, &readerDone));

  Duration delay = kFirstRetryDelay;
  for (;;) {
    if (run.ctx.done()) {
      result = run.ctx.cause();
      break;
    }
    // Packets of an earlier session are never forwarded.
    while (packets.tryReceive()) {
    }
    const MonoTime began = clock.now();
    sessionIO io{device, &packets, &deviceErrors, {}};
    for (const auto& l : lanes) io.laneExecutors.push_back(l->executor());
    Err e = co_await runClientSession(run.ctx, io, config);
    config.OuterBootstrapDeadline.reset();
    if (run.ctx.done()) {
      result = run.ctx.cause();
      break;
    }
    if (finalError(e)) {
      result = e;
      break;
    }
    if (config.OnError) config.OnError(e);
    if (config.OnMode) config.OnMode(path::Mode::None);
    if (clock.now() - began > kSessionResetAfter) delay = kFirstRetryDelay;
    Err waited = co_await sleepFor(run.ctx, clock, delay);
    if (auto de = deviceErrors.tryReceive()) {
      result = clientDeviceFailure(*de);
      break;
    }
    if (waited) {
      result = run.ctx.cause();
      break;
    }
    delay = std::min<Duration>(delay * 2, kMaxRetryDelay);
  }

  run.cancel();
  co_await closerDone.wait(Context());
  co_await readerDone.wait(Context());
  reader.reset();
  while (packets.tryReceive()) {
  }
  co_return result;
}

}  // namespace

}  // namespace kv::tunnel
