// The bypass rules page: reading the settings and the country data's date, local edits, the
// checks before Save, the status check and the write, every failure's feedback, and results that
// arrive after the page has gone. Then the page itself, offscreen, as the user clicks it.

#include "bypass/bypass.h"
#include "bypass/bypass_input.h"
#include "shell/navigator.h"
#include "bypass_scene.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::ScriptedChannel;
using testing::settle;
using testing::settleUntil;

using Rules = std::vector<std::pair<QString, bool>>;

QVariantList ruleList(const Rules& rules) {
  QVariantList list;
  for (const auto& [prefix, on] : rules) list.push_back(QVariantMap{{"prefix", prefix}, {"enabled", on}});
  return list;
}

QVariantMap settings(bool enabled, const Rules& rules, bool china = false) {
  return {{"enabled", enabled}, {"rules", ruleList(rules)}, {"chinaMainland", china}};
}

Rules manyRules(int n) {
  Rules rules;
  for (int i = 0; i < n; ++i) rules.push_back({QStringLiteral("198.51.100.%1/32").arg(i), true});
  return rules;
}

QVariantMap countryInfo(const QVariant& updatedAt = "2026-06-18") {
  return {{"updatedAt", updatedAt}, {"ipv4", 5488}, {"ipv6", 2012}, {"basis", "rir-delegation"}};
}

class BypassPageStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  void reset() {
    state_ = std::make_unique<BypassPageState>();
    channel_.pending.clear();
    channel_.sent.clear();
    dialogs_.clear();
    state_->setChannel(channel_);
    state_->setDialogOpener([this](QQuickItem*, const QStringList& existing, BypassDialogAnswer answer) {
      dialogs_.push_back({existing, std::move(answer)});
    });
  }

  void load(const QVariant& rules, const QVariant& info = countryInfo()) {
    state_->load();
    ASSERT_TRUE(channel_.answer("getBypassRules", ChannelReply(rules)));
    ASSERT_TRUE(channel_.answer("getChinaRouteInfo", ChannelReply(info)));
  }

  // Saves and answers the status check with `status`; true when setBypassRules went out.
  bool saveWhile(const QString& status) {
    state_->save();
    if (!channel_.answer("status", ChannelReply(status))) return false;
    return channel_.pendingCount("setBypassRules") == 1;
  }

  Rules rulesShown() const {
    Rules rules;
    for (const QVariant& rule : state_->rules()) {
      const QVariantMap map = rule.toMap();
      rules.push_back({map.value("prefix").toString(), map.value("enabled").toBool()});
    }
    return rules;
  }

  struct Dialog {
    QStringList existing;
    BypassDialogAnswer answer;
  };

  ScriptedChannel channel_;
  std::unique_ptr<BypassPageState> state_;
  std::vector<Dialog> dialogs_;
};

TEST_F(BypassPageStateTest, LoadReadsTheSettingsThenTheCountryDate) {
  EXPECT_TRUE(state_->loading());
  EXPECT_FALSE(state_->canEdit());
  EXPECT_EQ(state_->updatedAt(), "\u2014");

  state_->load();
  ASSERT_EQ(channel_.sent.size(), 1u) << "the date is asked for once the settings are in";
  EXPECT_EQ(channel_.sent[0].method, "getBypassRules");
  EXPECT_FALSE(channel_.sent[0].arguments.isValid());
  state_->load();
  EXPECT_EQ(channel_.sentCount("getBypassRules"), 1) << "a second load waits for the first";

  channel_.answer("getBypassRules", ChannelReply(settings(true, {{"10.0.0.0/8", true}, {"198.51.100.7/32", false}}, true)));
  EXPECT_TRUE(state_->loading());
  ASSERT_EQ(channel_.pendingCount("getChinaRouteInfo"), 1);
  channel_.answer("getChinaRouteInfo", ChannelReply(countryInfo()));

  EXPECT_FALSE(state_->loading());
  EXPECT_TRUE(state_->loaded());
  EXPECT_TRUE(state_->canEdit());
  EXPECT_TRUE(state_->enabled());
  EXPECT_TRUE(state_->chinaMainland());
  EXPECT_EQ(rulesShown(), (Rules{{"10.0.0.0/8", true}, {"198.51.100.7/32", false}}));
  EXPECT_EQ(state_->updatedAt(), "2026-06-18");
  EXPECT_TRUE(state_->feedback().isEmpty());
  EXPECT_EQ(state_->feedbackGeneration(), 1);
}

TEST_F(BypassPageStateTest, AnswersThatAreNotQuiteThereStillLoad) {
  struct Case {
    const char* why;
    QVariant rules;
    QVariant info;
    bool china;
    const char* updatedAt;
  };
  const Case cases[] = {
      {"no chinaMainland", QVariantMap{{"enabled", false}, {"rules", QVariantList()}}, countryInfo(), false, "2026-06-18"},
      {"no country answer", settings(false, {}, true), QVariant(), true, "\u2014"},
      {"no date in it", settings(false, {}), QVariantMap{{"ipv4", 1}}, false, "\u2014"},
  };
  for (const Case& c : cases) {
    reset();
    load(c.rules, c.info);
    EXPECT_TRUE(state_->loaded()) << c.why;
    EXPECT_EQ(state_->chinaMainland(), c.china) << c.why;
    EXPECT_EQ(state_->updatedAt(), c.updatedAt) << c.why;
  }
}

TEST_F(BypassPageStateTest, FailedLoadLeavesThePageDisabledUntilARetrySucceeds) {
  struct Case {
    const char* why;
    ChannelReply rules;
    std::optional<ChannelReply> info;  // none: never asked
  };
  QVariantMap textEnabled = settings(true, {});
  textEnabled["enabled"] = "true";
  QVariantMap badRule = settings(true, {});
  badRule["rules"] = QVariantList{QVariantMap{{"prefix", 7}, {"enabled", true}}};
  QVariantMap nullChina = settings(true, {});
  nullChina["chinaMainland"] = QVariant::fromValue(nullptr);
  QVariantMap nullRules = settings(true, {});
  nullRules["rules"] = QVariant::fromValue(nullptr);
  const Case cases[] = {
      {"host failure", ScriptedChannel::failure("host", "cannot read"), std::nullopt},
      {"busy", ScriptedChannel::failure("busy"), std::nullopt},
      {"no settings", ChannelReply(), ChannelReply(countryInfo())},
      {"settings not a map", ChannelReply(QVariantList()), ChannelReply(countryInfo())},
      {"enabled as text", ChannelReply(textEnabled), ChannelReply(countryInfo())},
      {"rule prefix a number", ChannelReply(badRule), ChannelReply(countryInfo())},
      {"rules null", ChannelReply(nullRules), ChannelReply(countryInfo())},
      {"chinaMainland null", ChannelReply(nullChina), ChannelReply(countryInfo())},
      {"date a number", ChannelReply(settings(true, {})), ChannelReply(countryInfo(20260618))},
      {"country failure", ChannelReply(settings(true, {})), ScriptedChannel::failure("host_timeout")},
  };
  for (const Case& c : cases) {
    reset();
    state_->load();
    channel_.answer("getBypassRules", c.rules);
    if (c.info) channel_.answer("getChinaRouteInfo", *c.info);
    EXPECT_EQ(channel_.pendingCount("getChinaRouteInfo"), 0) << c.why;
    EXPECT_FALSE(state_->loading()) << c.why;
    EXPECT_FALSE(state_->loaded()) << c.why;
    EXPECT_FALSE(state_->canEdit()) << c.why;
    EXPECT_FALSE(state_->canAdd()) << c.why;
    EXPECT_EQ(state_->feedback(), kBypassLoadFailedText) << c.why;
  }

  // Nothing works on a page that could not load.
  state_->setEnabled(true);
  state_->add();
  state_->save();
  EXPECT_FALSE(state_->enabled());
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(channel_.sentCount("status"), 0);

  // The retry keeps the disabled page (no loading indicator) and clears the failure while it runs,
  // so that the notice shows it again only if the retry fails too.
  const qint64 before = state_->feedbackGeneration();
  state_->load();
  EXPECT_FALSE(state_->loading());
  EXPECT_FALSE(state_->canEdit());
  EXPECT_TRUE(state_->feedback().isEmpty());
  EXPECT_GT(state_->feedbackGeneration(), before);
  channel_.answer("getBypassRules", ChannelReply(settings(false, {{"10.0.0.0/8", true}})));
  channel_.answer("getChinaRouteInfo", ChannelReply(countryInfo()));
  EXPECT_TRUE(state_->canEdit());
  EXPECT_TRUE(state_->feedback().isEmpty());
  EXPECT_EQ(rulesShown(), (Rules{{"10.0.0.0/8", true}}));
}

TEST_F(BypassPageStateTest, EditsStayOnThePageAndClearTheFeedback) {
  load(settings(false, {{"10.0.0.0/8", true}, {"198.51.100.7/32", true}}));
  ASSERT_TRUE(saveWhile("disconnected"));
  channel_.answer("setBypassRules", ChannelReply(settings(false, {{"10.0.0.0/8", true}, {"198.51.100.7/32", true}})));
  ASSERT_TRUE(state_->saved());

  // The mainland switch moves whatever the master switch shows.
  state_->setChinaMainland(true);
  EXPECT_TRUE(state_->chinaMainland());
  EXPECT_FALSE(state_->enabled());
  EXPECT_TRUE(state_->feedback().isEmpty()) << "a change removes the save message";

  state_->setRuleEnabled(0, false);
  state_->deleteRule(1);
  state_->deleteRule(5);
  state_->setRuleEnabled(-1, false);
  EXPECT_EQ(rulesShown(), (Rules{{"10.0.0.0/8", false}}));
  EXPECT_EQ(channel_.sentCount("setBypassRules"), 1) << "nothing is sent before Save";

  // Both switches go out as they stand, with the rules in their order.
  ASSERT_TRUE(saveWhile("disconnected"));
  EXPECT_EQ(channel_.pending.front().arguments,
            QVariant(settings(false, {{"10.0.0.0/8", false}}, true)));
}

TEST_F(BypassPageStateTest, AddAppendsTheDialogsAnswerWhileThereIsRoom) {
  load(settings(true, {{"10.0.0.0/8", true}}));
  state_->add();
  state_->add();
  ASSERT_EQ(dialogs_.size(), 1u) << "one dialog at a time";
  EXPECT_EQ(dialogs_[0].existing, QStringList{"10.0.0.0/8"});
  dialogs_[0].answer("2001:db8::1/128");
  EXPECT_EQ(rulesShown(), (Rules{{"10.0.0.0/8", true}, {"2001:db8::1/128", true}}));

  // Cancelled, or an empty answer: nothing added.
  state_->add();
  dialogs_[1].answer(std::nullopt);
  state_->add();
  dialogs_[2].answer(QString());
  EXPECT_EQ(state_->ruleCount(), 2);

  // An answer that arrives while a save runs is dropped.
  state_->add();
  state_->save();
  dialogs_[3].answer("203.0.113.0/24");
  EXPECT_EQ(state_->ruleCount(), 2);
}

TEST_F(BypassPageStateTest, ThirtyTwoRulesAreTheLimit) {
  load(settings(true, manyRules(kMaxBypassRules - 1)));
  EXPECT_TRUE(state_->canAdd());
  state_->add();
  dialogs_[0].answer("203.0.113.0/24");
  EXPECT_EQ(state_->ruleCount(), kMaxBypassRules);
  EXPECT_FALSE(state_->canAdd());
  EXPECT_TRUE(state_->canEdit());
  state_->add();
  EXPECT_EQ(dialogs_.size(), 1u);

  // A dialog that opened with room answers when the limit was reached by the host's own answer.
  reset();
  load(settings(true, manyRules(kMaxBypassRules - 1)));
  state_->add();
  ASSERT_TRUE(saveWhile("disconnected"));
  channel_.answer("setBypassRules", ChannelReply(settings(true, manyRules(kMaxBypassRules))));
  dialogs_[0].answer("203.0.113.0/24");
  EXPECT_EQ(state_->ruleCount(), kMaxBypassRules);
}

TEST_F(BypassPageStateTest, RulesAreCheckedInOrderBeforeAnythingIsSent) {
  struct Case {
    Rules rules;
    QString feedback;
  };
  const Case cases[] = {
      {{{"203.0.113.9", true}, {"203.0.113.9/32", false}}, kBypassDuplicateEntryText},
      {{{"10.0.0.0/8", true}, {"10.1.2.3/8", true}}, kBypassDuplicateEntryText},
      {{{"2001:db8::/32", true}, {"example.com", true}, {"2001:DB8::/32", true}}, kBypassInvalidEntryText},
      {{{"10.0.0.0/8", true}, {"10.0.0.0/8", true}, {"bad", true}}, kBypassDuplicateEntryText},
  };
  for (const Case& c : cases) {
    reset();
    load(settings(true, c.rules));
    const qint64 generation = state_->feedbackGeneration();
    state_->save();
    EXPECT_EQ(state_->feedback(), c.feedback);
    EXPECT_FALSE(state_->saving());
    EXPECT_GT(state_->feedbackGeneration(), generation) << "each press is a new occurrence";
    EXPECT_EQ(channel_.sentCount("status"), 0);
    EXPECT_EQ(channel_.sentCount("setBypassRules"), 0);
  }
}

TEST_F(BypassPageStateTest, SaveOnlyWhileDisconnectedAndShowsWhatTheHostStored) {
  for (const char* status : {"connected", "connecting", "disconnecting", "reconnecting", ""}) {
    reset();
    load(settings(false, {{"198.51.100.7", true}}));
    state_->setEnabled(true);
    EXPECT_FALSE(saveWhile(status)) << status;
    EXPECT_EQ(state_->feedback(), kBypassDisconnectFirstText) << status;
    EXPECT_FALSE(state_->saving());
    EXPECT_TRUE(state_->enabled()) << "the edits stay";
  }

  reset();
  load(settings(false, {{"198.51.100.7", true}}));
  state_->save();
  EXPECT_TRUE(state_->saving());
  EXPECT_FALSE(state_->canEdit());
  state_->setEnabled(true);
  state_->save();
  EXPECT_FALSE(state_->enabled()) << "nothing changes while saving";
  EXPECT_EQ(channel_.sentCount("status"), 1);
  channel_.answer("status", ChannelReply(QStringLiteral("disconnected")));
  ASSERT_EQ(channel_.pendingCount("setBypassRules"), 1);
  channel_.answer("setBypassRules", ChannelReply(settings(false, {{"198.51.100.7/32", true}})));
  EXPECT_FALSE(state_->saving());
  EXPECT_TRUE(state_->saved());
  EXPECT_EQ(state_->feedback(), kBypassSavedText);
  EXPECT_EQ(rulesShown(), (Rules{{"198.51.100.7/32", true}})) << "the host's canonical form";
}

TEST_F(BypassPageStateTest, FailedSaveKeepsTheEdits) {
  struct Case {
    const char* why;
    std::optional<ChannelReply> status;  // none: status fails with "host"
    std::optional<ChannelReply> stored;
  };
  QVariantMap noRules = settings(true, {});
  noRules.remove("rules");
  const Case cases[] = {
      {"status fails", std::nullopt, std::nullopt},
      {"busy", ChannelReply(QStringLiteral("disconnected")), ScriptedChannel::failure("busy")},
      {"refused", ChannelReply(QStringLiteral("disconnected")), ScriptedChannel::failure("host", "Invalid")},
      {"no answer", ChannelReply(QStringLiteral("disconnected")), ChannelReply()},
      {"answer without rules", ChannelReply(QStringLiteral("disconnected")), ChannelReply(noRules)},
  };
  for (const Case& c : cases) {
    reset();
    load(settings(false, {{"10.0.0.0/8", true}}));
    state_->setEnabled(true);
    state_->save();
    channel_.answer("status", c.status ? *c.status : ScriptedChannel::failure("host"));
    if (c.stored) channel_.answer("setBypassRules", *c.stored);
    EXPECT_EQ(state_->feedback(), kBypassSaveFailedText) << c.why;
    EXPECT_FALSE(state_->saving()) << c.why;
    EXPECT_TRUE(state_->enabled()) << c.why;
    EXPECT_EQ(rulesShown(), (Rules{{"10.0.0.0/8", true}})) << c.why;
  }
}

TEST_F(BypassPageStateTest, AnswersAfterThePageWentChangeNothing) {
  state_->load();
  state_.reset();
  EXPECT_TRUE(channel_.answer("getBypassRules", ChannelReply(settings(true, {}))));
  EXPECT_EQ(channel_.pendingCount("getChinaRouteInfo"), 0);

  reset();
  load(settings(true, {}));
  state_->add();
  state_->save();
  state_.reset();
  dialogs_[0].answer("10.0.0.0/8");
  // The change the user asked for is still stored; only its answer has no page to show on.
  EXPECT_TRUE(channel_.answer("status", ChannelReply(QStringLiteral("disconnected"))));
  EXPECT_EQ(channel_.pendingCount("setBypassRules"), 1);
  EXPECT_TRUE(channel_.answer("setBypassRules", ChannelReply(settings(true, {{"10.0.0.0/8", true}}))));
}


class BypassPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BypassPageState::setDefaultChannel(&channel_);
    ASSERT_TRUE(scene_.ok());
    ASSERT_TRUE(settleUntil([&] { return item("first-page") != nullptr; }));
  }
  void TearDown() override { BypassPageState::setDefaultChannel(nullptr); }

  void open() {
    scene_.eval("openBypass()");
    ASSERT_TRUE(settleUntil([&] {
      QQuickItem* page = item("bypass-page");
      return page != nullptr && page->mapToScene(QPointF()).x() == 0;
    }));
  }
  void openLoaded(const QVariantMap& rules) {
    open();
    channel_.answer("getBypassRules", ChannelReply(rules));
    channel_.answer("getChinaRouteInfo", ChannelReply(countryInfo()));
    settle();
  }

  QQuickItem* item(const QString& name) { return findItem(scene_.window(), name); }
  QString text(const QString& name) {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("<missing>");
  }
  bool enabled(const QString& name) { return item(name)->isEnabled(); }
  std::optional<QString> dialogMessage() {
    if (!settleUntil([&] { return item("failure-dialog-message") != nullptr; }, 60)) return std::nullopt;
    return text("failure-dialog-message");
  }
  void type(const char* text) {
    for (const char* c = text; *c != 0; ++c) QTest::keyClick(&scene_.window(), *c);
  }

  ScriptedChannel channel_;
  QmlScene scene_{testing::kBypassScene, QSize(900, 1200)};
};

TEST_F(BypassPageTest, LoadsAtOnceAndShowsTheCards) {
  open();
  EXPECT_EQ(text("bypass-title"), "Bypass VPN");
  EXPECT_NE(item("bypass-loading"), nullptr);
  EXPECT_EQ(item("bypass-scroll"), nullptr);
  EXPECT_EQ(item("bypass-actions"), nullptr) << "no bottom bar while loading";
  ASSERT_EQ(channel_.pendingCount("getBypassRules"), 1);

  channel_.answer("getBypassRules", ChannelReply(settings(true, {{"10.0.0.0/8", true}, {"2001:db8::/32", false}})));
  channel_.answer("getChinaRouteInfo", ChannelReply(countryInfo()));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-scroll") != nullptr; }));
  EXPECT_EQ(item("bypass-loading"), nullptr);
  EXPECT_EQ(text("bypass-rule-prefix-0"), "10.0.0.0/8");
  EXPECT_EQ(text("bypass-rule-prefix-1"), "2001:db8::/32");
  EXPECT_TRUE(item("bypass-rule-switch-0")->property("checked").toBool());
  EXPECT_FALSE(item("bypass-rule-switch-1")->property("checked").toBool());
  EXPECT_EQ(text("bypass-rule-count"), "2 / 32");
  EXPECT_EQ(text("bypass-updated-at"), "IP data updated: 2026-06-18");
  EXPECT_EQ(item("bypass-no-rules"), nullptr);
  EXPECT_TRUE(item("bypass-master-card")->property("highlighted").toBool());
  EXPECT_EQ(item("bypass-retry"), nullptr);
  // The cards in their order, the buttons side by side at 220 on a wide bar.
  qreal last = -1;
  for (const char* card : {"bypass-master-card", "bypass-china-card", "bypass-rules-card", "bypass-about-card"}) {
    ASSERT_NE(item(card), nullptr) << card;
    EXPECT_GT(item(card)->mapToScene(QPointF()).y(), last) << card;
    last = item(card)->mapToScene(QPointF()).y();
  }
  EXPECT_EQ(item("bypass-add")->width(), 220);
  EXPECT_EQ(item("bypass-add")->mapToScene(QPointF()).y(), item("bypass-save")->mapToScene(QPointF()).y());
  EXPECT_LE(item("bypass-rules-card")->width(), 720);

  scene_.setLanguage("zh-CN");
  EXPECT_EQ(text("bypass-title"), "绕过 VPN");
  EXPECT_EQ(text("bypass-updated-at"), "IP 数据更新于: 2026-06-18");
  EXPECT_EQ(text("bypass-add"), "添加 IP／网段");

  // A narrow bar stacks the buttons at its own width.
  scene_.window().resize(400, 1200);
  scene_.root()->setSize(QSizeF(400, 1200));
  settle();
  EXPECT_GT(item("bypass-save")->mapToScene(QPointF()).y(), item("bypass-add")->mapToScene(QPointF()).y());
  EXPECT_GT(item("bypass-add")->width(), 300);
}

TEST_F(BypassPageTest, AddSwitchAndSaveByClicking) {
  openLoaded(settings(false, {}));
  EXPECT_NE(item("bypass-no-rules"), nullptr);
  EXPECT_EQ(text("bypass-rule-count"), "0 / 32");

  clickItem(item("bypass-enabled-switch"));
  clickItem(item("bypass-china-switch"));
  clickItem(item("bypass-add"));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-ip-input") != nullptr && item("bypass-ip-input")->hasActiveFocus(); }));
  type("203.0.113.77/24");
  clickItem(item("bypass-ip-confirm"));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-rule-prefix-0") != nullptr; }));
  EXPECT_EQ(text("bypass-rule-prefix-0"), "203.0.113.0/24");
  EXPECT_EQ(item("bypass-no-rules"), nullptr);

  clickItem(item("bypass-save"));
  EXPECT_FALSE(enabled("bypass-save"));
  EXPECT_FALSE(enabled("bypass-enabled-switch"));
  EXPECT_FALSE(enabled("bypass-rule-delete-0"));
  ASSERT_TRUE(channel_.answer("status", ChannelReply(QStringLiteral("disconnected"))));
  ASSERT_EQ(channel_.pendingCount("setBypassRules"), 1);
  EXPECT_EQ(channel_.pending.front().arguments, QVariant(settings(true, {{"203.0.113.0/24", true}}, true)));
  // The host turns the master switch off again: the page shows what it stored.
  channel_.answer("setBypassRules", ChannelReply(settings(false, {{"203.0.113.0/24", true}}, true)));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-feedback") != nullptr; }));
  EXPECT_EQ(text("bypass-feedback-text"), kBypassSavedText);
  EXPECT_FALSE(item("bypass-enabled-switch")->property("checked").toBool());
  EXPECT_TRUE(item("bypass-china-switch")->property("checked").toBool());
  EXPECT_FALSE(dialogMessage()) << "success is no failure";

  clickItem(item("bypass-rule-switch-0"));
  settle();
  EXPECT_EQ(item("bypass-feedback"), nullptr);
  clickItem(item("bypass-rule-delete-0"));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-no-rules") != nullptr; }));
}

TEST_F(BypassPageTest, FailuresGoToTheFailureDialog) {
  open();
  channel_.answer("getBypassRules", ScriptedChannel::failure("host", "cannot read"));
  EXPECT_EQ(dialogMessage(), std::optional<QString>(kBypassLoadFailedText));
  clickItem(item("failure-dialog-ok"));
  ASSERT_TRUE(settleUntil([&] { return item("failure-dialog-message") == nullptr; }));
  EXPECT_FALSE(enabled("bypass-save"));
  EXPECT_FALSE(enabled("bypass-add"));
  // The page itself says that it knows no settings, rather than showing an empty list of rules.
  EXPECT_EQ(text("bypass-load-failure-text"), kBypassLoadFailedText);
  EXPECT_EQ(item("bypass-no-rules"), nullptr);
  EXPECT_EQ(item("bypass-rule-count"), nullptr);

  clickItem(item("bypass-retry"));
  EXPECT_EQ(item("bypass-loading"), nullptr) << "a retry keeps the page";
  EXPECT_NE(item("bypass-load-failure"), nullptr) << "and its failure, until the answers arrive";
  EXPECT_FALSE(dialogMessage()) << "the old failure is not shown again while the retry runs";
  channel_.answer("getBypassRules", ChannelReply(settings(true, {{"10.0.0.0/8", true}})));
  channel_.answer("getChinaRouteInfo", ChannelReply(countryInfo()));
  ASSERT_TRUE(settleUntil([&] { return item("bypass-retry") == nullptr; }));
  EXPECT_TRUE(enabled("bypass-save"));
  EXPECT_EQ(item("bypass-load-failure"), nullptr);
  EXPECT_EQ(text("bypass-rule-count"), "1 / 32");

  scene_.setLanguage("zh-CN");
  clickItem(item("bypass-save"));
  channel_.answer("status", ChannelReply(QStringLiteral("connected")));
  EXPECT_EQ(dialogMessage(), std::optional<QString>("请先断开 VPN，再修改绕行规则。"));
  EXPECT_EQ(channel_.sentCount("setBypassRules"), 0);
}

TEST_F(BypassPageTest, AddIsOffAtThirtyTwoRules) {
  openLoaded(settings(true, manyRules(kMaxBypassRules)));
  EXPECT_EQ(text("bypass-rule-count"), "32 / 32");
  EXPECT_FALSE(enabled("bypass-add"));
  EXPECT_TRUE(enabled("bypass-save"));
}

TEST_F(BypassPageTest, LeavingThePageDropsLateAnswers) {
  open();
  clickItem(item("bypass-back-button"));
  ASSERT_TRUE(settleUntil([&] { return scene_.root()->findChild<BypassPageState*>("bypass-state") == nullptr; }));
  channel_.answer("getBypassRules", ChannelReply(settings(true, {})));
  EXPECT_EQ(channel_.pendingCount("getChinaRouteInfo"), 0);
  EXPECT_FALSE(dialogMessage());
}

}  // namespace
}  // namespace kv::ui
