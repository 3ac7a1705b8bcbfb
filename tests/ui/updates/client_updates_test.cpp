#include "texts/app_language.h"
#include "shell/app_root.h"
#include "texts/client_text.h"
#include "connection/connection_page.h"
#include "updates/client_updates.h"
#include "shell/navigator.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QQuickView>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <deque>

namespace kv::ui {
namespace {

using testing::ScriptedChannel;

constexpr qint64 kEpoch = 1'800'000'000'000;  // the wall clock when the manual clock reads 0
constexpr qint64 kHour = 3'600'000;
const QString kId = QString(64, QLatin1Char('a'));
const QString kOtherId = QString(64, QLatin1Char('b'));
const QString kLink = QStringLiteral("https://") + kReleaseWebsiteHost + QStringLiteral("/downloads/kestrova.exe");

QVariantMap runnerFacts(const QVariantMap& state = {}) {
  return {{"platform", "windows"}, {"channel", "website"}, {"architecture", "x64"}, {"version", "0.1.18"},
          {"build", "33"},         {"os", "10.0"},          {"state", state}};
}

QVariantMap releaseObject(const QString& id = kId, const QString& build = QStringLiteral("34")) {
  return {{"id", id},
          {"platform", "windows"},
          {"channel", "website"},
          {"architecture", "x64"},
          {"version", "0.1.18"},
          {"build", build},
          {"minimumOS", "10.0"},
          {"url", kLink},
          {"notes", QVariantMap{{"en", "Faster start."}, {"zh", "启动更快。"}}}};
}

// A controller on a scripted channel, a manual clock for its waits and a wall clock that moves
// with it (plus a shift the test may set, as when the user changes the system time).
struct Rig {
  ScriptedChannel channel;
  ManualUiClock clock;
  qint64 shift = 0;
  ClientUpdateController controller{channel, clock, [this] { return now(); }};

  qint64 now() const { return kEpoch + clock.nowMs() + shift; }

  // Answers the pending call of `method`, then lets queued answers run.
  void answer(const QString& method, ChannelReply reply = ChannelReply()) {
    ASSERT_TRUE(channel.answer(method, std::move(reply))) << "no pending " << method.toStdString();
    testing::settle(1);
  }
  QVariantMap lastSaved() const {
    for (auto it = channel.sent.rbegin(); it != channel.sent.rend(); ++it) {
      if (it->method == "saveClientUpdateState") return it->arguments.toMap();
    }
    return {};
  }
  // One check through to its end: facts with `state`, then (when due) the query with its saves.
  void runCheck(bool manual, const QVariantMap& state, const QVariant& offered) {
    controller.check(manual);
    answer("clientUpdateInfo", QVariant(runnerFacts(state)));
    if (channel.pendingCount("saveClientUpdateState") == 0) return;
    answer("saveClientUpdateState");
    answer("fetchClientRelease", offered);
    answer("saveClientUpdateState");
  }
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::settle(); }
  Rig rig_;
};

TEST_F(UpdateControllerTest, AQueryRecordsItsAttemptThenItsOutcome) {
  EXPECT_EQ(rig_.controller.currentVersion(), "—");
  int changes = 0;
  QObject::connect(&rig_.controller, &ClientUpdateController::changed, [&] { ++changes; });
  bool done = false;
  rig_.controller.check(false, [&] { done = true; });
  EXPECT_TRUE(rig_.controller.busy());
  EXPECT_EQ(changes, 1);

  const QVariantMap state{{"future", "kept"}, {"lastSuccess", "broken"}};
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts(state)));
  EXPECT_EQ(rig_.controller.currentVersion(), "0.1.18 (33)");
  ASSERT_EQ(rig_.channel.pendingCount("fetchClientRelease"), 0) << "the attempt is saved before the query";
  const qint64 attempt = rig_.now();
  EXPECT_EQ(rig_.lastSaved(), (QVariantMap{{"future", "kept"}, {"lastCheck", attempt}}));
  rig_.clock.advance(1'000);
  rig_.answer("saveClientUpdateState");

  ASSERT_EQ(rig_.channel.pendingCount("fetchClientRelease"), 1);
  EXPECT_EQ(rig_.channel.pending.back().arguments.toMap(), runnerFacts(state)) << "the facts go along, state included";
  rig_.answer("fetchClientRelease", QVariant(releaseObject()));
  EXPECT_EQ(rig_.lastSaved(), (QVariantMap{{"future", "kept"},
                                           {"lastCheck", attempt},
                                           {"lastSuccess", rig_.now()},
                                           {"release", releaseObject()}}));
  EXPECT_TRUE(rig_.controller.busy()) << "the outcome is saved before the check ends";
  EXPECT_FALSE(done);
  rig_.answer("saveClientUpdateState");

  EXPECT_TRUE(done);
  EXPECT_FALSE(rig_.controller.busy());
  EXPECT_EQ(rig_.controller.message(), ClientUpdateController::kUpdateAvailable) << "automatic checks say so too";
  ASSERT_TRUE(rig_.controller.currentRelease());
  EXPECT_EQ(rig_.controller.currentRelease()->id(), kId);
  EXPECT_TRUE(rig_.controller.visible());

  // A reply without a fitting release is no failure.
  rig_.clock.advance(5'000);
  rig_.runCheck(true, rig_.lastSaved(), QVariant(releaseObject(kId, "33")));
  EXPECT_EQ(rig_.controller.message(), ClientUpdateController::kUpToDate);
  EXPECT_FALSE(rig_.controller.currentRelease());
  EXPECT_EQ(rig_.lastSaved().value("release").typeId(), QMetaType::Nullptr);
}

TEST_F(UpdateControllerTest, AutomaticQueriesFollowTheDaySinceTheLastAttempt) {
  struct Row {
    const char* what;
    qint64 lastCheckAgo;
    bool queries;
  };
  const Row rows[] = {{"23 h after", 23 * kHour, false}, {"24 h after", 24 * kHour, true}, {"clock set back", -kHour, true}};
  for (const Row& r : rows) {
    rig_.channel.sent.clear();
    rig_.clock.advance(10'000);  // past the gap between two queries of one run
    rig_.runCheck(false, {{"lastCheck", rig_.now() - r.lastCheckAgo}}, QVariant());
    EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), r.queries ? 1 : 0) << r.what;
    EXPECT_EQ(rig_.controller.message(), r.queries ? ClientUpdateController::kUpToDate : QString()) << r.what;
    EXPECT_FALSE(rig_.controller.busy()) << r.what;
  }
}

TEST_F(UpdateControllerTest, ARunQueriesAtMostOnceInFiveSeconds) {
  rig_.runCheck(true, {}, QVariant());
  EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), 1);

  rig_.clock.advance(4'999);
  rig_.runCheck(true, rig_.lastSaved(), QVariant());
  EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), 1);
  EXPECT_EQ(rig_.controller.message(), ClientUpdateController::kTooManyRequests);

  rig_.clock.advance(1);
  rig_.runCheck(true, rig_.lastSaved(), QVariant());
  EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), 2);
  EXPECT_EQ(rig_.controller.message(), ClientUpdateController::kUpToDate);

  // The user set the clock back: the last attempt lies in the future, so it holds nothing back.
  rig_.shift = -kHour;
  rig_.runCheck(true, rig_.lastSaved(), QVariant());
  EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), 3);
}

TEST_F(UpdateControllerTest, ARememberedReleaseIsOfferedOnlyWithinADayOfItsQuery) {
  const QVariantMap found{{"lastCheck", rig_.now()}, {"lastSuccess", rig_.now() - 23 * kHour}, {"release", releaseObject()}};
  rig_.runCheck(false, found, QVariant());
  EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), 0);
  ASSERT_TRUE(rig_.controller.currentRelease()) << "found 23 h ago";

  QVariantMap stale = found;
  stale.insert("lastSuccess", rig_.now() - 25 * kHour);
  rig_.runCheck(false, stale, QVariant());
  EXPECT_FALSE(rig_.controller.currentRelease()) << "found 25 h ago";

  // A remembered release that no longer fits (the app was updated meanwhile) is dropped too.
  QVariantMap installed = found;
  installed.insert("release", releaseObject(kId, "33"));
  rig_.runCheck(false, installed, QVariant());
  EXPECT_FALSE(rig_.controller.currentRelease());
}

TEST(UpdateControllerFailures, ReachOnlyAManualCheck) {
  using Script = std::function<void(Rig&)>;
  auto facts = [](Rig& r) { r.answer("clientUpdateInfo", QVariant(runnerFacts())); };
  struct Row {
    const char* what;
    Script script;
    bool attemptSaved;
  };
  const Row rows[] = {
      {"facts fail", [](Rig& r) { r.answer("clientUpdateInfo", ScriptedChannel::failure("version_unavailable")); }, false},
      {"facts time out", [](Rig& r) { r.clock.advance(ClientUpdateController::kInfoTimeoutMs); }, false},
      {"facts not a map", [](Rig& r) { r.answer("clientUpdateInfo", QVariant("x")); }, false},
      {"installed version missing",
       [](Rig& r) {
         QVariantMap f = runnerFacts();
         f.remove("version");
         r.answer("clientUpdateInfo", QVariant(f));
       },
       false},
      {"attempt not saved",
       [facts](Rig& r) {
         facts(r);
         r.answer("saveClientUpdateState", ScriptedChannel::failure("invalid_update_state"));
       },
       true},
      {"save times out",
       [facts](Rig& r) {
         facts(r);
         r.clock.advance(ClientUpdateController::kSaveTimeoutMs);
       },
       true},
      {"query fails",
       [facts](Rig& r) {
         facts(r);
         r.answer("saveClientUpdateState");
         r.answer("fetchClientRelease", ScriptedChannel::failure("service"));
       },
       true},
      {"query times out",
       [facts](Rig& r) {
         facts(r);
         r.answer("saveClientUpdateState");
         r.clock.advance(ClientUpdateController::kQueryTimeoutMs);
       },
       true},
  };
  for (const bool manual : {true, false}) {
    for (const Row& row : rows) {
      Rig rig;
      bool done = false;
      rig.controller.check(manual, [&] { done = true; });
      row.script(rig);
      testing::settle(1);
      EXPECT_TRUE(done) << row.what;
      EXPECT_FALSE(rig.controller.busy()) << row.what;
      EXPECT_EQ(rig.controller.message(), manual ? ClientUpdateController::kCheckFailed : QString()) << row.what;
      EXPECT_EQ(rig.channel.sentCount("saveClientUpdateState") > 0, row.attemptSaved) << row.what;
      EXPECT_FALSE(rig.controller.currentRelease()) << row.what;
    }
  }
}

TEST_F(UpdateControllerTest, ALateAnswerAfterATimeOutIsDropped) {
  rig_.controller.check(true);
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts()));
  rig_.answer("saveClientUpdateState");
  rig_.clock.advance(ClientUpdateController::kQueryTimeoutMs);
  testing::settle(1);
  EXPECT_EQ(rig_.controller.message(), ClientUpdateController::kCheckFailed);
  // The failed query's attempt stays recorded: an automatic check later that day sends nothing.
  rig_.answer("fetchClientRelease", QVariant(releaseObject()));
  EXPECT_FALSE(rig_.controller.currentRelease());
  EXPECT_EQ(rig_.channel.sentCount("saveClientUpdateState"), 1);
  rig_.clock.advance(kHour);
  rig_.runCheck(false, rig_.lastSaved(), QVariant());
  EXPECT_EQ(rig_.channel.sentCount("fetchClientRelease"), 1);
}

TEST_F(UpdateControllerTest, AManualRequestJoinsTheRunningCheckAndSharesItsSilence) {
  int done = 0;
  rig_.controller.check(false, [&] { ++done; });
  rig_.controller.check(true, [&] { ++done; });
  EXPECT_EQ(rig_.channel.sentCount("clientUpdateInfo"), 1);
  rig_.answer("clientUpdateInfo", ScriptedChannel::failure("version_unavailable"));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(rig_.controller.message(), QString()) << "the automatic check it joined fails silently";

  // Once ended, a new request starts a check of its own.
  rig_.controller.check(true);
  EXPECT_EQ(rig_.channel.sentCount("clientUpdateInfo"), 2);
}

TEST_F(UpdateControllerTest, LaterHidesThatReleaseForAWeekAndWritesInOrder) {
  rig_.runCheck(true, {}, QVariant(releaseObject()));
  ASSERT_TRUE(rig_.controller.visible());
  const qint64 snoozedAt = rig_.now();
  bool saved = false;
  rig_.controller.snooze([&] { saved = true; });
  EXPECT_FALSE(rig_.controller.visible()) << "hidden before the save answers";
  // A second change while the first write is out: it waits, and carries its own copy.
  rig_.clock.advance(1);
  rig_.controller.snooze();
  ASSERT_EQ(rig_.channel.pendingCount("saveClientUpdateState"), 1);
  EXPECT_EQ(rig_.channel.pending.front().arguments.toMap().value("snoozedAt"), QVariant(snoozedAt));
  rig_.answer("saveClientUpdateState", ScriptedChannel::failure("io"));
  EXPECT_TRUE(saved) << "a failed save of Later is ignored";
  ASSERT_EQ(rig_.channel.pendingCount("saveClientUpdateState"), 1);
  EXPECT_EQ(rig_.channel.pending.front().arguments.toMap().value("snoozedAt"), QVariant(snoozedAt + 1));
  EXPECT_EQ(rig_.channel.pending.front().arguments.toMap().value("snoozedRelease"), QVariant(kId));

  // A check waits for the write still out before it reads the state.
  rig_.controller.check(false);
  EXPECT_EQ(rig_.channel.pendingCount("clientUpdateInfo"), 0);
  rig_.answer("saveClientUpdateState");
  EXPECT_EQ(rig_.channel.pendingCount("clientUpdateInfo"), 1);
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts(rig_.lastSaved())));
  EXPECT_FALSE(rig_.controller.visible());

  rig_.clock.advance(23 * kHour);
  EXPECT_FALSE(rig_.controller.visible());
  // Another release is offered at once.
  rig_.controller.check(true);
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts(rig_.lastSaved())));
  rig_.answer("saveClientUpdateState");
  rig_.answer("fetchClientRelease", QVariant(releaseObject(kOtherId)));
  rig_.answer("saveClientUpdateState");
  EXPECT_TRUE(rig_.controller.visible());
  // The first one comes back after 7 days.
  rig_.clock.advance(6 * 24 * kHour);
  rig_.clock.advance(kHour);
  rig_.runCheck(true, rig_.lastSaved(), QVariant(releaseObject()));
  EXPECT_TRUE(rig_.controller.visible());
}

TEST_F(UpdateControllerTest, OpenHandsOnlyAValidLinkOfTheCurrentReleaseToTheChannel) {
  std::optional<bool> opened;
  rig_.controller.open([&](bool ok) { opened = ok; });
  testing::settle(1);
  EXPECT_EQ(opened, false) << "no release";

  rig_.runCheck(true, {}, QVariant(releaseObject()));
  opened.reset();
  rig_.controller.open([&](bool ok) { opened = ok; });
  ASSERT_EQ(rig_.channel.pendingCount("openClientUpdate"), 1);
  EXPECT_EQ(rig_.channel.pending.front().arguments, QVariant(kLink));
  rig_.answer("openClientUpdate", ScriptedChannel::failure("host"));
  EXPECT_EQ(opened, false);
  rig_.controller.open([&](bool ok) { opened = ok; });
  rig_.answer("openClientUpdate");
  EXPECT_EQ(opened, true);
}

TEST_F(UpdateControllerTest, ADisposedControllerTellsNobodyAndWritesNothing) {
  int changes = 0;
  QObject::connect(&rig_.controller, &ClientUpdateController::changed, [&] { ++changes; });
  bool done = false;
  rig_.controller.check(true, [&] { done = true; });
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts()));
  rig_.controller.dispose();
  rig_.answer("saveClientUpdateState");
  ASSERT_EQ(rig_.channel.pendingCount("fetchClientRelease"), 1);
  rig_.answer("fetchClientRelease", QVariant(releaseObject()));
  EXPECT_TRUE(done);
  EXPECT_EQ(rig_.channel.sentCount("saveClientUpdateState"), 1) << "the outcome is not written";
  EXPECT_EQ(changes, 1) << "only the start was told";

  bool later = false;
  rig_.controller.check(true, [&] { later = true; });
  testing::settle(1);
  EXPECT_TRUE(later);
  EXPECT_EQ(rig_.channel.sentCount("clientUpdateInfo"), 1);
}

// The card on the first page of a navigator, with a second page that can cover it. Frames are
// stepped by the test.
const QByteArray kCardScene = R"(
import QtQuick
import QtQuick.Controls
import Kestrova

Item {
    id: root
    property ClientUpdateController updates: null
    property bool cardEnabled: true

    NavigatorView {
        id: nav
        anchors.fill: parent
        initialPage: home
    }
    Component {
        id: home
        Page {
            objectName: "home-page"
            Loader {
                active: root.updates !== null
                width: 400
                sourceComponent: ClientUpdateCard {
                    controller: root.updates
                    enabled: root.cardEnabled
                }
            }
        }
    }
    Component {
        id: other
        Page { objectName: "other-page" }
    }
    function pushOther() { nav.push(other, {}) }
    function popOther() { nav.pop() }
}
)";

class UpdateCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppLanguageChoice(QStringLiteral("en"));
    ClientUpdateCardState::setAfterFrameSource([this](QQuickItem*, std::function<void()> fn) { frames_.push_back(std::move(fn)); });
    ASSERT_TRUE(scene_.ok());
    scene_.setLanguage(QStringLiteral("en"));
    showCard(&rig_.controller);
  }
  void TearDown() override {
    scene_.root()->setProperty("updates", QVariant::fromValue<ClientUpdateController*>(nullptr));
    testing::settle();
    ClientUpdateCardState::setAfterFrameSource(nullptr);
    setAppLanguageChoice(QStringLiteral("system"));
  }

  void showCard(ClientUpdateController* controller) {
    scene_.root()->setProperty("updates", QVariant::fromValue(controller));
    ASSERT_TRUE(testing::settleUntil([&] { return item("client-update-card") != nullptr; }));
  }
  // Runs the work waiting for the end of the frame, as the window would after drawing.
  void endFrame() {
    for (auto& fn : std::exchange(frames_, {})) fn();
    testing::settle();
  }
  QQuickItem* item(const QString& name) { return testing::findItem(scene_.window(), name); }
  // Whether the item of that name in the scene (popups included) is shown.
  bool shown(const QString& name) {
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* at) -> QQuickItem* {
      if (at->objectName() == name) return at;
      for (QQuickItem* child : at->childItems()) {
        if (QQuickItem* found = search(child)) return found;
      }
      return nullptr;
    };
    QQuickItem* found = search(scene_.window().contentItem());
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found != nullptr && found->isVisible();
  }
  QString text(const QString& name) {
    QQuickItem* found = item(name);
    return found != nullptr ? found->property("text").toString() : QStringLiteral("<missing>");
  }
  // The open dialog of that name, or null.
  QObject* dialog(const QString& name) {
    QObject* found = scene_.root()->findChild<QObject*>(name);
    return found != nullptr && found->property("opened").toBool() ? found : nullptr;
  }
  bool dialogOpens(const QString& name) {
    return testing::settleUntil([&] { return dialog(name) != nullptr; });
  }
  bool dialogCloses(const QString& name) {
    return testing::settleUntil([&] { return scene_.root()->findChild<QObject*>(name) == nullptr; });
  }
  void click(const QString& name) {
    QQuickItem* found = item(name);
    ASSERT_NE(found, nullptr) << name.toStdString();
    testing::clickItem(found);
    testing::settle();
  }
  void answerQuery(const QVariant& offered) {
    rig_.answer("saveClientUpdateState");
    rig_.answer("fetchClientRelease", offered);
    rig_.answer("saveClientUpdateState");
  }

  Rig rig_;
  testing::QmlScene scene_{kCardScene};
  std::vector<std::function<void()>> frames_;
};

TEST_F(UpdateCardTest, AFoundReleaseIsOfferedOnceAndLaterHoldsItBackUntilAManualCheck) {
  EXPECT_EQ(text("client-update-current-version"), "Current version: —");
  rig_.runCheck(false, {}, QVariant(releaseObject()));
  EXPECT_EQ(text("client-update-current-version"), "Current version: 0.1.18 (33)");
  EXPECT_EQ(dialog("client-update-dialog"), nullptr) << "the offer waits for the end of the frame";
  endFrame();
  ASSERT_TRUE(dialogOpens("client-update-dialog"));
  EXPECT_EQ(text("update-dialog-title"), "Update available");
  EXPECT_EQ(text("client-update-version"), "0.1.18 (34)");
  EXPECT_EQ(text("client-update-notes"), "Faster start.");
  // The server writes the note: markup in it must not be rendered (nor fetch images).
  EXPECT_EQ(item("client-update-notes")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_FALSE(shown("client-update-open-failed"));

  click("client-update-later");
  ASSERT_TRUE(dialogCloses("client-update-dialog"));
  EXPECT_EQ(rig_.lastSaved().value("snoozedRelease"), QVariant(kId));
  rig_.answer("saveClientUpdateState");

  // Another check that finds it again offers nothing: it was offered in this run, and put off.
  rig_.clock.advance(25 * kHour);
  rig_.runCheck(false, rig_.lastSaved(), QVariant(releaseObject()));
  endFrame();
  EXPECT_EQ(dialog("client-update-dialog"), nullptr);

  // A new run with the stored state: the release is put off, so nothing is offered either.
  Rig next;
  next.clock.advance(rig_.clock.nowMs());
  showCard(&next.controller);
  next.runCheck(false, rig_.lastSaved(), QVariant());
  ASSERT_TRUE(next.controller.currentRelease()) << "the remembered release";
  endFrame();
  EXPECT_EQ(dialog("client-update-dialog"), nullptr);

  // A manual check that finds it offers it at once.
  click("client-update-check-button");
  next.answer("clientUpdateInfo", QVariant(runnerFacts(next.lastSaved())));
  next.answer("saveClientUpdateState");
  next.answer("fetchClientRelease", QVariant(releaseObject()));
  next.answer("saveClientUpdateState");
  endFrame();
  EXPECT_TRUE(dialogOpens("client-update-dialog"));
  click("client-update-later");
  ASSERT_TRUE(dialogCloses("client-update-dialog"));
  next.answer("saveClientUpdateState");
}

TEST_F(UpdateCardTest, AManualCheckWithoutAnOfferTellsItsResult) {
  click("client-update-check-button");
  EXPECT_FALSE(item("client-update-check-button")->isEnabled()) << "disabled while checking";
  EXPECT_EQ(text("client-update-check-button"), "Checking for updates…");
  EXPECT_TRUE(shown("client-update-progress"));
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts()));
  answerQuery(QVariant());
  ASSERT_TRUE(dialogOpens("client-update-result-dialog"));
  EXPECT_EQ(text("update-dialog-title"), "Check for updates");
  EXPECT_EQ(text("client-update-result-message"), "Your app is up to date.");
  EXPECT_EQ(text("client-update-check-button"), "Check for updates");
  click("client-update-result-ok");
  ASSERT_TRUE(dialogCloses("client-update-result-dialog"));

  // Pressed again within 5 s; a press outside closes this one.
  rig_.clock.advance(4'000);
  click("client-update-check-button");
  rig_.answer("clientUpdateInfo", QVariant(runnerFacts(rig_.lastSaved())));
  ASSERT_TRUE(dialogOpens("client-update-result-dialog"));
  EXPECT_EQ(text("client-update-result-message"), "Too many requests. Please wait before retrying.");
  QTest::mouseClick(&scene_.window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_TRUE(dialogCloses("client-update-result-dialog"));

  // In Chinese, the result reads in Chinese.
  scene_.setLanguage(QStringLiteral("zh-CN"));
  rig_.clock.advance(5'000);
  click("client-update-check-button");
  rig_.answer("clientUpdateInfo", ScriptedChannel::failure("version_unavailable"));
  ASSERT_TRUE(dialogOpens("client-update-result-dialog"));
  EXPECT_EQ(text("client-update-result-message"), clientText(ClientUpdateController::kCheckFailed, "zh"));
  EXPECT_EQ(text("client-update-result-message"), "无法检查更新，请稍后重试。");
}

TEST_F(UpdateCardTest, ADisabledCardOrACoveredPageHoldsTheOfferBack) {
  scene_.root()->setProperty("cardEnabled", false);
  testing::settle();
  EXPECT_FALSE(item("client-update-check-button")->isEnabled());
  rig_.runCheck(false, {}, QVariant(releaseObject()));
  endFrame();
  EXPECT_EQ(dialog("client-update-dialog"), nullptr);
  scene_.root()->setProperty("cardEnabled", true);
  testing::settle();
  endFrame();
  ASSERT_TRUE(dialogOpens("client-update-dialog")) << "offered once the card is enabled";
  click("client-update-later");
  ASSERT_TRUE(dialogCloses("client-update-dialog"));
  rig_.answer("saveClientUpdateState");

  // A newer release found while another page covers the card's.
  scene_.eval("pushOther()");
  ASSERT_TRUE(testing::settleUntil([&] { return item("other-page") != nullptr; }));
  rig_.clock.advance(24 * kHour);
  rig_.runCheck(false, rig_.lastSaved(), QVariant(releaseObject(kOtherId)));
  endFrame();
  EXPECT_EQ(dialog("client-update-dialog"), nullptr);
  scene_.eval("popOther()");
  testing::settle();
  endFrame();
  ASSERT_TRUE(dialogOpens("client-update-dialog")) << "offered once the page is current again";
  click("client-update-later");
  EXPECT_TRUE(dialogCloses("client-update-dialog"));
  rig_.answer("saveClientUpdateState");
}

TEST_F(UpdateCardTest, OnlyTheDialogsButtonsCloseItAndARefusedLinkCanBeRetried) {
  rig_.runCheck(false, {}, QVariant(releaseObject()));
  endFrame();
  ASSERT_TRUE(dialogOpens("client-update-dialog"));
  QTest::keyClick(&scene_.window(), Qt::Key_Escape);
  QTest::mouseClick(&scene_.window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  testing::settle(20);
  ASSERT_NE(dialog("client-update-dialog"), nullptr) << "neither the back action nor a press outside closes it";

  click("client-update-now");
  ASSERT_EQ(rig_.channel.pendingCount("openClientUpdate"), 1);
  EXPECT_FALSE(item("client-update-now")->isEnabled());
  EXPECT_FALSE(item("client-update-later")->isEnabled());
  rig_.answer("openClientUpdate", ScriptedChannel::failure("invalid_link"));
  testing::settle();
  ASSERT_NE(dialog("client-update-dialog"), nullptr);
  EXPECT_TRUE(shown("client-update-open-failed"));
  EXPECT_EQ(text("client-update-open-failed"), "Could not open the update page. Please try again.");
  EXPECT_TRUE(item("client-update-now")->isEnabled());
  EXPECT_TRUE(item("client-update-later")->isEnabled());

  click("client-update-now");
  EXPECT_FALSE(shown("client-update-open-failed")) << "a new attempt clears the failure";
  rig_.answer("openClientUpdate");
  EXPECT_TRUE(dialogCloses("client-update-dialog"));
  EXPECT_EQ(rig_.channel.sentCount("saveClientUpdateState"), 2) << "opening puts nothing off";
}

TEST_F(UpdateCardTest, ANoteTallerThanTheWindowScrollsInsideTheDialog) {
  QVariantMap offered = releaseObject();
  QStringList lines;
  for (int i = 0; i < 60; ++i) lines << QStringLiteral("Line %1 of the changes.").arg(i);
  offered.insert("notes", QVariantMap{{"en", lines.join('\n')}});
  rig_.runCheck(false, {}, QVariant(offered));
  endFrame();
  ASSERT_TRUE(dialogOpens("client-update-dialog"));
  auto* frame = qobject_cast<QQuickItem*>(dialog("client-update-dialog")->property("contentItem").value<QObject*>());
  ASSERT_NE(frame, nullptr);
  EXPECT_LE(frame->height(), scene_.window().height() - 48);
  EXPECT_GT(frame->property("contentHeight").toReal(), frame->height()) << "the content scrolls";
  EXPECT_LE(dialog("client-update-dialog")->property("width").toReal(), 440);
  // Scrolled to the end, the buttons are there to press.
  frame->setProperty("contentY", frame->property("contentHeight").toReal() - frame->height());
  testing::settle();
  click("client-update-later");
  EXPECT_TRUE(dialogCloses("client-update-dialog"));
  rig_.answer("saveClientUpdateState");
}

TEST(UpdateAppRoot, MakesOneControllerWhoseCardTheHomePageShowsAndChecksOnItsOwn) {
  ScriptedChannel channel;
  ConnectionPageState::setDefaultChannel(&channel);
  QQuickView view;
  auto root = std::make_unique<AppRoot>(channel);
  ASSERT_TRUE(root->show(view));
  view.resize(800, 600);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(testing::settleUntil([&] { return testing::findItem(view, "client-update-card") != nullptr; }));
  EXPECT_EQ(channel.sentCount("clientUpdateInfo"), 0) << "not while the device is being set up";
  ASSERT_TRUE(channel.answer("prepareDevice", ChannelReply(QVariantMap{{"nodeId", ""}})));
  ASSERT_TRUE(channel.answer("deviceID", ChannelReply()));
  ASSERT_TRUE(channel.answer("deviceIdentity", ChannelReply()));
  testing::settle(2);
  EXPECT_EQ(channel.sentCount("clientUpdateInfo"), 1) << "the home page asks for an automatic check after setup";
  for (const char* method : {"clientUpdateInfo", "saveClientUpdateState", "fetchClientRelease", "saveClientUpdateState"}) {
    ASSERT_TRUE(channel.answer(method, method == QLatin1String("clientUpdateInfo") ? ChannelReply(runnerFacts()) : ChannelReply()));
    testing::settle(2);
  }
  EXPECT_EQ(testing::findItem(view, "client-update-current-version")->property("text").toString().toStdString(),
            "Current version: 0.1.18 (33)");
  EXPECT_EQ(root->updates()->message(), ClientUpdateController::kUpToDate);

  // A check still running when the root goes: its late answer finds nobody and writes nothing.
  QPointer<ClientUpdateController> controller = root->updates();
  controller->check(true);
  view.setSource({});
  root.reset();
  EXPECT_TRUE(controller.isNull()) << "released with the root";
  ASSERT_TRUE(channel.answer("clientUpdateInfo", ChannelReply(runnerFacts())));
  testing::settle();
  EXPECT_EQ(channel.pendingCount("saveClientUpdateState"), 0);
  ConnectionPageState::setDefaultChannel(nullptr);
}

}  // namespace
}  // namespace kv::ui
