#include "shell/failure_dialog.h"
#include "shell/navigator.h"
#include "ui_test_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

TEST(FailureShowDecisionTest, Cases) {
  using S = FailureShowStep;
  const FailureSlotView open{7, "first"};
  struct Case {
    FailureShowRequest request;
    S step;
    const char* why;
  };
  const Case cases[] = {
      {{true, "first", 7, true, std::nullopt}, S::Open, "nothing open, page current"},
      {{true, "first", 0, false, std::nullopt}, S::Open, "a place in no route"},
      {{false, "first", 7, true, std::nullopt}, S::Complete, "the place is gone"},
      {{true, " \t\n ", 7, true, std::nullopt}, S::Complete, "only white space"},
      {{true, "", 7, true, open}, S::Complete, "empty while a dialog is open"},
      {{true, "first", 7, false, std::nullopt}, S::Complete, "covered page, nothing open"},
      {{true, "first", 7, false, open}, S::Join, "same page and message as the open dialog"},
      {{true, "second", 7, false, open}, S::Queue, "same page, another message"},
      {{true, "first", 8, true, open}, S::Queue, "same message from another page"},
      {{true, " first", 7, false, open}, S::Queue, "messages compare untrimmed"},
      {{true, "first", 0, true, FailureSlotView{0, "first"}}, S::Join, "both in no route"},
  };
  for (const Case& c : cases) EXPECT_EQ(decideFailureShow(c.request), c.step) << c.why;
}

TEST(NoticeCheckDecisionTest, Cases) {
  using N = NoticeStep;
  using L = LifecycleState;
  const FailureSlotView here{3, "boom"};
  const FailureSlotView hereOther{3, "other"};
  const FailureSlotView elsewhere{9, "boom"};
  struct Case {
    NoticeCheck check;
    N step;
    const char* why;
  };
  // mounted, message, token, last message, last token, lifecycle, route, route current, slot
  const Case cases[] = {
      {{true, "boom", 1, {}, {}, L::Resumed, 3, true, {}}, N::Show, "new failure on the visible page"},
      {{true, "boom", 1, {}, {}, {}, 3, true, {}}, N::Show, "lifecycle not known yet"},
      {{true, "boom", 1, {}, {}, L::Resumed, 0, false, {}}, N::Show, "a notice in no route"},
      {{false, "boom", 1, {}, {}, L::Resumed, 3, true, {}}, N::Skip, "no longer on screen"},
      {{true, {}, 1, {}, {}, L::Resumed, 3, true, {}}, N::Skip, "no message"},
      {{true, "boom", 1, "boom", 1, L::Resumed, 3, true, {}}, N::Skip, "this occurrence was handled"},
      {{true, "boom", 2, "boom", 1, L::Resumed, 3, true, {}}, N::Show, "same message, new token"},
      {{true, "boom", 1, {}, 1, L::Resumed, 3, true, {}}, N::Show, "message forgotten, token kept"},
      {{true, "boom", 1, {}, {}, L::Hidden, 3, true, {}}, N::Wait, "hidden"},
      {{true, "boom", 1, {}, {}, L::Inactive, 3, true, {}}, N::Wait, "inactive"},
      {{true, "boom", 1, {}, {}, L::Paused, 3, true, {}}, N::Wait, "paused"},
      {{true, "boom", 1, {}, {}, L::Resumed, 3, false, here}, N::Handled, "already open on this page"},
      {{true, "boom", 1, {}, {}, L::Resumed, 3, false, hereOther}, N::Wait, "this page's dialog, another message"},
      {{true, "boom", 1, {}, {}, L::Resumed, 3, false, elsewhere}, N::Drop, "another page's dialog covers it"},
      {{true, "boom", 1, {}, {}, L::Resumed, 3, false, {}}, N::Drop, "another page covers it"},
      {{true, "boom", 1, {}, {}, L::Resumed, 3, true, elsewhere}, N::Show, "current page, another page's dialog open: queue"},
  };
  for (const Case& c : cases) EXPECT_EQ(decideNoticeCheck(c.check), c.step) << c.why;
}

// Opens a dialog as a route of its own and lets the test close it or fail it.
class FakePresenter final : public FailureDialogPresenter {
 public:
  struct Dialog {
    QString message;
    Navigator* navigator;
    QQuickItem* content;
    std::function<void(std::optional<QString>)> closed;
  };

  void present(Navigator& navigator, const QString& message,
               std::function<void(std::optional<QString>)> closed) override {
    auto* content = new QQuickItem(navigator.host());
    navigator.pushDialog(content);
    shown.append(message);
    dialogs.push_back({message, &navigator, content, std::move(closed)});
  }

  void close(std::optional<QString> error = std::nullopt) {
    ASSERT_FALSE(dialogs.empty());
    Dialog dialog = std::move(dialogs.front());
    dialogs.erase(dialogs.begin());
    dialog.navigator->removeRoute(dialog.content);
    delete dialog.content;
    dialog.closed(std::move(error));
  }

  QStringList shown;  // every message shown, in order
  std::vector<Dialog> dialogs;
};

struct Outcome {
  bool done = false;
  std::optional<QString> error;
  FailureDialogDone callback() {
    return [this](std::optional<QString> e) {
      done = true;
      error = std::move(e);
    };
  }
};

class FailureDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = new QQuickItem(window_.contentItem());
    navigator_.setHost(host_);
    setFailureDialogPresenter(navigator_, &presenter_);
    FailureNotice::setAfterFrameSource([this](QQuickItem*, std::function<void()> fn) { frames_.push_back(std::move(fn)); });
  }
  void TearDown() override {
    FailureNotice::setAfterFrameSource(nullptr);
    while (!presenter_.dialogs.empty()) presenter_.close();
    testing::settle();
  }

  QQuickItem* pushPage() {
    auto* page = new QQuickItem(host_);
    navigator_.pushPage(page);
    return page;
  }
  QQuickItem* placeOn(QQuickItem* page) { return new QQuickItem(page); }

  FailureNotice* noticeOn(QQuickItem* page) {
    QQmlComponent component(&engine_);
    component.setData("import Kestrova\nFailureNotice {}", QUrl());
    auto* notice = qobject_cast<FailureNotice*>(component.create());
    EXPECT_NE(notice, nullptr) << component.errorString().toStdString();
    notice->setLifecycle(&lifecycle_);
    notice->setParentItem(page);
    notice->setParent(page);
    return notice;
  }
  // One rebuild (the values posted this turn), then the frames drawn after it.
  void drawFrame() {
    testing::settle(2);
    for (auto& fn : std::exchange(frames_, {})) fn();
    testing::settle(2);
  }
  QStringList shown() const { return presenter_.shown; }

  QQuickWindow window_;
  QQmlEngine engine_;
  Navigator navigator_;
  QQuickItem* host_ = nullptr;
  FakePresenter presenter_;
  AppLifecycle lifecycle_;
  std::vector<std::function<void()>> frames_;
};

TEST_F(FailureDialogTest, NothingIsShownForABlankMessageACoveredPageOrAPlaceOffScreen) {
  QQuickItem* first = pushPage();
  Outcome blank, covered, offScreen;
  showFailureDialog(placeOn(first), "   ", blank.callback());
  pushPage();
  showFailureDialog(placeOn(first), "covered", covered.callback());
  QQuickItem loose;
  showFailureDialog(&loose, "no window", offScreen.callback());
  EXPECT_FALSE(blank.done) << "completes from the event loop, not inside the call";
  testing::settle();
  EXPECT_TRUE(blank.done);
  EXPECT_TRUE(covered.done);
  EXPECT_TRUE(offScreen.done);
  EXPECT_TRUE(shown().isEmpty());
}

TEST_F(FailureDialogTest, APageBeingPoppedOpensNothingOverThePageBelow) {
  QQuickItem* below = pushPage();
  QQuickItem* leaving = pushPage();
  navigator_.removeRoute(leaving);  // its item stays on screen during the pop transition
  Outcome late;
  showFailureDialog(placeOn(leaving), "late failure", late.callback());
  testing::settle();
  EXPECT_TRUE(late.done);
  EXPECT_TRUE(shown().isEmpty());
  ASSERT_NE(Navigator::routeOf(leaving), nullptr);
  EXPECT_FALSE(Navigator::routeOf(leaving)->isCurrent());
  EXPECT_TRUE(Navigator::routeOf(below)->isCurrent());

  navigator_.pushPage(leaving);  // pushed again: a fresh, current route
  EXPECT_TRUE(Navigator::routeOf(leaving)->isCurrent());
  delete leaving;
  EXPECT_TRUE(Navigator::routeOf(below)->isCurrent());
}

TEST_F(FailureDialogTest, TheSameMessageFromTheSamePageJoinsTheOpenDialog) {
  QQuickItem* page = pushPage();
  Outcome first, second;
  showFailureDialog(placeOn(page), "boom", first.callback());
  showFailureDialog(placeOn(page), "boom", second.callback());
  EXPECT_EQ(shown(), QStringList{"boom"});
  EXPECT_FALSE(first.done);
  EXPECT_FALSE(second.done);
  presenter_.close();
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(second.done);
  testing::settle();
  EXPECT_EQ(shown(), QStringList{"boom"});
}

TEST_F(FailureDialogTest, OtherFailuresWaitTheirTurnAndAreCheckedAgainThen) {
  QQuickItem* page = pushPage();
  Outcome first, second, fromCovered;
  showFailureDialog(placeOn(page), "first", first.callback());
  showFailureDialog(placeOn(page), "second", second.callback());
  EXPECT_EQ(shown(), QStringList{"first"});
  presenter_.close();
  EXPECT_TRUE(first.done);
  EXPECT_EQ(shown(), (QStringList{"first", "second"}));
  EXPECT_FALSE(second.done);

  // A failure queued behind the open dialog from a page that is covered when its turn comes.
  showFailureDialog(placeOn(page), "third", fromCovered.callback());
  pushPage();
  presenter_.close();
  EXPECT_TRUE(second.done);
  testing::settle();
  EXPECT_TRUE(fromCovered.done);
  EXPECT_EQ(shown(), (QStringList{"first", "second"}));
}

TEST_F(FailureDialogTest, AFailureToShowClearsTheSlotAndLetsTheWaitersGoFirst) {
  QQuickItem* page = pushPage();
  std::vector<std::string> order;
  showFailureDialog(placeOn(page), "boom", [&](std::optional<QString> e) { order.push_back("caller:" + e.value_or("none").toStdString()); });
  showFailureDialog(placeOn(page), "boom", [&](std::optional<QString> e) { order.push_back("joined:" + e.value_or("none").toStdString()); });
  showFailureDialog(placeOn(page), "next", [&](std::optional<QString>) { order.push_back("next"); });
  presenter_.close(QStringLiteral("cannot show"));
  EXPECT_EQ(order, (std::vector<std::string>{"joined:none", "caller:cannot show"}));
  EXPECT_EQ(shown(), (QStringList{"boom", "next"})) << "the queued failure opened once the slot was free";
  presenter_.close();
  EXPECT_EQ(order.back(), "next");
}

TEST_F(FailureDialogTest, ADestroyedNavigatorReleasesItsWaiters) {
  auto navigator = std::make_unique<Navigator>();
  auto* host = new QQuickItem(window_.contentItem());
  navigator->setHost(host);
  FakePresenter presenter;
  setFailureDialogPresenter(*navigator, &presenter);
  auto* page = new QQuickItem(host);
  navigator->pushPage(page);
  Outcome waiting;
  showFailureDialog(placeOn(page), "first", {});
  showFailureDialog(placeOn(page), "second", waiting.callback());
  delete page;
  navigator.reset();
  testing::settle();
  EXPECT_TRUE(waiting.done);
  presenter.dialogs.clear();
  delete host;
}

TEST_F(FailureDialogTest, ANoticeShowsEachOccurrenceOnce) {
  QQuickItem* page = pushPage();
  FailureNotice* notice = noticeOn(page);
  struct Step {
    const char* message;
    bool busy;
    qint64 token;
    bool shows;
    const char* why;
  };
  const Step steps[] = {
      {"boom", false, 1, true, "a new failure"},
      {"boom", true, 1, false, "a rebuild with the same occurrence"},
      {"boom", false, 1, false, "and another"},
      {"boom", false, 2, true, "the same message with a new token"},
      {"", false, 2, false, "cleared while not busy"},
      {"boom", false, 2, true, "back again: shown again"},
      {"", true, 2, false, "cleared while busy"},
      {"boom", true, 2, false, "back again while busy: already shown"},
      {"other", false, 2, true, "another message"},
  };
  int expected = 0;
  for (const Step& s : steps) {
    notice->setMessage(QString::fromUtf8(s.message));
    notice->setBusy(s.busy);
    notice->setToken(s.token);
    drawFrame();
    expected += s.shows ? 1 : 0;
    EXPECT_EQ(shown().size(), expected) << s.why;
    while (!presenter_.dialogs.empty()) presenter_.close();
    drawFrame();  // the page is current again: nothing more is due
    EXPECT_EQ(shown().size(), expected) << s.why << " (after close)";
  }
}

TEST_F(FailureDialogTest, ABusyScreenThatClearsItsFailureInOneTurnKeepsTheOccurrence) {
  QQuickItem* page = pushPage();
  FailureNotice* notice = noticeOn(page);
  notice->setMessage("boom");
  drawFrame();
  presenter_.close();
  // The screen clears the failure first and sets busy after it, within one turn of the loop.
  notice->setMessage("");
  notice->setBusy(true);
  drawFrame();
  notice->setMessage("boom");
  drawFrame();
  EXPECT_EQ(shown().size(), 1);
}

TEST_F(FailureDialogTest, ANoticeWaitsForTheForeground) {
  QQuickItem* page = pushPage();
  FailureNotice* notice = noticeOn(page);
  lifecycle_.setState(LifecycleState::Hidden);
  notice->setMessage("boom");
  drawFrame();
  lifecycle_.setState(LifecycleState::Inactive);
  drawFrame();
  EXPECT_TRUE(shown().isEmpty());
  lifecycle_.setState(LifecycleState::Resumed);
  drawFrame();
  EXPECT_EQ(shown(), QStringList{"boom"});
}

TEST_F(FailureDialogTest, ANoticeOnACoveredPageDropsTheOccurrence) {
  QQuickItem* page = pushPage();
  FailureNotice* notice = noticeOn(page);
  QQuickItem* cover = pushPage();
  notice->setMessage("boom");
  drawFrame();
  navigator_.removeRoute(cover);
  drawFrame();
  EXPECT_TRUE(shown().isEmpty()) << "not even after the user returned";
  notice->setToken(1);
  drawFrame();
  EXPECT_EQ(shown(), QStringList{"boom"}) << "a new occurrence on the visible page";
}

TEST_F(FailureDialogTest, ANoticeBehindItsPagesOwnDialog) {
  QQuickItem* page = pushPage();
  FailureNotice* notice = noticeOn(page);
  // The same failure already open on this page is not shown twice.
  showFailureDialog(placeOn(page), "boom");
  notice->setMessage("boom");
  drawFrame();
  presenter_.close();
  drawFrame();
  EXPECT_EQ(shown(), QStringList{"boom"});

  // Another failure of this page waits until the page's dialog has closed.
  showFailureDialog(placeOn(page), "first");
  notice->setMessage("second");
  drawFrame();
  EXPECT_EQ(shown(), (QStringList{"boom", "first"}));
  presenter_.close();
  drawFrame();
  EXPECT_EQ(shown(), (QStringList{"boom", "first", "second"}));
}

}  // namespace
}  // namespace kv::ui
