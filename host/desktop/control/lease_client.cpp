// Connection leases: whether the server has them on for a node, moving the device onto them,
// reserving one per connection (saved with the identity before it is checked, so that a lease
// left by a crash can still be ended), renewing it while the tunnel runs and ending it.

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_replies.h"

namespace kv::desktop {
namespace {

namespace lease = connectionlease;

constexpr const char* kStatusPath = "/v1/connection/status";

const ErrTag errStaleReceipt{"stale connection receipt"};

// 32 bytes of the cryptographic random source as 64 hexadecimal digits; one per migrate and
// reserve. A random source that fails is an error of the call: no request goes out without one.
Result<std::string> requestID() {
  std::array<std::uint8_t, 32> bytes{};
  if (Err e = crypto::randomBytes(bytes)) return e.wrap("request id");
  return hexEncode(bytes);
}

std::string textOf(const OrderedJson& obj, const char* key) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Failure* failureWithStatus(const Err& e, int status) {
  const Failure* f = findFailure(e);
  return f && f->Status == status ? f : nullptr;
}

// Takes any JSON object; what it holds is not read.
Client::Decode anyObject() {
  return [](OrderedJson v) { return v.is_object() ? Err() : Err::make("control reply: not an object"); };
}

std::optional<lease::Configuration> decodeStored(const std::optional<OrderedJson>& stored) {
  if (!stored) return std::nullopt;
  auto c = lease::decodeConfiguration(Json(*stored));
  if (!c) return std::nullopt;
  return std::move(*c);
}

struct Unlock {
  AsyncLock& lock;
  ~Unlock() { lock.unlock(); }
};

}  // namespace

boost::asio::awaitable<Result<ConnectionStatusReply>> Client::connectionStatus(const Context& ctx,
                                                                               const std::string& node) {
  ConnectionStatusReply out;
  Decode read = readInto(out, readConnectionStatus);
  if (Err e = co_await authenticated(ctx, "GET", std::string(kStatusPath) + "?nodeId=" + queryEscape(node),
                                     std::nullopt, read)) {
    co_return e;
  }
  co_return out;
}

boost::asio::awaitable<Result<MigrationState>> Client::migrate(const Context& ctx, const std::string& node) {
  auto id = requestID();
  if (!id) co_return id.error();
  OrderedJson body;
  body["protocol"] = std::string(kConnectionLeaseProtocol);
  body["nodeId"] = node;
  body["requestId"] = *id;
  body["localProfileRetired"] = true;
  MigrationState out;
  Decode read = readInto(out, readMigrationReply);
  if (Err e = co_await authenticated(ctx, "POST", "/v1/connection/migrate", body, read)) co_return e;
  co_return out;
}

boost::asio::awaitable<Result<AcquiredConnection>> Client::acquireConnection(Context ctx, OrderedJson config) {
  const std::string node = textOf(config, "nodeId");
  const bool leaseNode = textOf(config, "connectionProtocol") == kConnectionLeaseProtocol;
  const MonoTime started = clock_->now();
  auto status = co_await connectionStatus(ctx, node);
  if (!status) {
    if (failureWithStatus(status.error(), 404) && !leaseNode) co_return AcquiredConnection{std::move(config), {}};
    co_return status.error();
  }

  if (status->enabledTrue()) {
    std::optional<OrderedJson> stored;
    {
      std::shared_lock lock(mu_);
      stored = pendingConnection_;
    }
    co_await endConnection(decodeStored(stored));

    auto migration = co_await migrate(ctx, node);
    if (!migration) co_return migration.error();
    if (!migration->ready()) {
      Failure f;
      f.Code = code::kAddressMigrationPending;
      f.Status = 409;
      co_return makeFailure(std::move(f));
    }

    auto id = requestID();
    if (!id) co_return id.error();
    OrderedJson ask;
    ask["nodeId"] = node;
    ask["requestId"] = *id;
    std::optional<lease::Configuration> granted;
    Decode read = readInto(granted, readLease);
    if (Err e = co_await authenticated(ctx, "POST", "/v1/connection/reserve", ask, read)) co_return e;

    // Saved before it is judged: a lease the server granted is the server's to end, whatever its
    // fields say.
    if (Err e = co_await persistConnection(granted)) {
      co_await endConnection(granted);
      co_return e;
    }
    if (Err e = granted->Validate(trustedNowMs())) {
      co_await endConnection(granted);
      co_return e;
    }
    if (ctx.done()) {
      co_await endConnection(granted);
      co_return ctx.err();
    }
    OrderedJson tunnel = config;
    tunnel["expectedIP"] = granted->Network.IPv4;
    tunnel["expectedIPv6"] = granted->Network.IPv6;
    tunnel["connectionProtocol"] = std::string(kConnectionLeaseProtocol);
    co_return AcquiredConnection{std::move(tunnel), std::move(granted)};
  }

  if (!leaseNode) co_return AcquiredConnection{std::move(config), {}};
  OrderedJson seen;
  seen["enabled"] = status->enabled;
  recordLease(kStatusPath, 200, dumpJson(seen), "not_enabled", started);
  co_return makeFailure(code::kConnectionProtocolUnavailable);
}

boost::asio::awaitable<Err> Client::persistConnection(std::optional<lease::Configuration> granted) {
  Err locked = co_await enrollMu_.lock(lifetime_);
  if (locked) co_return locked;
  Unlock unlock{enrollMu_};
  std::optional<OrderedJson> pending = granted ? std::optional<OrderedJson>(lease::toJson(*granted)) : std::nullopt;
  std::optional<OrderedJson> registration;
  {
    std::unique_lock lock(mu_);
    if (granted) {
      // A pending lease past its expiry is finished whether or not its end ever reached the
      // server; it must not stand against every later lease.
      auto held = decodeStored(pendingConnection_);
      if (held && held->ExpiresAt > trustedNowMs() && granted->Epoch < held->Epoch) {
        co_return Err::make(errStaleReceipt);
      }
    }
    pendingConnection_ = pending;
    if (registration_) registration = registration_->toJson();
  }
  if (!save_) co_return Err();
  State state{key_, std::move(registration), std::move(pending)};
  Err saved = co_await runBlocking([&] { return save_(state); });
  crypto::wipe(state.key);
  co_return saved;
}

boost::asio::awaitable<void> Client::endConnection(std::optional<lease::Configuration> granted) {
  if (!granted) co_return;
  // Its own limit, independent of the caller: a session that ends still ends its lease.
  WithCancel own = withTimeout(lifetime_, *clock_, kLeaseEndLimit);
  Err e = co_await authenticated(own.ctx, "POST", "/v1/connection/end", lease::toJson(*granted), anyObject());
  own.cancel();
  if (e) co_return;  // stays pending, to be ended by a later acquisition
  Err locked = co_await enrollMu_.lock(lifetime_);
  if (locked) co_return;
  Unlock unlock{enrollMu_};
  std::optional<OrderedJson> registration;
  {
    std::unique_lock lock(mu_);
    auto held = decodeStored(pendingConnection_);
    if (!held || held->Attempt != granted->Attempt) co_return;
    pendingConnection_.reset();
    if (registration_) registration = registration_->toJson();
  }
  if (!save_) co_return;
  State state{key_, std::move(registration), std::nullopt};
  (void)co_await runBlocking([&] { return save_(state); });
  crypto::wipe(state.key);
}

boost::asio::awaitable<void> Client::maintainConnection(Context ctx, lease::Configuration granted,
                                                        std::function<void()> cancel,
                                                        std::shared_ptr<const std::atomic<bool>> managed) {
  std::int64_t expiry = granted.ExpiresAt;
  MonoTime next = clock_->now() + kLeaseRenewEvery;
  for (;;) {
    Err slept = co_await sleepUntil(ctx, *clock_, next);
    if (slept) co_return;
    next += kLeaseRenewEvery;
    if (ctx.done()) co_return;
    // While the gateway renews the authorisation itself, the lease is its business.
    if (managed && managed->load()) continue;
    std::optional<lease::Configuration> renewed;
    Decode read = readInto(renewed, readLease);
    WithCancel limited = withTimeout(ctx, *clock_, kLeaseRenewLimit);
    Err e = co_await authenticated(limited.ctx, "POST", "/v1/connection/renew", lease::toJson(granted), read);
    limited.cancel();
    if (ctx.done()) co_return;
    if (!e && renewed && renewed->Attempt == granted.Attempt && renewed->Epoch == granted.Epoch &&
        renewed->Generation == granted.Generation) {
      expiry = renewed->ExpiresAt;
    }
    if (trustedNowMs() >= expiry) {
      cancel();
      co_return;
    }
  }
}

boost::asio::awaitable<Result<OrderedJson>> Client::connectionMigrationStatus(Context ctx) {
  const std::string node = textOf(summary(), "nodeId");
  auto status = co_await connectionStatus(ctx, node);
  if (!status) co_return status.error();
  OrderedJson out;
  out["completed"] = status->migration ? status->migration->ready() : false;
  co_return out;
}

boost::asio::awaitable<Result<OrderedJson>> Client::prepareMigration(Context ctx, OrderedJson summary) {
  const std::string node = textOf(summary, "nodeId");
  if (connectionActive() || node.empty()) co_return summary;
  auto status = co_await connectionStatus(ctx, node);
  if (!status) {
    if (failureWithStatus(status.error(), 404)) co_return summary;
    co_return status.error();
  }
  if (!status->enabledTrue()) co_return summary;
  auto migration = co_await migrate(ctx, node);
  if (!migration) co_return migration.error();
  summary["connectionMigrationPending"] = !migration->ready();
  co_return summary;
}

}  // namespace kv::desktop
