// Node probes against the reference service's gateways over real TLS: a finished measurement and
// its one progress report, the trust each connection mode names, the answers that are refused,
// the four slots and the connection that takes them away, the 8 s limit and the history.

#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_runtime.h"
#include "testbed_client.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::failureOf;

using Probe = Result<Json>;

struct NodeProbeLoopback : ::testing::Test, fakes::TestbedClient {
  std::shared_ptr<Client> client;
  std::mutex progressMu;
  std::vector<Json> progress;

  void SetUp() override {
    client = make(options(true));
    ASSERT_TRUE(client);
  }

  Client::ProbeProgress sink() {
    return [this](const Json& r) {
      std::lock_guard lock(progressMu);
      progress.push_back(r);
    };
  }
  Probe probe(std::string id, Client::ProbeProgress report = nullptr) {
    return run([c = client, id, report] { return c->probe(Context(), id, report); });
  }
  std::future<std::optional<Probe>> start(std::string id) {
    return asio::co_spawn(
        runtime().executor(),
        [c = client, id]() -> asio::awaitable<std::optional<Probe>> { co_return co_await c->probe(Context(), id, nullptr); },
        asio::use_future);
  }
  bool gatewayAsked(const std::string& node, std::size_t n) {
    const std::string target = "gateway-" + node;
    return tb().log().waitUntil(
        [&](const std::vector<testbed::LogEntry>& log) {
          std::size_t k = 0;
          for (const auto& e : log) k += e.target == target && e.path == "/ready";
          return k >= n;
        },
        10s);
  }
};

TEST_F(NodeProbeLoopback, AFinishedMeasurementAndItsOneProgressReport) {
  for (const char* node : {"testbed-1", "testbed-2"}) {  // "cdn": the system's roots; "direct": the inner root
    progress.clear();
    auto r = probe(node, sink());
    ASSERT_TRUE(r) << node << ": " << r.error().message();
    const Json& m = *r;
    EXPECT_EQ(m["reachable"], true) << node << " " << m.dump();
    EXPECT_EQ(m["incomplete"], false) << node;
    EXPECT_EQ(m["sampleStage"], "stable");
    EXPECT_EQ(m["sampleCount"], 3);
    EXPECT_EQ(m["measurement"], "warm-https-v1");
    EXPECT_EQ(m["latencyStatistic"], "minimum");
    ASSERT_EQ(m["samplesMs"].size(), 3u);
    std::vector<std::int64_t> samples = m["samplesMs"].get<std::vector<std::int64_t>>();
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(m["latencyMs"], samples[0]);
    EXPECT_EQ(m["medianLatencyMs"], samples[1]);
    EXPECT_EQ(m["jitterMs"], samples[2] - samples[0]);
    for (const char* key : {"coldStartMs", "setupMs", "warmupMs", "dnsMs", "probeElapsedMs", "measuredAt"}) {
      EXPECT_TRUE(m.contains(key)) << key;
    }
    EXPECT_EQ(m["name"].is_string(), true);
    ASSERT_EQ(progress.size(), 1u) << node;
    EXPECT_EQ(progress[0]["sampleStage"], "preliminary");
    EXPECT_EQ(progress[0]["sampleCount"], 1);
    EXPECT_FALSE(progress[0].contains("incomplete"));
  }
  EXPECT_EQ(requests("/ready", "gateway-testbed-1").size(), 4u);
  // The history keeps what support needs, nothing more.
  const Json history = client->ProbeDiagnostics();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["nodeId"], "testbed-1");
  EXPECT_FALSE(history[0].contains("samplesMs"));
  EXPECT_TRUE(history[0].contains("coldStartMs"));
}

TEST_F(NodeProbeLoopback, AnswersTheGatewayShouldNotGive) {
  struct Case {
    const char* fault;
    const char* failureType;
    const char* category;
  };
  const Case kCases[] = {
      {R"({"target":"gateway-testbed-1","path":"/ready","patch":{"probe":"not-the-token"}})", "invalid_health_response",
       "invalid_health_response"},
      {R"({"target":"gateway-testbed-1","path":"/ready","bodySize":4097})", "invalid_health_response",
       "invalid_health_response"},
      {R"({"target":"gateway-testbed-1","path":"/ready","status":503})", "invalid_health_response",
       "invalid_health_response"},
  };
  for (const auto& c : kCases) {
    tb().faults().clear();
    fault(c.fault);
    auto r = probe("testbed-1");
    ASSERT_TRUE(r) << c.fault << ": " << r.error().message();
    EXPECT_EQ((*r)["failureType"], c.failureType) << c.fault;
    EXPECT_EQ((*r)["failureCategory"], c.category) << c.fault;
    EXPECT_EQ((*r)["failureStage"], "http_body") << c.fault;
    EXPECT_EQ((*r)["retryable"], false) << c.fault;
    EXPECT_EQ((*r)["incomplete"], true) << c.fault;
    EXPECT_EQ((*r)["reachable"], false) << c.fault;
  }
  tb().faults().clear();
  // A gateway that is not there: the connection's own failure, worth another try.
  ASSERT_TRUE(tb().changeNode("testbed-1", Json{{"online", false}}));
  auto off = probe("testbed-1");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["failureType"], "https_probe_failed");
  EXPECT_EQ((*off)["failureStage"], "tcp");
  EXPECT_EQ((*off)["retryable"], true);
  // A disabled node is measured no further, and still remembered.
  auto disabled = probe("testbed-3");
  ASSERT_TRUE(disabled);
  EXPECT_EQ((*disabled)["reachable"], false);
  EXPECT_EQ((*disabled)["enabled"], false);
  EXPECT_FALSE(disabled->contains("incomplete"));
  EXPECT_EQ(client->ProbeDiagnostics().size(), std::size(kCases) + 2);
}

TEST_F(NodeProbeLoopback, RefusalsLeaveNoTrace) {
  for (const char* id : {"Testbed-1", "no-such-node", "a_b"}) {
    EXPECT_EQ(failureOf(probe(id).error()).Code, "node_unavailable") << id;
  }
  auto manager = std::make_shared<fakes::FakeRuntime>();
  client->Runtime = manager;
  manager->active = true;
  EXPECT_EQ(failureOf(probe("testbed-1").error()).Code, "busy");
  manager->active = false;
  // Four slots taken elsewhere: a fifth probe is refused, not queued.
  std::vector<ProbeSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = run([c = client, ctx = Context()] { return c->probes().start(ctx, false); });
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(failureOf(probe("testbed-1").error()).Code, "busy");
  held.clear();
  EXPECT_TRUE(client->ProbeDiagnostics().empty());
  EXPECT_TRUE(requests("/ready", "gateway-testbed-1").empty());
}

TEST_F(NodeProbeLoopback, ABeginningConnectionCancelsTheProbesAndRefusesNewOnes) {
  fault(R"({"target":"gateway-testbed-1","path":"/ready","action":"hang"})");
  auto running = start("testbed-1");
  ASSERT_TRUE(gatewayAsked("testbed-1", 1));
  auto end = client->probes().beginConnectionLease();
  ASSERT_TRUE(end);
  auto r = *running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled)) << r.error().message();
  EXPECT_EQ(failureOf(probe("testbed-2").error()).Code, "busy");
  EXPECT_EQ(failureOf(client->probes().beginConnectionLease().error()).Code, "busy");
  (*end)();
  tb().faults().clear();
  EXPECT_TRUE(probe("testbed-2"));
  EXPECT_EQ(client->ProbeDiagnostics().size(), 1u);  // the cancelled probe entered nothing
}

// The deadline names the stage the probe was stuck in: a gateway that never answers holds it at
// "http", one whose answer stops after the head at "http_body". The clock moves only once the
// probe has reached that stage.
TEST_F(NodeProbeLoopback, AProbeCutShortByItsEightSecondsKeepsWhatItMeasured) {
  struct Case {
    const char* fault;
    const char* stage;
  };
  const Case kCases[] = {
      {R"({"target":"gateway-testbed-1","path":"/ready","action":"hang"})", "http"},
      {R"({"target":"gateway-testbed-1","path":"/ready","action":"hang","cutBody":3})", "http_body"},
  };
  std::size_t remembered = 0;
  for (const auto& c : kCases) {
    std::mutex mu;
    std::condition_variable moved;
    std::vector<std::string> stages;
    client->OnProbeStage = [&](const std::string& stage) {
      std::lock_guard lock(mu);
      stages.push_back(stage);
      moved.notify_all();
    };
    tb().faults().clear();
    fault(c.fault);
    auto running = start("testbed-1");
    ASSERT_TRUE(gatewayAsked("testbed-1", 1 + remembered)) << c.fault;
    {
      std::unique_lock lock(mu);
      // The request has reached the gateway: the stage it stalls in follows.
      ASSERT_TRUE(moved.wait_for(lock, 10s, [&] { return !stages.empty() && stages.back() == c.stage; }))
          << c.fault << ": stuck at " << (stages.empty() ? "" : stages.back());
    }
    clock.advance(8s);
    auto r = *running.get();
    client->OnProbeStage = nullptr;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["failureType"], "probe_timeout") << c.fault;
    EXPECT_EQ((*r)["failureStage"], c.stage) << c.fault;
    EXPECT_EQ((*r)["failureCategory"], "timeout") << c.fault;
    EXPECT_EQ((*r)["retryable"], true) << c.fault;
    EXPECT_EQ((*r)["incomplete"], true) << c.fault;
    EXPECT_EQ(client->ProbeDiagnostics().size(), ++remembered);
  }
  tb().faults().clear();
}

TEST_F(NodeProbeLoopback, TheHistoryHoldsTheLastTwenty) {
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(probe("testbed-3"));  // disabled: quick and remembered
  EXPECT_EQ(client->ProbeDiagnostics().size(), 20u);
}

}  // namespace
}  // namespace kv::desktop
