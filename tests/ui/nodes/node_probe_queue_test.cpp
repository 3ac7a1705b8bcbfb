// The probe queue: three probes at a time with priority requests first, one job per node with its
// joiners, the 20 s cache of complete reachable results (aged on the UI clock) with its 100 nodes,
// the one repeat of an incomplete retryable probe, progress samples, failures, and a network change
// that drops everything measured before it.

#include "nodes/node_probe_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace kv::ui {
namespace {

// The host's side of "probeNode": records every request and answers when the test says.
struct FakeProbes {
  struct Request {
    QString node;
    QString requestId;
    ReplyFn reply;
  };
  std::vector<Request> sent;

  ProbeRequest request() {
    return [this](const QVariantMap& arguments, ReplyFn reply) {
      sent.push_back({arguments.value("id").toString(), arguments.value("requestId").toString(), std::move(reply)});
    };
  }
  QStringList nodesSent() const {
    QStringList out;
    for (const Request& r : sent) out << r.node;
    return out;
  }
  int open() const {
    int n = 0;
    for (const Request& r : sent) n += r.reply ? 1 : 0;
    return n;
  }
  // Answers the oldest open request for `node`.
  void answer(const QString& node, const ChannelReply& reply) {
    for (Request& r : sent) {
      if (r.node != node || !r.reply) continue;
      ReplyFn fn = std::move(r.reply);
      r.reply = nullptr;
      fn(reply);
      return;
    }
    ADD_FAILURE() << "no open probe of " << node.toStdString();
  }
};

QVariantMap stable(int latency) {
  return {{"reachable", true}, {"incomplete", false}, {"sampleStage", "stable"}, {"latencyMs", latency}};
}
QVariantMap preliminary(int latency) {
  return {{"reachable", true}, {"sampleStage", "preliminary"}, {"latencyMs", latency}};
}

struct Caller {
  std::vector<QVariantMap> updates;
  std::optional<ChannelReply> outcome;
  bool current = true;
  int outcomes = 0;
};

class NodeProbeQueueTest : public ::testing::Test {
 protected:
  void probe(const QString& node, Caller& caller, bool priority = false) {
    queue.probe(
        node, host.request(), [&caller](const QVariantMap& u) { caller.updates.push_back(u); },
        [&caller] { return caller.current; }, priority,
        [&caller](const ChannelReply& outcome) {
          caller.outcome = outcome;
          ++caller.outcomes;
        });
  }
  // Probes `node` and answers it with `result`, so the cache holds it.
  void measure(const QString& node, const QVariantMap& result) {
    Caller c;
    probe(node, c);
    host.answer(node, ChannelReply(result));
    ASSERT_EQ(c.outcomes, 1);
  }
  bool cachedFor(const QString& node) {
    Caller c;
    probe(node, c);
    const bool fromCache = !c.updates.empty() && c.updates.front().value("fromCache").toBool();
    host.answer(node, ChannelReply(QVariant()));
    return fromCache;
  }

  ManualUiClock clock;
  NodeProbeQueue queue{clock};
  FakeProbes host;
};

TEST_F(NodeProbeQueueTest, RunsThreeAtATimeAndAPriorityRequestNext) {
  Caller a, b, c, d, e, f;
  probe("a", a);
  probe("b", b);
  probe("c", c);
  probe("d", d);
  probe("e", e);
  EXPECT_EQ(host.nodesSent(), QStringList({"a", "b", "c"}));
  EXPECT_EQ(queue.running(), 3);
  probe("f", f, /*priority=*/true);
  EXPECT_EQ(host.nodesSent().size(), 3) << "a priority request waits for a free place too";

  host.answer("b", ChannelReply(stable(40)));
  EXPECT_EQ(host.nodesSent(), QStringList({"a", "b", "c", "f"})) << "the priority request goes before d and e";
  host.answer("a", ChannelReply(stable(30)));
  host.answer("f", ChannelReply(stable(20)));
  EXPECT_EQ(host.nodesSent(), QStringList({"a", "b", "c", "f", "d", "e"}));
  EXPECT_EQ(host.open(), 3);

  // Ids: "p", the generation, "_", a counter that only grows.
  QStringList ids;
  for (const auto& r : host.sent) ids << r.requestId;
  EXPECT_EQ(ids, QStringList({"p0_1", "p0_2", "p0_3", "p0_6", "p0_4", "p0_5"}));
  ASSERT_TRUE(b.outcome && b.outcome->ok());
  EXPECT_EQ(b.outcome->value().toMap().value("probeAttempts"), 1);
  EXPECT_EQ(b.outcome->value().toMap().value("fromCache"), false);
}

TEST_F(NodeProbeQueueTest, JoinersShareOneRequestAndGetTheLatestInterimResultAtOnce) {
  Caller first, second;
  probe("a", first);
  queue.progress(QVariantMap{{"event", "nodeProbeProgress"}, {"requestId", "p0_1"}, {"measurement", preliminary(25)}});
  ASSERT_EQ(first.updates.size(), 1u);
  EXPECT_EQ(first.updates[0].value("sampleStage"), "preliminary");
  EXPECT_FALSE(first.updates[0].contains("fromCache")) << "progress is handed on as the host sent it";

  probe("a", second);
  EXPECT_EQ(host.sent.size(), 1u) << "the host is asked once";
  ASSERT_EQ(second.updates.size(), 1u) << "the joiner sees the interim result before probe returns";
  EXPECT_EQ(second.updates[0].value("latencyMs"), 25);

  host.answer("a", ChannelReply(stable(21)));
  ASSERT_TRUE(first.outcome && second.outcome);
  EXPECT_EQ(first.outcome->value(), second.outcome->value());
  EXPECT_EQ(first.updates.back().value("latencyMs"), 21);
  EXPECT_EQ(second.updates.back().value("latencyMs"), 21);

  // Progress for a request that is no longer in flight, or malformed, goes nowhere.
  queue.progress(QVariantMap{{"requestId", "p0_1"}, {"measurement", preliminary(5)}});
  queue.progress(QVariantMap{{"requestId", "p0_1"}, {"measurement", "not a map"}});
  queue.progress(QVariant("not a map"));
  EXPECT_EQ(first.updates.size(), 2u);
}

TEST_F(NodeProbeQueueTest, CachesCompleteReachableResultsForTwentySecondsOnTheUiClock) {
  measure("a", stable(30));
  clock.advance(19'999);
  Caller early;
  probe("a", early);
  ASSERT_FALSE(early.updates.empty());
  EXPECT_TRUE(early.updates[0].value("fromCache").toBool());
  EXPECT_EQ(early.updates[0].value("latencyMs"), 30);
  EXPECT_EQ(host.open(), 1) << "a cached result does not stop the probe";
  host.answer("a", ChannelReply(stable(35)));
  EXPECT_EQ(early.updates.back().value("latencyMs"), 35);
  EXPECT_FALSE(early.updates.back().value("fromCache").toBool());

  clock.advance(20'000);
  EXPECT_FALSE(cachedFor("a")) << "at 20 s the result is old";

  struct Case {
    const char* why;
    QVariantMap result;
  };
  const Case notCached[] = {
      {"unreachable", {{"reachable", false}, {"incomplete", false}, {"sampleStage", "stable"}}},
      {"incomplete", {{"reachable", true}, {"incomplete", true}, {"sampleStage", "incomplete"}}},
      {"preliminary", preliminary(12)},
      {"none", {}},
  };
  for (const Case& c : notCached) {
    measure(c.why, c.result);
    EXPECT_FALSE(cachedFor(c.why)) << c.why;
  }
  // A progress sample is never cached either.
  Caller sampled;
  probe("p", sampled);
  queue.progress(QVariantMap{{"requestId", host.sent.back().requestId}, {"measurement", preliminary(9)}});
  host.answer("p", ChannelReply(QVariant()));
  EXPECT_FALSE(cachedFor("p"));
}

TEST_F(NodeProbeQueueTest, KeepsAtMostAHundredNodesDroppingTheFirstCached) {
  for (int i = 0; i < 100; ++i) measure(QStringLiteral("n%1").arg(i), stable(10 + i));
  EXPECT_EQ(queue.cached(), 100u);
  // Cached again: the value changes, its place in line does not.
  measure("n0", stable(5));
  measure("n100", stable(50));
  EXPECT_EQ(queue.cached(), 100u);
  EXPECT_FALSE(cachedFor("n0"));
  EXPECT_TRUE(cachedFor("n1"));
  EXPECT_TRUE(cachedFor("n100"));
  queue.clearHistory();
  EXPECT_FALSE(cachedFor("n1"));
}

TEST_F(NodeProbeQueueTest, RepeatsAnIncompleteRetryableProbeOnceAfterHalfASecond) {
  Caller c;
  probe("a", c);
  const QVariantMap firstAttempt{{"reachable", false},   {"incomplete", true},      {"retryable", true},
                                 {"failureStage", "tls"}, {"failureCategory", "timeout"}, {"sampleStage", "incomplete"}};
  host.answer("a", ChannelReply(firstAttempt));
  ASSERT_EQ(c.updates.size(), 1u);
  EXPECT_EQ(c.updates[0].value("failureStage"), "tls");
  EXPECT_EQ(c.updates[0].value("fromCache"), false);
  EXPECT_FALSE(c.outcome);
  EXPECT_EQ(queue.running(), 1) << "the pause counts as running";

  clock.advance(499);
  EXPECT_EQ(host.sent.size(), 1u);
  clock.advance(1);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1].requestId, "p0_2") << "a new id: progress of the first attempt no longer finds the job";
  queue.progress(QVariantMap{{"requestId", "p0_1"}, {"measurement", preliminary(5)}});
  EXPECT_EQ(c.updates.size(), 1u);

  host.answer("a", ChannelReply(stable(44)));
  ASSERT_TRUE(c.outcome && c.outcome->ok());
  const QVariantMap final = c.outcome->value().toMap();
  EXPECT_EQ(final.value("probeAttempts"), 2);
  EXPECT_EQ(final.value("initialFailureStage"), "tls");
  EXPECT_EQ(final.value("initialFailureCategory"), "timeout");
  EXPECT_EQ(final.value("latencyMs"), 44);
  EXPECT_EQ(c.updates.back(), final);

  // Not retryable: published and returned as it is, once.
  Caller once;
  probe("b", once);
  host.answer("b", ChannelReply(QVariantMap{{"incomplete", true}, {"retryable", false}}));
  clock.advance(1'000);
  EXPECT_EQ(host.nodesSent().count("b"), 1);
  ASSERT_TRUE(once.outcome);
  EXPECT_EQ(once.outcome->value().toMap().value("probeAttempts"), 1);
  EXPECT_FALSE(once.outcome->value().toMap().contains("initialFailureStage"));
}

TEST_F(NodeProbeQueueTest, ANetworkChangeDropsRunningAndWaitingJobs) {
  int notices = 0;
  QObject::connect(&queue, &NodeProbeQueue::invalidated, [&] { ++notices; });
  measure("cached", stable(10));
  Caller a, b, c, d;
  probe("a", a);
  probe("b", b);
  probe("c", c);
  probe("d", d);  // waiting
  queue.invalidate();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(queue.cached(), 0u);

  host.answer("a", ChannelReply(stable(20)));
  ASSERT_TRUE(a.outcome);
  EXPECT_EQ(a.outcome->value().toMap(),
            (QVariantMap{{"incomplete", true}, {"failureType", "network_changed"}}));
  EXPECT_TRUE(a.updates.empty()) << "nothing measured on the old network reaches a screen";
  // The waiting probe ends without asking the host, with an empty map.
  ASSERT_TRUE(d.outcome);
  EXPECT_EQ(d.outcome->value().toMap(), QVariantMap());
  EXPECT_EQ(host.nodesSent().count("d"), 0);

  // A probe after the change starts a job of its own, with an id never used before.
  Caller again;
  probe("b", again);
  EXPECT_EQ(host.sent.back().requestId, "p1_6");
  host.answer("b", ChannelReply(stable(1)));  // the old job
  EXPECT_FALSE(again.outcome);
  host.answer("b", ChannelReply(stable(2)));
  ASSERT_TRUE(again.outcome);
  EXPECT_EQ(again.outcome->value().toMap().value("latencyMs"), 2);

  queue.invalidate(/*notify=*/false);
  EXPECT_EQ(notices, 1);
}

TEST_F(NodeProbeQueueTest, ANetworkChangeDuringThePauseEndsTheRepeat) {
  Caller c;
  probe("a", c);
  host.answer("a", ChannelReply(QVariantMap{{"incomplete", true}, {"retryable", true}}));
  queue.invalidate(false);
  clock.advance(500);
  EXPECT_EQ(host.sent.size(), 1u);
  ASSERT_TRUE(c.outcome);
  EXPECT_EQ(c.outcome->value().toMap().value("failureType"), "network_changed");
  EXPECT_EQ(queue.running(), 0);
}

TEST_F(NodeProbeQueueTest, AJobNobodyWantsAnyMoreEndsWithoutAskingTheHost) {
  Caller a, b, c, gone;
  probe("a", a);
  probe("b", b);
  probe("c", c);
  probe("gone", gone);
  gone.current = false;
  host.answer("a", ChannelReply(stable(3)));
  ASSERT_TRUE(gone.outcome);
  EXPECT_EQ(gone.outcome->value().toMap(), QVariantMap());
  EXPECT_EQ(host.nodesSent().count("gone"), 0);
  EXPECT_TRUE(gone.updates.empty());
}

TEST_F(NodeProbeQueueTest, AFailedRequestFailsEveryCallerOfTheJob) {
  Caller first, second;
  probe("a", first);
  probe("a", second);
  host.answer("a", ChannelReply(ChannelFailure::failed("busy", QStringLiteral("Another request is still running."))));
  ASSERT_TRUE(first.outcome && second.outcome);
  EXPECT_EQ(first.outcome->failure().code, "busy");
  EXPECT_EQ(second.outcome->failure().code, "busy");
  EXPECT_TRUE(first.updates.empty());
  EXPECT_EQ(queue.running(), 0);
  Caller next;
  probe("a", next);
  EXPECT_EQ(host.sent.size(), 2u) << "the failed job is gone";
}

}  // namespace
}  // namespace kv::ui
