// The node list page's state: listing in the interface language, probes in order (the chosen node
// first), the tiles' labels and badges, which nodes can be picked, the answer, failures, network
// changes and a new language. And the recommendation it shares with the connection screen.

#include "nodes/node_probe_queue.h"
#include "nodes/node_recommendation.h"
#include "nodes/nodes.h"

#include "ui_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui {
namespace {

using testing::ScriptedChannel;

QVariantMap row(const QString& id, bool enabled = true) {
  return {{"id", id},          {"name", "Node " + id}, {"region", "Japan"},
          {"nameI18n", QVariantMap{{"fr", "Nœud " + id}}}, {"regionI18n", QVariantMap()}, {"enabled", enabled}};
}
QVariantMap stable(double latency) {
  return {{"reachable", true}, {"incomplete", false}, {"sampleStage", "stable"}, {"latencyMs", latency}};
}

class NodesPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = std::make_unique<NodesPageState>();
    page->setChannel(channel);
    page->setClock(clock);
    page->setProbeQueue(queue);
    page->setLanguageTag("en-US");
    page->setCurrentNodeId("c");
  }

  void open(const QVariantList& nodes) {
    page->start();
    ASSERT_TRUE(channel.answer("listNodes", ChannelReply(nodes)));
  }
  QStringList probed() const {
    QStringList out;
    for (const auto& call : channel.sent) {
      if (call.method == "probeNode") out << call.arguments.toMap().value("id").toString();
    }
    return out;
  }
  // Answers the oldest open probe, which must be of `node`.
  void answerProbe(const QString& node, const ChannelReply& reply) {
    ASSERT_FALSE(channel.pending.empty());
    for (const auto& call : channel.pending) {
      if (call.method != "probeNode") continue;
      ASSERT_EQ(call.arguments.toMap().value("id").toString(), node);
      break;
    }
    channel.answer("probeNode", reply);
  }
  QVariantMap tile(const QString& id) const {
    for (const QVariant& t : page->tiles()) {
      if (t.toMap().value("id") == id) return t.toMap();
    }
    return {};
  }
  QString label(const QString& id) const { return tile(id).value("label").toMap().value("en").toString(); }
  QString badge(const QString& id) const { return tile(id).value("badge").toMap().value("en").toString(); }

  ManualUiClock clock;
  NodeProbeQueue queue{clock};
  ScriptedChannel channel;
  std::unique_ptr<NodesPageState> page;
};

TEST_F(NodesPageTest, ProbesTheChosenNodeFirstThenTheOthersInOrder) {
  page->start();
  EXPECT_TRUE(page->loading());
  ASSERT_EQ(channel.sent.size(), 1u);
  EXPECT_EQ(channel.sent[0].arguments.toMap(), (QVariantMap{{"lang", "en-US"}}));
  channel.answer("listNodes", ChannelReply(QVariantList{row("a"), row("off", false), row("b"), row("c"), row("d")}));
  EXPECT_FALSE(page->loading());
  EXPECT_TRUE(page->probing());
  EXPECT_FALSE(page->canRefresh());
  EXPECT_EQ(page->nodeCount(), 5);
  EXPECT_EQ(probed(), QStringList({"c", "a", "b"})) << "three at a time, the chosen node first";
  EXPECT_EQ(label("off"), "Disabled");
  EXPECT_EQ(label("a"), "Not checked");
  EXPECT_EQ(badge("c"), "Selected");

  answerProbe("c", ChannelReply(stable(50)));
  EXPECT_EQ(probed(), QStringList({"c", "a", "b", "d"}));
  answerProbe("a", ChannelReply(stable(20.4)));
  answerProbe("b", ChannelReply(QVariantMap{{"reachable", false}, {"incomplete", false}, {"sampleStage", "stable"}}));
  EXPECT_EQ(page->recommendation().recommendedId(), "c") << "the first kept result until all are in";
  EXPECT_EQ(badge("c"), "Selected") << "the chosen node's badge wins";
  EXPECT_EQ(badge("a"), "");
  answerProbe("d", ChannelReply(stable(10)));
  EXPECT_FALSE(page->probing());
  EXPECT_TRUE(page->canRefresh());
  EXPECT_EQ(badge("d"), "Recommended") << "then the fastest";
  EXPECT_EQ(badge("c"), "Selected");
  EXPECT_EQ(label("a"), "Reachable");
  EXPECT_EQ(tile("a").value("latency"), " \u00b7 20 ms");
  EXPECT_EQ(label("b"), "Unreachable");
  EXPECT_EQ(tile("b").value("latency"), "");
  EXPECT_TRUE(page->canPick("a"));
  EXPECT_FALSE(page->canPick("b"));
  EXPECT_FALSE(page->canPick("off"));
  EXPECT_EQ(probed().count("off"), 0);
}

TEST_F(NodesPageTest, ACachedResultShowsAtOnceButOnlyOwnMeasurementsCanBePicked) {
  // Measured 5 s ago by another screen.
  queue.probe("a", probeNodeRequest(channel), [](const QVariantMap&) {}, [] { return true; }, false,
              [](const ChannelReply&) {});
  channel.answer("probeNode", ChannelReply(stable(33)));
  clock.advance(5'000);
  channel.sent.clear();

  open({row("a")});
  EXPECT_EQ(label("a"), "Reachable");
  EXPECT_EQ(tile("a").value("latency"), " \u00b7 33 ms");
  EXPECT_FALSE(page->canPick("a")) << "the cached result is someone else's old measurement";
  ASSERT_EQ(channel.pendingCount("probeNode"), 1);
  const QString requestId = channel.pending.front().arguments.toMap().value("requestId").toString();
  queue.progress(QVariantMap{{"requestId", requestId},
                             {"measurement", QVariantMap{{"reachable", true}, {"sampleStage", "preliminary"}, {"latencyMs", 30}}}});
  EXPECT_TRUE(page->canPick("a")) << "a progress sample measured by this page counts";

  // A failed probe: "Check unavailable", not pickable.
  channel.answer("probeNode", ChannelReply(ChannelFailure::failed("busy")));
  EXPECT_EQ(label("a"), "Check unavailable");
  EXPECT_FALSE(page->canPick("a"));
}

TEST_F(NodesPageTest, APickClosesThePageOnceWithTheNode) {
  std::vector<QVariantMap> answers;
  QObject::connect(page.get(), &NodesPageState::picked, [&](const QVariantMap& a) { answers.push_back(a); });
  open({row("a"), row("b")});
  page->select("a");
  EXPECT_TRUE(answers.empty()) << "not measured yet";
  answerProbe("a", ChannelReply(stable(12)));
  page->select("a");
  page->select("a");
  ASSERT_EQ(answers.size(), 1u) << "the first tap sets selecting";
  EXPECT_TRUE(page->selecting());
  const QVariantMap& a = answers[0];
  EXPECT_EQ(a.value("nodeId"), "a");
  EXPECT_EQ(a.value("nodeName"), "Node a");
  EXPECT_EQ(a.value("nodeNameI18n"), (QVariantMap{{"fr", "Nœud a"}}));
  EXPECT_EQ(a.value("nodeRegion"), "Japan");
  const QVariantMap m = a.value("measurement").toMap();
  EXPECT_EQ(m.value("latencyMs"), 12.0);
  EXPECT_EQ(m.value("name"), "Node a");
  EXPECT_EQ(m.value("enabled"), true);
  // A late result for the other node changes nothing any more.
  const QVariantList tiles = page->tiles();
  answerProbe("b", ChannelReply(stable(1)));
  EXPECT_EQ(page->tiles(), tiles);
}

TEST_F(NodesPageTest, AFailedListingKeepsTheNodesOfTheLastOne) {
  open({row("a")});
  answerProbe("a", ChannelReply(stable(12)));
  page->load();
  EXPECT_FALSE(page->canPick("a")) << "nothing can be picked while listing";
  channel.answer("listNodes", ChannelReply(ChannelFailure::failed("request_failed",
                                                                  QStringLiteral("Unable to complete the request."))));
  EXPECT_EQ(page->error(), "Unable to complete the request.");
  EXPECT_EQ(page->nodeCount(), 1);
  EXPECT_EQ(label("a"), "Reachable") << "the tile keeps what it showed";
  page->load();
  EXPECT_EQ(page->error(), "");
  channel.answer("listNodes", ChannelReply(ChannelFailure::failed("host")));
  EXPECT_EQ(page->error(), QString::fromUtf8(nodes_text::kLoadFailed));
  page->load();
  channel.answer("listNodes", ChannelReply(QVariant()));
  EXPECT_EQ(page->nodeCount(), 0) << "no answer is an empty list";
}

TEST_F(NodesPageTest, ANetworkChangeRelistsTwoSecondsAfterTheLastChange) {
  open({row("a"), row("b")});
  answerProbe("a", ChannelReply(stable(12)));
  queue.invalidate();
  EXPECT_FALSE(page->probing());
  EXPECT_FALSE(page->canPick("a")) << "measured on the old network";
  EXPECT_EQ(label("a"), "Reachable") << "the tile keeps its result until a new one arrives";
  clock.advance(1'500);
  queue.invalidate();
  clock.advance(1'999);
  EXPECT_EQ(channel.sentCount("listNodes"), 1);
  clock.advance(1);
  EXPECT_EQ(channel.sentCount("listNodes"), 2);
  // The old probe of b answers now: dropped.
  channel.answer("probeNode", ChannelReply(stable(5)));
  EXPECT_EQ(label("b"), "Not checked");
}

TEST_F(NodesPageTest, ANewLanguageListsTheCatalogAgainInIt) {
  open({row("a")});
  page->setLanguageTag("fr");
  ASSERT_EQ(channel.sentCount("listNodes"), 2);
  EXPECT_EQ(channel.sent.back().arguments.toMap(), (QVariantMap{{"lang", "fr"}}));
  page->setLanguageTag("fr");
  EXPECT_EQ(channel.sentCount("listNodes"), 2);
}

TEST(NodeRecommendationTest, RecommendsTheFastestFinishedReachableResult) {
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, QVariantMap>> results;
    std::optional<QString> before;
    std::optional<QString> after;
  };
  const QVariantMap noLatency{{"reachable", true}, {"incomplete", false}, {"sampleStage", "stable"}};
  const Case cases[] = {
      {"fastest wins", {{"a", stable(30)}, {"b", stable(10)}, {"c", stable(20)}}, "a", "b"},
      {"a tie keeps the first", {{"a", stable(10)}, {"b", stable(10)}}, "a", "a"},
      {"no latency: the first kept", {{"a", noLatency}, {"b", noLatency}}, "a", "a"},
      {"nothing usable",
       {{"cached", QVariantMap{{"reachable", true}, {"fromCache", true}, {"latencyMs", 1}}},
        {"prelim", QVariantMap{{"reachable", true}, {"sampleStage", "preliminary"}, {"latencyMs", 1}}},
        {"incomplete", QVariantMap{{"reachable", true}, {"incomplete", true}, {"latencyMs", 1}}},
        {"down", QVariantMap{{"reachable", false}, {"latencyMs", 1}}}},
       std::nullopt, std::nullopt},
      {"a negative latency is no latency", {{"a", stable(50)}, {"b", stable(-1)}}, "a", "a"},
      {"a later result replaces one in its place", {{"a", stable(5)}, {"b", stable(10)}, {"a", stable(40)}}, "a", "b"},
  };
  for (const Case& c : cases) {
    NodeRecommendation r;
    for (const auto& [id, result] : c.results) r.record(id, result);
    EXPECT_EQ(r.recommendedId(), c.before) << c.why;
    r.finish();
    EXPECT_EQ(r.recommendedId(), c.after) << c.why;
  }
}

}  // namespace
}  // namespace kv::ui
