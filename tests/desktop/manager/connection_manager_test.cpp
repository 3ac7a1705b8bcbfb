// The connection manager's rules on the manual clock, with stand-ins for the control-plane client,
// the network factory and the tunnel's run: status words, busy refusals, the start-up budgets, the
// retry policy, re-authorization, the final error's precedence, the clean-up and its watch.
#include "host/desktop/manager/connection_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/manager/session_device.h"
#include "host/net/errors.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/entry/run_client.h"
#include "support/test_loop.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kBuiltin = "https://control.test";

// Who did what, in order, across the stand-ins.
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
  bool has(std::string_view s) {
    std::lock_guard lock(mu);
    return std::find(list.begin(), list.end(), s) != list.end();
  }
};

connectionlease::Configuration leaseOf(std::string attempt) {
  connectionlease::Configuration l;
  l.Protocol = "connection-lease-v1";
  l.Attempt = std::move(attempt);
  l.Network.IPv4 = "10.77.0.9";
  return l;
}

struct FakeClient final : ConnectionClient {
  explicit FakeClient(Calls& c) : calls(c) {}
  Calls& calls;
  std::string originText{kBuiltin};
  std::vector<std::string> leases = {"attempt-1", "attempt-2", "attempt-3"};  // one per tunnelConfig
  std::size_t next = 0;
  Err configError;
  bool hangPrepare = false;
  Err beginError;

  std::string origin() const override { return originText; }
  asio::awaitable<Err> reauthenticate(Context) override {
    calls.add("reauthenticate");
    co_return Err();
  }
  asio::awaitable<Err> prepareStartup(Context ctx) override {
    calls.add("prepareStartup");
    if (hangPrepare) {
      co_await ctx.wait();
      co_return ctx.err();
    }
    co_return Err();
  }
  asio::awaitable<Result<tunnel::ClientConfig>> tunnelConfig(Context) override {
    calls.add("tunnelConfig");
    if (configError) co_return configError;
    tunnel::ClientConfig c;
    c.URL = "wss://gw.test/v1/tunnel";
    c.ForceWSS = true;
    if (next < leases.size() && !leases[next].empty()) c.ConnectionLease = leaseOf(leases[next]);
    ++next;
    co_return c;
  }
  std::function<void()> protectControl(tunnel::ClientDialFn) override {
    calls.add("protectControl");
    return [this] { calls.add("undoControl"); };
  }
  void setTunnelNetworkWake(std::function<void()> wake) override {
    calls.add(wake ? "setWake" : "clearWake");
    this->wake = std::move(wake);
  }
  asio::awaitable<void> maintainConnection(Context ctx, Lease lease, std::function<void()> expired,
                                           std::shared_ptr<std::atomic<bool>>) override {
    this->expired = expired;
    if (!lease) co_return;
    co_await ctx.wait();
  }
  asio::awaitable<void> endConnection(Lease lease) override {
    calls.add("endConnection " + (lease ? lease->Attempt : std::string("none")));
    co_return;
  }
  Result<std::function<void()>> beginConnectionLease() override {
    if (beginError) return beginError;
    return std::function<void()>([this] { calls.add("leaseEnd"); });
  }
  OrderedJson leaseResponseFailures() const override { return OrderedJson::array(); }
  TextMap trustedTime() const override { return {{"trustedTimeFresh", "true"}}; }

  std::function<void()> wake;
  std::function<void()> expired;
};

class FakeDevice final : public tunnel::Device {
 public:
  explicit FakeDevice(Calls& c) : calls_(c) {}
  Err Close() override {
    calls_.add("deviceClose");
    return Err();
  }
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Err::make(errEOF); }
  Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return p.size(); }

 private:
  Calls& calls_;
};

// A session with none of the optional capabilities.
class PlainSession : public NetworkSession {
 public:
  explicit PlainSession(Calls& c) : calls(c) {}
  Err Close() override {
    calls.add("networkClose");
    std::unique_lock lock(mu);
    // Each step the test lets through completes one clean-up step.
    for (int i = 0; i < closeSteps; ++i) {
      cv.wait(lock, [&] { return released > i; });
      if (step) step();
    }
    return closeError;
  }
  asio::awaitable<Err> Commit(const Context&) override {
    calls.add("commit");
    co_return commitError;
  }
  asio::awaitable<StreamResult> ControlDial(const Context&, std::string, std::string) override {
    co_return Err::make("no dials here");
  }
  asio::awaitable<StreamResult> GatewayDial(const Context&, std::string, std::string) override {
    co_return Err::make("no dials here");
  }
  void release() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }

  Calls& calls;
  Err closeError;
  Err commitError;
  int closeSteps = 0;
  std::function<void()> step;
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
};

class FullSession final : public PlainSession,
                          public routeFailureSource,
                          public modernNetwork,
                          public bootstrapDeadlineSource,
                          public cleanupProgressSource {
 public:
  using PlainSession::PlainSession;
  std::shared_ptr<Channel<Err>> RouteFailures() override { return failures; }
  std::shared_ptr<Channel<bool>> NetworkChanges() override { return changes; }
  void NotifyPathChange() override { calls.add("pathChange"); }
  asio::awaitable<Result<QuicSocket>> QUICSocket(const Context&, std::string) override {
    co_return Err::make("no QUIC here");
  }
  MonoTime OuterBootstrapDeadline() override { return MonoTime{} + 6s; }
  void OnCleanupStep(std::function<void()> s) override { step = std::move(s); }

  std::shared_ptr<Channel<Err>> failures = std::make_shared<Channel<Err>>(1);
  std::shared_ptr<Channel<bool>> changes = std::make_shared<Channel<bool>>(1);
};

// One run of the tunnel: what the manager handed it, and the test's way of ending it.
struct FakeRun {
  tunnel::ClientConfig config;
  std::shared_ptr<tunnel::Device> device;
  Context ctx;
  Event finish;
  Err result;
};

struct ManagerTest : ::testing::Test {
  test::TestLoop loop;
  Calls calls;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>(calls);
  bool fullSessions = true;
  Err factoryError;
  std::vector<std::shared_ptr<PlainSession>> sessions;
  std::vector<std::shared_ptr<FakeRun>> runs;
  std::shared_ptr<ConnectionManager> manager;

  void make(ManagerOptions extra = {}) {
    ManagerOptions o = std::move(extra);
    o.client = client;
    o.builtinOrigin = std::string(kBuiltin);
    o.executor = loop.executor();
    o.clock = &loop.clock;
    o.factory = [this](const Context&, tunnel::ClientConfig) -> asio::awaitable<Result<NetworkOpened>> {
      calls.add("factory");
      if (factoryError) co_return factoryError;
      std::shared_ptr<PlainSession> s =
          fullSessions ? std::make_shared<FullSession>(calls) : std::make_shared<PlainSession>(calls);
      sessions.push_back(s);
      co_return NetworkOpened{std::make_unique<FakeDevice>(calls), s};
    };
    o.run = [this](Context ctx, tunnel::ClientConfig config,
                   std::shared_ptr<tunnel::Device> device) -> asio::awaitable<Err> {
      auto r = std::make_shared<FakeRun>();
      r->config = std::move(config);
      r->device = device;
      r->ctx = ctx;
      runs.push_back(r);
      Err waited = co_await r->finish.wait(ctx);
      // As the tunnel does: its device is closed when it returns, on a thread that may block.
      auto close = [device] { device->Close(); };
      co_await runBlocking(close);
      co_return waited ? ctx.cause() : r->result;
    };
    manager = ConnectionManager::New(std::move(o));
  }

  // The host closes its manager before it goes; a test that leaves a connection running does the
  // same, so that the connection's tasks end before the loop that runs them.
  void TearDown() override {
    if (!manager) return;
    auto m = manager;
    auto closed = loop.start([m]() -> asio::awaitable<void> { co_await m->Close(); });
    EXPECT_TRUE(settle(closed)) << "the manager's close did not end its connection";
    EXPECT_FALSE(manager->Active());
  }

  // Connect in a task of its own; `out` holds its result once `done` is set.
  struct Pending {
    std::shared_ptr<bool> done;
    std::shared_ptr<Err> err = std::make_shared<Err>();
  };
  Pending connect(Context ctx = Context()) {
    Pending p;
    auto out = p.err;
    auto m = manager;
    p.done = loop.start([m, ctx, out]() -> asio::awaitable<void> { *out = co_await m->Connect(ctx); });
    return p;
  }
  Pending disconnect(Context ctx = Context()) {
    Pending p;
    auto out = p.err;
    auto m = manager;
    p.done = loop.start([m, ctx, out]() -> asio::awaitable<void> { *out = co_await m->Disconnect(ctx); });
    return p;
  }
  // The end of a connection passes through the blocking pool (the session device's close).
  void settleUntilDisconnected() {
    for (int i = 0; i < 5000 && manager->Status() != "disconnected"; ++i) {
      loop.settle();
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 5000 && manager->Active(); ++i) {
      loop.settle();
      std::this_thread::sleep_for(1ms);
    }
  }
  bool settle(const std::shared_ptr<bool>& flag) { return loop.settleUntil(flag); }

  void wss(const FakeRun& r) {
    r.config.OnMode(path::Mode::Wss);
    loop.settle();
  }
  void finish(FakeRun& r, Err e) {
    r.result = std::move(e);
    r.finish.set();
    loop.settle();
  }
  Json diagnostics() { return manager->Diagnostics(); }
  std::vector<std::string> lifecycle() {
    std::vector<std::string> out;
    const Json d = diagnostics();
    for (const auto& row : d["recentLifecycleEvents"]) out.push_back(row["event"]);
    return out;
  }
};

Err netError(std::errc c) { return net::makeNetOpError("dial", "192.0.2.20:443", std::make_error_code(c)); }

TEST_F(ManagerTest, ConnectsCountsTrafficAndDisconnectsCleaningUpInOrder) {
  make();
  auto c = connect();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(*c.done);
  EXPECT_EQ(manager->Status(), "connecting");
  EXPECT_TRUE(manager->Active());
  const FakeRun& r = *runs[0];
  EXPECT_TRUE(r.config.ForceWSS);
  EXPECT_TRUE(r.config.ModernSession) << "the session offers path changes";
  EXPECT_TRUE(r.config.QUICSocket) << "the session offers the pinned QUIC socket";
  EXPECT_EQ(r.config.OuterBootstrapDeadline, MonoTime{} + 6s);
  EXPECT_TRUE(r.config.DialContext);
  ASSERT_TRUE(dynamic_cast<tunnel::contextPacketWriter*>(r.device.get()));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"prepareStartup", "tunnelConfig", "factory", "protectControl",
                                                    "setWake"}));

  wss(r);
  ASSERT_TRUE(*c.done);
  EXPECT_TRUE(c.err->ok()) << c.err->message();
  EXPECT_EQ(manager->Status(), "connected");
  r.config.OnTraffic(1200, 3400, 0);
  r.config.OnTraffic(10, 20, 7);
  Json t = manager->Traffic();
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["session"], "1");
  EXPECT_EQ(t["uploaded"], 1210);
  EXPECT_EQ(t["downloaded"], 3420);
  EXPECT_EQ(t["droppedPackets"], 7);
  EXPECT_EQ(manager->Diagnostics()["droppedPackets"], 7);

  auto d = disconnect();
  ASSERT_TRUE(settle(d.done));
  EXPECT_TRUE(d.err->ok());
  EXPECT_EQ(manager->Status(), "disconnected");
  EXPECT_FALSE(manager->Active());
  // The tunnel's own close did the work; the clean-up's close found it done.
  EXPECT_EQ(calls.take(),
            (std::vector<std::string>{"networkClose", "deviceClose", "clearWake", "undoControl",
                                      "endConnection attempt-1", "leaseEnd"}));
  Json diag = diagnostics();
  EXPECT_EQ(diag["errorCode"], "");
  EXPECT_EQ(diag["recentFailures"].size(), 0u) << "a manual stop is no failure";
  EXPECT_EQ(diag["connectionGeneration"], 1);
  EXPECT_EQ(diag["uploaded"], 1210);
  EXPECT_EQ(manager->Traffic()["uploaded"], 1210) << "kept until the next connection";
}

TEST_F(ManagerTest, LifecycleEventsFollowTheStatusWords) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-manager-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  make();
  auto journal = newLifecycleJournal(
      dir / "connection-lifecycle.json", [](const std::filesystem::path&, std::string_view) { return Err(); },
      [](const std::filesystem::path&) -> Result<std::string> { return Err::make("none"); },
      {loop.executor(), &loop.clock});
  ASSERT_TRUE(journal);
  manager->SetLifecycleJournal(*journal);
  connect();
  FakeRun& r = *runs[0];
  wss(r);
  r.config.OnMode(path::Mode::None);
  EXPECT_EQ(manager->Status(), "reconnecting");
  r.config.OnMode(path::Mode::Wss);
  auto d = disconnect();
  ASSERT_TRUE(settle(d.done));
  EXPECT_EQ(lifecycle(), (std::vector<std::string>{"process_start", "connection_start", "connected", "reconnecting",
                                                   "connected", "disconnect_requested", "task_cancelled",
                                                   "connection_ended"}));
  std::filesystem::remove_all(dir);
}

TEST_F(ManagerTest, BusyWhileAConnectionRunsOrItsPlaceIsTaken) {
  make();
  auto none = disconnect();
  EXPECT_TRUE(*none.done && none.err->ok()) << "nothing to stop";
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(*second.done);
  ASSERT_TRUE(findFailure(*second.err));
  EXPECT_EQ(findFailure(*second.err)->Code, "busy");
  EXPECT_EQ(runs.size(), 1u) << "the second changed nothing";
  EXPECT_EQ(manager->Diagnostics()["connectionGeneration"], 1);
  auto d = disconnect();
  ASSERT_TRUE(settle(d.done));
  ASSERT_TRUE(settle(first.done));

  client->beginError = makeFailure(code::kBusy);
  auto refused = connect();
  ASSERT_TRUE(*refused.done);
  EXPECT_EQ(findFailure(*refused.err)->Code, "busy");
  EXPECT_EQ(manager->Diagnostics()["connectionGeneration"], 1) << "no connection began";
}

TEST_F(ManagerTest, StartUpBudgetsEndAConnectionThatMakesNoProgress) {
  struct Case {
    const char* why;
    bool hangInPreparation;
    Duration at;
  };
  const Case kCases[] = {
      {"the tunnel never reports wss", false, 15s},
      {"trusted time never comes", true, 15s},
  };
  for (const auto& c : kCases) {
    runs.clear();
    client->hangPrepare = c.hangInPreparation;
    make();
    auto p = connect();
    loop.advance(c.at - 1ms);
    EXPECT_FALSE(*p.done) << c.why;
    loop.advance(1ms);
    ASSERT_TRUE(settle(p.done)) << c.why;
    ASSERT_TRUE(findFailure(*p.err)) << c.why << ": " << p.err->message();
    EXPECT_EQ(findFailure(*p.err)->Code, "connection_failed") << c.why;
    settleUntilDisconnected();
    Json d = diagnostics();
    EXPECT_EQ(d["status"], "disconnected") << c.why;
    EXPECT_EQ(d["errorCode"], "connection_failed") << c.why;
    EXPECT_EQ(d["startupTimeoutReason"], "no_progress") << c.why;
    ASSERT_EQ(d["recentFailures"].size(), 1u) << c.why << ": the timeout alone";
    EXPECT_EQ(d["recentFailures"][0]["reason"], "timeout") << c.why;
    EXPECT_EQ(d["recentFailures"][0]["startupTimeoutReason"], "no_progress") << c.why;
    EXPECT_EQ(d["recentFailures"][0]["stage"], c.hangInPreparation ? "trusted_time" : "bootstrap_dns") << c.why;
  }
}

TEST_F(ManagerTest, TunnelErrorsStopTheConnectionAsTheRetryPolicySays) {
  struct Case {
    const char* why;
    bool afterWss;
    std::vector<Err> errors;
    bool stops;
  };
  Failure refusedFailure;
  refusedFailure.Code = "invalid_response";
  const Case kCases[] = {
      {"three retryable start-up errors are tolerated", false,
       {netError(std::errc::connection_refused), Err::make(errEOF), netError(std::errc::timed_out)}, false},
      {"the fourth stops", false,
       {netError(std::errc::connection_refused), Err::make(errEOF), netError(std::errc::timed_out),
        Err::make(errUnexpectedEOF)},
       true},
      {"a Windows reset before wss is tolerated", false,
       {Err::fromCode(std::error_code(10054, std::system_category()))}, false},
      {"a refused error before wss stops at once", false, {makeFailure(refusedFailure)}, true},
      {"after wss, retryable errors never stop", true,
       {Err::make(errEOF), Err::make(errEOF), Err::make(errEOF), Err::make(errEOF), Err::make(errEOF)}, false},
      {"after wss, a Windows reset counts toward the streak", true,
       {Err::fromCode(std::error_code(10054, std::system_category())),
        Err::fromCode(std::error_code(10054, std::system_category()))},
       false},
      {"after wss, three refused errors stop", true,
       {makeFailure(refusedFailure), Err::fromCode(std::error_code(10054, std::system_category())),
        Err::make("strange")},
       true},
  };
  for (const auto& c : kCases) {
    runs.clear();
    make();
    auto p = connect();
    FakeRun& r = *runs[0];
    if (c.afterWss) wss(r);
    for (const auto& e : c.errors) {
      r.config.OnError(e);
      r.config.OnMode(path::Mode::None);
    }
    loop.settle();
    EXPECT_EQ(r.ctx.done(), c.stops) << c.why;
    Json d = diagnostics();
    EXPECT_EQ(d["recentFailures"].size(), c.errors.size()) << c.why << ": each error is a failure row";
    if (c.stops) {
      ASSERT_TRUE(settle(p.done)) << c.why;
      settleUntilDisconnected();
      EXPECT_EQ(diagnostics()["errorCode"], "connection_failed") << c.why;
    } else {
      EXPECT_EQ(manager->Status(), "reconnecting") << c.why;
      auto d2 = disconnect();
      ASSERT_TRUE(settle(d2.done)) << c.why;
    }
  }
}

TEST_F(ManagerTest, ACommitFailureIsReturnedToTheTunnelAndTheNextErrorStops) {
  make();
  auto p = connect();
  FakeRun& r = *runs[0];
  sessions[0]->commitError = Err::make("netsh failed");
  auto out = std::make_shared<Err>();
  auto cfg = r.config;
  auto ready = loop.start([cfg, out, ctx = r.ctx]() -> asio::awaitable<void> { *out = co_await cfg.OnReadyContext(ctx); });
  ASSERT_TRUE(*ready);
  ASSERT_TRUE(findFailure(*out));
  EXPECT_EQ(findFailure(*out)->Code, "network_configuration_failed");
  EXPECT_EQ(findFailure(*out)->Stage, "network_commit");
  Json d = diagnostics();
  EXPECT_EQ(d["stage"], "network_commit");
  ASSERT_EQ(d["startupEvents"].size(), 2u);
  EXPECT_EQ(d["startupEvents"][0]["state"], "begin");
  EXPECT_EQ(d["startupEvents"][1]["state"], "failed");
  EXPECT_EQ(d["startupEvents"][1]["category"], "network_configuration_failed");
  r.config.OnError(Err::make(errEOF));
  EXPECT_TRUE(r.ctx.done()) << "a retryable error, but after a commit failure";
  ASSERT_TRUE(settle(p.done));
  EXPECT_EQ(findFailure(*p.err)->Code, "connection_failed");
}

TEST_F(ManagerTest, TheConnectRequestEndingStopsTheConnectionWithoutAFailure) {
  make();
  WithCancel request = withCancel(Context());
  auto p = connect(request.ctx);
  sessions[0]->closeSteps = 1;  // the tear-down waits in the network close
  request.cancel();
  loop.settle();
  ASSERT_TRUE(*p.done);
  EXPECT_EQ(findFailure(*p.err)->Code, "connection_failed");
  EXPECT_EQ(manager->Status(), "disconnecting");
  EXPECT_TRUE(manager->Active());
  sessions[0]->release();
  settleUntilDisconnected();
  Json d = diagnostics();
  EXPECT_EQ(d["status"], "disconnected");
  EXPECT_EQ(d["errorCode"], "");
  EXPECT_EQ(d["recentFailures"].size(), 0u);
}

TEST_F(ManagerTest, TheGatewayAuthorizationExpiringReauthorizesOnceWithANewLease) {
  make();
  auto p = connect();
  wss(*runs[0]);
  calls.take();
  finish(*runs[0], Err::make(tunnel::errGatewayAuthorizationExpired).wrap("renewal"));
  for (int i = 0; i < 5000 && runs.size() < 2; ++i) {
    loop.settle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(runs.size(), 2u) << "a second attempt";
  EXPECT_EQ(manager->Status(), "reconnecting");
  auto steps = calls.take();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "reauthenticate"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "endConnection attempt-1"), 1);
  wss(*runs[1]);
  EXPECT_EQ(manager->Status(), "connected");
  Json d = diagnostics();
  EXPECT_EQ(d["connectionGeneration"], 1) << "the same connection";
  ASSERT_EQ(d["recentFailures"].size(), 1u);
  EXPECT_EQ(d["recentFailures"][0]["reason"], "transport_failed");

  // A second expiry ends the connection.
  finish(*runs[1], Err::make(tunnel::errGatewayAuthorizationExpired));
  settleUntilDisconnected();
  d = diagnostics();
  EXPECT_EQ(d["errorCode"], "connection_failed");
  EXPECT_EQ(d["stage"], "preparing");
  EXPECT_EQ(d["recentFailures"].size(), 2u);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(ManagerTest, AReauthorizationWithoutANewLeaseOrWithoutWssInTimeEndsTheConnection) {
  struct Case {
    const char* why;
    std::string secondLease;
    Duration wait;
    const char* code;
    std::size_t runs;
  };
  const Case kCases[] = {
      {"the same attempt id again", "attempt-1", 0s, "connection_failed", 1},
      {"no lease at all", "", 0s, "connection_failed", 1},
      {"no wss within 45 s", "attempt-2", 45s, "connection_failed", 2},
  };
  for (const auto& c : kCases) {
    runs.clear();
    client->next = 0;
    client->leases = {"attempt-1", c.secondLease};
    make();
    connect();
    wss(*runs[0]);
    calls.take();
    finish(*runs[0], Err::make(tunnel::errGatewayAuthorizationExpired));
    for (int i = 0; i < 200; ++i) {
      loop.settle();
      std::this_thread::sleep_for(1ms);
    }
    if (c.wait > 0s) {
      ASSERT_EQ(runs.size(), 2u) << c.why;
      loop.advance(c.wait - 1ms);
      EXPECT_FALSE(runs[1]->ctx.done()) << c.why;
      loop.advance(1ms);
    }
    settleUntilDisconnected();
    Json d = diagnostics();
    EXPECT_EQ(d["status"], "disconnected") << c.why;
    EXPECT_EQ(d["errorCode"], c.code) << c.why;
    EXPECT_EQ(runs.size(), c.runs) << c.why;
    const auto steps = calls.take();
    if (c.runs == 1) {
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "factory"), 0) << c.why << ": no network session opened";
    }
  }
}

TEST_F(ManagerTest, FailuresBeforeTheTunnelEndTheAttemptWithTheirOwnCodeAndStage) {
  struct Case {
    const char* why;
    Err configError;
    Err factoryError;
    const char* code;
    const char* stage;
  };
  const Case kCases[] = {
      {"no node", makeFailure(code::kNodeRequired), {}, "node_required", "device_configuration"},
      {"not elevated", {}, makeFailure(code::kAdministratorRequired), "administrator_required", "bootstrap_dns"},
      {"resolution failed", {}, makeFailure(code::kRequestFailed, "bootstrap_dns"), "request_failed",
       "bootstrap_dns"},
  };
  for (const auto& c : kCases) {
    client->configError = c.configError;
    factoryError = c.factoryError;
    make();
    auto p = connect();
    ASSERT_TRUE(settle(p.done)) << c.why;
    ASSERT_TRUE(findFailure(*p.err)) << c.why;
    EXPECT_EQ(findFailure(*p.err)->Code, c.code) << c.why;
    settleUntilDisconnected();
    Json d = diagnostics();
    EXPECT_EQ(d["errorCode"], c.code) << c.why;
    EXPECT_EQ(d["stage"], c.stage) << c.why;
    ASSERT_EQ(d["recentFailures"].size(), 1u) << c.why;
    EXPECT_EQ(d["recentFailures"][0]["stage"], c.stage) << c.why;
    EXPECT_EQ(d["recentFailures"][0]["reason"], "transport_failed") << c.why;
    const auto steps = calls.take();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "networkClose"), 0) << c.why << ": nothing to close";
    EXPECT_TRUE(std::count(steps.begin(), steps.end(), "leaseEnd") == 1) << c.why;
  }
}

TEST_F(ManagerTest, AnotherControlOriginSkipsTrustedTimeButNotItsStages) {
  client->originText = "https://elsewhere.test";
  client->configError = makeFailure(code::kNodeRequired);
  make();
  auto p = connect();
  ASSERT_TRUE(settle(p.done));
  EXPECT_FALSE(calls.has("prepareStartup"));
  Json timings = diagnostics()["recentFailures"][0]["timingsMs"];
  EXPECT_TRUE(timings.contains("trusted_time"));
  EXPECT_TRUE(timings.contains("trusted_time_ready"));
}

TEST_F(ManagerTest, ASessionWithoutCapabilitiesStillConnects) {
  fullSessions = false;
  make();
  auto p = connect();
  const FakeRun& r = *runs[0];
  EXPECT_FALSE(r.config.ModernSession);
  EXPECT_FALSE(r.config.NetworkChanges);
  EXPECT_FALSE(r.config.QUICSocket);
  EXPECT_FALSE(r.config.OuterBootstrapDeadline);
  EXPECT_FALSE(calls.has("setWake"));
  wss(r);
  ASSERT_TRUE(*p.done);
  EXPECT_TRUE(p.err->ok());
}

TEST_F(ManagerTest, ARouteFailureEndsTheConnection) {
  make();
  auto p = connect();
  wss(*runs[0]);
  auto* session = dynamic_cast<FullSession*>(sessions[0].get());
  ASSERT_TRUE(session->failures->trySend(Err::make("route refresh failed")));
  loop.settle();
  EXPECT_TRUE(runs[0]->ctx.done());
  settleUntilDisconnected();
  EXPECT_EQ(diagnostics()["errorCode"], "network_configuration_failed");
}

TEST_F(ManagerTest, ACloseThatFailsOverridesTheTunnelsErrorAndDisconnectReportsIt) {
  make();
  connect();
  wss(*runs[0]);
  sessions[0]->closeError = Err::make("route still there");
  runs[0]->config.OnError(Err::make("strange"));
  auto d = disconnect();
  ASSERT_TRUE(settle(d.done));
  ASSERT_TRUE(findFailure(*d.err));
  EXPECT_EQ(findFailure(*d.err)->Code, "network_recovery_required");
  EXPECT_EQ(diagnostics()["errorCode"], "network_recovery_required");
}

// A clean-up that moves on is not a stuck one: only 5 s without a completed step is reported.
TEST_F(ManagerTest, TheCleanupWatchRestartsWithEveryCompletedStep) {
  struct Case {
    const char* why;
    std::vector<Duration> steps;  // time before each step completes
    bool timedOut;
  };
  const Case kCases[] = {
      {"thousands of routes, each step within the limit", {4s, 4s, 4s, 4s, 4s}, false},
      {"one step that hangs", {4s, 6s}, true},
  };
  for (const auto& c : kCases) {
    runs.clear();
    sessions.clear();
    make();
    connect();
    wss(*runs[0]);
    sessions[0]->closeSteps = static_cast<int>(c.steps.size());
    auto d = disconnect();
    // The tunnel's run closes the device on a thread of the blocking pool, as RunClient does.
    ASSERT_TRUE(test::waitForTimers(loop.clock, 1)) << c.why;
    for (Duration s : c.steps) {
      loop.advance(s);
      sessions[0]->release();
      // The step restarts the watch from the clock's now (unless it was already reported).
      const MonoTime restarted = loop.clock.now() + kCleanupStepLimit;
      for (int i = 0; i < 2000; ++i) {
        MonoTime next{};
        if (!loop.clock.nextDue(next) || next == restarted) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(settle(d.done)) << c.why;
    Json diag = diagnostics();
    EXPECT_EQ(diag["cleanupPhase"], c.timedOut ? "network_device_close" : "") << c.why;
    EXPECT_EQ(diag["errorCode"], c.timedOut ? "network_recovery_required" : "") << c.why;
    EXPECT_EQ(diag["recentFailures"].size(), c.timedOut ? 1u : 0u) << c.why;
    calls.take();
  }
}

TEST_F(ManagerTest, DiagnosticsBeforeTheFirstConnection) {
  make();
  EXPECT_TRUE(manager->Traffic().is_null());
  Json d = diagnostics();
  EXPECT_EQ(d["connectionGeneration"], 0);
  EXPECT_EQ(d["status"], "disconnected");
  EXPECT_EQ(d["platform"], "windows");
  EXPECT_EQ(d["transport"], "wss");
  for (const char* key : {"errorCode", "stage", "startupTimeoutReason", "cleanupPhase"}) EXPECT_EQ(d[key], "") << key;
  EXPECT_EQ(d["uploaded"], 0);
  EXPECT_EQ(d["recordState"]["rekeyEnabled"], false);
  EXPECT_EQ(d["recentFailures"].size(), 0u);
  EXPECT_FALSE(d.contains("lifecycleHistoryStatus")) << "no journal set";
}

}  // namespace
}  // namespace kv::desktop
