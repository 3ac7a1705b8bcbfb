// The support area: the shared text functions, the support call, the app-bar button's unread
// count, the ticket list, one ticket's thread and the form, against a channel the test answers;
// then the pages on a navigator, found by name and clicked.

#include "shell/app_lifecycle.h"
#include "texts/client_text.h"
#include "qml_scene.h"
#include "channel/runner_services.h"
#include "support/support.h"
#include "ui_test_support.h"

#include <QDateTime>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::ScriptedChannel;
using testing::settleUntil;

const QString kId = QString(64, QLatin1Char('a'));

QString pathOf(const ScriptedChannel::Call& call) { return call.arguments.toMap().value("path").toString(); }
QVariant bodyOf(const ScriptedChannel::Call& call) { return call.arguments.toMap().value("body"); }

ChannelReply serviceFailure(int status) {
  return ChannelReply(ChannelFailure::failed("service", std::nullopt, QVariantMap{{"status", status}}));
}

// Answers the oldest pending support call, after checking its path.
void answerSupport(ScriptedChannel& channel, const QString& path, ChannelReply reply) {
  ASSERT_FALSE(channel.pending.empty());
  for (const auto& call : channel.pending) {
    if (call.method != "supportRequest") continue;
    ASSERT_EQ(pathOf(call), path);
    break;
  }
  ASSERT_TRUE(channel.answer("supportRequest", std::move(reply)));
}

// ---- Shared functions.

TEST(SupportTexts, StatusTimeEmailAndPictureKinds) {
  for (const auto& [word, text] : std::vector<std::pair<QVariant, QString>>{
           {"pending", "Pending"}, {"in_progress", "In progress"}, {"waiting_user", "Awaiting your reply"},
           {"resolved", "Resolved"}, {"closed", "Unknown"}, {QVariant(), "Unknown"}, {3, "Unknown"}}) {
    EXPECT_EQ(supportStatus(word), text) << word.toString().toStdString();
  }

  const qint64 ms = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 999)).toMSecsSinceEpoch();
  EXPECT_EQ(supportTime(ms), "2026-03-05 14:07:09");
  EXPECT_EQ(supportTime(double(ms) + 0.7), "2026-03-05 14:07:09") << "a fraction is dropped";
  for (const QVariant& odd : {QVariant("1700000000000"), QVariant(), QVariant(qInf()), QVariant(1e300)}) {
    EXPECT_EQ(supportTime(odd), "") << odd.toString().toStdString();
  }

  for (const auto& [address, valid] : std::vector<std::pair<QString, bool>>{
           {"a@b.c", true}, {"first.last@mail.example.org", true}, {"a@b", false}, {"a b@c.d", false},
           {"@b.c", false}, {"a@@b.c", false}, {"a@b.", false}, {"a@.c", false},
           {QString::fromUtf8("a\u3000b@c.d"), false}, {QString::fromUtf8("a@b.c\u00a0d"), false}}) {
    EXPECT_EQ(isValidSupportEmail(address), valid) << address.toStdString();
  }

  EXPECT_EQ(supportImageType(QByteArray("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(supportImageType(QByteArray("\xff\xd8\xff\xe0", 4)), "image/jpeg");
  EXPECT_EQ(supportImageType("GIF89a..."), "image/gif");
  EXPECT_EQ(supportImageType(QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(supportImageType("<svg xmlns=...>"), "") << "the kind comes from the bytes, never from a name";
  EXPECT_EQ(supportImageType(""), "");

  const QString a = supportRequestId();
  EXPECT_EQ(a.size(), 32);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(a).hasMatch()) << a.toStdString();
  EXPECT_NE(a, supportRequestId());
}

// Every English text the states hand the pages has its row in the translation table.
TEST(SupportTexts, StateTextsAreTranslated) {
  for (const char* english :
       {"Pending", "In progress", "Awaiting your reply", "Resolved", "Unknown", "Help and support",
        "New support reply", "Device ID copied", "Could not copy. Please try again.", "Support email copied",
        "Could not open mail or copy the address. Please try again.", "Enter a subject", "Enter a valid email",
        "Describe the issue", "Could not read technical details. You can submit without them.",
        "Could not select an image. Try again.", "Screenshot too large. Crop and retry (maximum 500 KB).",
        "Too many requests. Please try again later.",
        "Check the email, text length and screenshot format/size, then retry."}) {
    for (const char* tag : {"zh-CN", "fr", "ru", "th", "ms"}) {
      EXPECT_NE(clientText(QString::fromUtf8(english), QString::fromUtf8(tag)), QString::fromUtf8(english))
          << english << " in " << tag;
    }
  }
}

TEST(SupportRequest, PathBodyAndReplyShapes) {
  ScriptedChannel channel;
  std::vector<ChannelReply> replies;
  auto keep = [&](const ChannelReply& r) { replies.push_back(r); };
  supportRequest(channel, "?page=2", std::nullopt, keep);
  supportRequest(channel, "/" + kId + "/read", QVariantMap{{"seq", 4}}, keep);
  supportRequest(channel, "", std::nullopt, keep);
  ASSERT_EQ(channel.sent.size(), 3u);
  EXPECT_EQ(channel.sent[0].method, "supportRequest");
  EXPECT_EQ(channel.sent[0].arguments.toMap(), (QVariantMap{{"path", "/v1/support/tickets?page=2"}}))
      << "a read has no body at all";
  EXPECT_EQ(channel.sent[1].arguments.toMap().value("body").toMap(), (QVariantMap{{"seq", 4}}));

  channel.answer("supportRequest", ChannelReply(QVariant()));
  channel.answer("supportRequest", ChannelReply(QVariant(QVariantList{1})));
  channel.answer("supportRequest", serviceFailure(503));
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_TRUE(replies[0].ok());
  EXPECT_EQ(replies[0].value().toMap(), QVariantMap()) << "a null answer is an empty map";
  ASSERT_FALSE(replies[1].ok());
  EXPECT_EQ(replies[1].failure().code, "invalid_response");
  ASSERT_FALSE(replies[2].ok());
  EXPECT_EQ(supportFailureStatus(replies[2].failure()), 503) << "failures pass through with their details";
}

// ---- The app-bar button.

class SupportButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lifecycle_.setState(LifecycleState::Resumed);
    button_ = std::make_unique<SupportButtonState>();
    button_->setChannel(channel_);
    button_->setClock(clock_);
    button_->setLifecycle(&lifecycle_);
  }
  int calls() const { return channel_.sentCount("supportRequest"); }
  void answer(ChannelReply reply) { answerSupport(channel_, "/v1/support/tickets", std::move(reply)); }

  ScriptedChannel channel_;
  ManualUiClock clock_;
  AppLifecycle lifecycle_;
  std::unique_ptr<SupportButtonState> button_;
};

TEST_F(SupportButtonTest, DisabledNeverAsksAndEnablingRefreshes) {
  button_->start();
  clock_.advance(3 * kSupportRefreshMs);
  lifecycle_.setState(LifecycleState::Hidden);
  lifecycle_.setState(LifecycleState::Resumed);
  button_->pageClosed();
  EXPECT_EQ(calls(), 0);

  button_->setEnabled(true);
  EXPECT_EQ(calls(), 1);
  answer(ChannelReply(QVariantMap{{"unread", 3.9}}));
  EXPECT_EQ(button_->unread(), 3) << "a fraction is truncated";
  EXPECT_EQ(button_->tooltip(), "New support reply");
}

TEST_F(SupportButtonTest, CountTimerLifecycleAndOneRequestAtATime) {
  button_->setEnabled(true);
  button_->start();
  ASSERT_EQ(calls(), 1);
  EXPECT_EQ(button_->tooltip(), "Help and support");
  button_->refresh();
  clock_.advance(kSupportRefreshMs);
  EXPECT_EQ(calls(), 1) << "a refresh that runs keeps others from starting";
  answer(ChannelReply(QVariantMap{{"unread", 2}}));
  EXPECT_FALSE(button_->refreshing());

  clock_.advance(kSupportRefreshMs);
  ASSERT_EQ(calls(), 2) << "every minute";
  answer(ScriptedChannel::failure("host_timeout"));
  EXPECT_EQ(button_->unread(), 2) << "a failure leaves the count";

  lifecycle_.setState(LifecycleState::Paused);
  clock_.advance(kSupportRefreshMs);
  EXPECT_EQ(calls(), 2) << "no refresh while paused";
  lifecycle_.setState(LifecycleState::Resumed);
  ASSERT_EQ(calls(), 3) << "the return to the foreground refreshes";
  answer(ChannelReply(QVariantMap{}));
  EXPECT_EQ(button_->unread(), 0) << "a missing count is 0";

  button_->pageClosed();
  ASSERT_EQ(calls(), 4);
  button_.reset();
  answer(ChannelReply(QVariantMap{{"unread", 5}}));  // dropped: the button has gone
  EXPECT_EQ(clock_.pendingTimers(), 0u) << "the timer ends with the button";
}

// ---- The ticket list.

class SupportListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list_ = std::make_unique<SupportListState>();
    list_->setChannel(channel_);
    list_->setClock(clock_);
    list_->setClipboardWriter([this](const QString& text) {
      copied_ = text;
      return clipboardWorks_;
    });
  }
  void answerPage(int page, ChannelReply reply) {
    answerSupport(channel_, QStringLiteral("/v1/support/tickets?page=%1").arg(page), std::move(reply));
  }
  static QVariantMap ticket(const QString& id, QVariantMap more = {}) {
    more.insert("_id", id);
    return more;
  }

  ScriptedChannel channel_;
  ManualUiClock clock_;
  std::unique_ptr<SupportListState> list_;
  QString copied_;
  bool clipboardWorks_ = true;
};

TEST_F(SupportListTest, RowsPagesAndFailures) {
  list_->start();
  EXPECT_TRUE(list_->loading());
  EXPECT_EQ(channel_.sentCount("deviceID"), 1);
  const qint64 token = list_->noticeToken();
  list_->load();
  EXPECT_EQ(channel_.pendingCount("supportRequest"), 1) << "one load at a time";
  EXPECT_FALSE(list_->canPrevious());

  answerPage(0, ChannelReply(QVariantMap{
                    {"items", QVariantList{ticket("t1", {{"subject", "VPN drops"}, {"status", "waiting_user"},
                                                          {"lastStaffSeq", 6}, {"userRead", 5}}),
                                           ticket("t2", {{"lastStaffSeq", 5}, {"userRead", 5}, {"updatedAt", "soon"}}),
                                           QVariant(7), QVariantMap{{"subject", "no id"}}}},
                    {"hasMore", true}}));
  ASSERT_EQ(list_->tickets().size(), 2) << "entries without a ticket id make no row";
  const QVariantMap first = list_->tickets()[0].toMap();
  const QVariantMap second = list_->tickets()[1].toMap();
  EXPECT_EQ(first.value("subject"), "VPN drops");
  EXPECT_EQ(first.value("status"), "Awaiting your reply");
  EXPECT_TRUE(first.value("unread").toBool());
  EXPECT_FALSE(second.value("unread").toBool());
  EXPECT_EQ(second.value("subject"), "");
  EXPECT_EQ(second.value("time"), "");
  EXPECT_TRUE(list_->canNext());

  list_->next();
  EXPECT_EQ(list_->noticeToken(), token + 1);
  answerPage(1, serviceFailure(500));
  EXPECT_EQ(list_->failure(), kSupportErrorKey);
  EXPECT_EQ(list_->tickets().size(), 2) << "the last good rows stay";
  EXPECT_TRUE(list_->canNext()) << "and so does has-more";

  list_->load();
  EXPECT_TRUE(list_->failure().isEmpty()) << "a new load clears the failure";
  answerPage(1, ChannelReply(QVariantMap{{"hasMore", "true"}}));
  EXPECT_TRUE(list_->tickets().isEmpty()) << "a reply without items is an empty page";
  EXPECT_FALSE(list_->canNext()) << "only the value true means more";
  list_->previous();
  answerPage(0, ChannelReply(QVariantMap{}));

  list_->ticketCreated();
  EXPECT_EQ(list_->page(), 0);
  channel_.answer("deviceID", ScriptedChannel::failure("host_missing"));
  EXPECT_TRUE(list_->deviceId().isEmpty());
}

TEST_F(SupportListTest, MailFallsBackToTheClipboardAndLateResultsAreDropped) {
  QSignalSpy dialogs(list_.get(), &SupportListState::failureDialog);
  list_->openMail();
  ASSERT_EQ(channel_.sent.back().method, "openLegalLink");
  EXPECT_EQ(channel_.sent.back().arguments.toString(), "mailto:support@kestrova.example.net");
  channel_.answer("openLegalLink", ChannelReply(QVariant()));
  EXPECT_TRUE(list_->snack().isEmpty()) << "an opened mail program needs no confirmation";

  list_->openMail();
  channel_.answer("openLegalLink", ScriptedChannel::failure("host"));
  EXPECT_EQ(copied_, "support@kestrova.example.net");
  EXPECT_EQ(list_->snack(), "Support email copied");
  clock_.advance(kSupportSnackMs);
  EXPECT_TRUE(list_->snack().isEmpty());

  clipboardWorks_ = false;
  list_->openMail();
  channel_.answer("openLegalLink", ScriptedChannel::failure("host"));
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_EQ(dialogs[0][0].toString(), "Could not open mail or copy the address. Please try again.");

  list_->start();
  channel_.answer("deviceID", ChannelReply(QStringLiteral("dev-123")));
  list_->copyDeviceId();
  ASSERT_EQ(dialogs.size(), 2);
  EXPECT_EQ(dialogs[1][0].toString(), "Could not copy. Please try again.");
  clipboardWorks_ = true;
  list_->copyDeviceId();
  EXPECT_EQ(copied_, "dev-123");
  EXPECT_EQ(list_->snack(), "Device ID copied");

  list_.reset();
  answerPage(0, ChannelReply(QVariantMap{}));  // dropped: the page has gone
  clock_.advance(kSupportSnackMs);
}

// ---- One ticket's thread.

class SupportThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::make_unique<SupportThreadState>();
    thread_->setChannel(channel_);
    thread_->setTicketId(kId);
  }
  void answerPage(int page, ChannelReply reply) {
    answerSupport(channel_, QStringLiteral("/v1/support/tickets/%1?page=%2").arg(kId).arg(page), std::move(reply));
  }
  static QVariantMap threadReply(qint64 seq, QVariantList items, QString status = "pending") {
    return {{"ticket", QVariantMap{{"subject", "Slow"}, {"status", status}, {"seq", seq}}},
            {"items", items},
            {"hasMore", false}};
  }

  ScriptedChannel channel_;
  std::unique_ptr<SupportThreadState> thread_;
};

TEST_F(SupportThreadTest, LoadMarksTheLastMessageReadAndKeepsDataOnFailure) {
  thread_->load();
  answerPage(0, ChannelReply(threadReply(
                    3, {QVariantMap{{"seq", 1}, {"author", "user"}, {"text", "hi"}, {"device", "0123456789abcdef"},
                                    {"diagnostics", QVariantMap{{"platform", "windows"}}}},
                        QVariantMap{{"seq", 3}, {"author", "staff"}, {"hasImage", "true"}, {"diagnostics", QVariant::fromValue(nullptr)}}},
                    "resolved")));
  EXPECT_TRUE(thread_->loading()) << "loading lasts until the page is marked read";
  ASSERT_EQ(channel_.pending.size(), 1u);
  EXPECT_EQ(pathOf(channel_.pending.front()), "/v1/support/tickets/" + kId + "/read");
  EXPECT_EQ(bodyOf(channel_.pending.front()).toMap(), (QVariantMap{{"seq", 3}}));
  channel_.answer("supportRequest", ChannelReply(QVariant()));
  EXPECT_FALSE(thread_->loading());
  EXPECT_TRUE(thread_->failure().isEmpty());
  EXPECT_EQ(thread_->subject(), "Slow");
  EXPECT_EQ(thread_->status(), "Resolved");
  EXPECT_TRUE(thread_->resolved());
  ASSERT_EQ(thread_->messages().size(), 2);
  const QVariantMap user = thread_->messages()[0].toMap();
  const QVariantMap staff = thread_->messages()[1].toMap();
  EXPECT_FALSE(user.value("staff").toBool());
  EXPECT_EQ(user.value("device"), "0123456789ab");
  EXPECT_TRUE(user.value("diagnostics").toBool());
  EXPECT_TRUE(staff.value("staff").toBool());
  EXPECT_FALSE(staff.value("diagnostics").toBool()) << "null means no details";
  EXPECT_FALSE(staff.value("hasImage").toBool()) << "only the value true shows the picture button";

  const qint64 token = thread_->noticeToken();
  thread_->load();
  answerPage(0, ChannelReply(QVariantMap{{"ticket", QVariantMap{{"subject", "x"}}}}));
  EXPECT_EQ(thread_->failure(), kSupportErrorKey) << "a reply without items fails";
  EXPECT_EQ(thread_->noticeToken(), token + 1);
  EXPECT_EQ(thread_->messages().size(), 2) << "the last good messages stay";
  EXPECT_EQ(thread_->subject(), "Slow");

  thread_->load();
  answerPage(0, ChannelReply(threadReply(3, {QVariantMap{{"seq", 3}}})));
  channel_.answer("supportRequest", ScriptedChannel::failure("service"));
  EXPECT_EQ(thread_->failure(), kSupportErrorKey) << "a failed mark-read shows the failure too";
  EXPECT_FALSE(thread_->loading());

  thread_->load();
  answerPage(0, ChannelReply(threadReply(3, {})));
  EXPECT_FALSE(thread_->loading()) << "an empty page is not marked read";
  EXPECT_TRUE(channel_.pending.empty());
}

TEST_F(SupportThreadTest, AfterAReplyTheThreadShowsThePageOfTheLastMessage) {
  for (const auto& [seq, page] : std::vector<std::pair<qint64, int>>{{49, 0}, {50, 1}, {149, 2}}) {
    thread_ = std::make_unique<SupportThreadState>();
    thread_->setChannel(channel_);
    thread_->setTicketId(kId);
    thread_->load();
    answerPage(0, ChannelReply(threadReply(seq, {})));
    thread_->replied();
    EXPECT_EQ(thread_->page(), page) << seq;
    answerPage(page, ChannelReply(threadReply(seq, {})));
  }
}

TEST_F(SupportThreadTest, PicturesAreDecodedAndFailuresKeepTheToken) {
  QSignalSpy ready(thread_.get(), &SupportThreadState::imageReady);
  const QByteArray png("\x89PNG\r\n\x1a\nrest", 12);
  thread_->image(7);
  answerSupport(channel_, "/v1/support/tickets/" + kId + "/images/7",
                ChannelReply(QVariantMap{{"image", QString::fromLatin1(png.toBase64())}}));
  ASSERT_EQ(ready.size(), 1);
  EXPECT_EQ(ready[0][0].toString(), "data:image/png;base64," + QString::fromLatin1(png.toBase64()));

  const qint64 token = thread_->noticeToken();
  for (const QVariant& image : {QVariant("***"), QVariant(12), QVariant(QString::fromLatin1(QByteArray("<html>").toBase64()))}) {
    thread_->image(7);
    channel_.answer("supportRequest", ChannelReply(QVariantMap{{"image", image}}));
  }
  EXPECT_EQ(thread_->failure(), kSupportErrorKey);
  EXPECT_EQ(thread_->noticeToken(), token);
  EXPECT_EQ(ready.size(), 1);

  thread_->image(8);
  thread_.reset();
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"image", QString::fromLatin1(png.toBase64())}}));
}

// ---- The form.

class FakePicker final : public FilePicker {
 public:
  void pickImage(const QString& title, std::function<void(std::optional<QString>)> done) override {
    titles.push_back(title);
    pending = std::move(done);
  }
  QStringList titles;
  std::function<void(std::optional<QString>)> pending;
};

class SupportComposeTest : public ::testing::Test {
 protected:
  void SetUp() override { form_ = make({}); }
  std::unique_ptr<SupportComposeState> make(const QString& ticket) {
    auto form = std::make_unique<SupportComposeState>();
    form->setChannel(channel_);
    form->setFilePicker(&picker_);
    form->setFileReader([this](const QString& path) -> std::optional<QByteArray> {
      if (!files_.contains(path)) return std::nullopt;
      return files_.value(path);
    });
    form->setTicketId(ticket);
    return form;
  }
  void attach(const QString& path) {
    form_->pick("Add screenshot (optional)");
    ASSERT_TRUE(picker_.pending);
    auto done = std::move(picker_.pending);
    done(path);
  }
  static QByteArray png(qsizetype size) {
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, 'x');
    return bytes;
  }

  ScriptedChannel channel_;
  FakePicker picker_;
  QMap<QString, QByteArray> files_;
  std::unique_ptr<SupportComposeState> form_;
};

TEST_F(SupportComposeTest, ChecksTheInputsOnlyWhenSubmitted) {
  struct Case {
    const char* subject;
    const char* description;
    const char* email;
    const char* subjectError;
    const char* descriptionError;
    const char* emailError;
  };
  for (const Case& c : {Case{"  ", "\t ", "", "Enter a subject", "Describe the issue", ""},
                        Case{"Hi", "Text", "a@b", "", "", "Enter a valid email"},
                        Case{"Hi", "Text", "a b@c.d", "", "", "Enter a valid email"}}) {
    form_->send(c.subject, c.description, c.email);
    EXPECT_EQ(form_->subjectError(), c.subjectError) << c.subject;
    EXPECT_EQ(form_->descriptionError(), c.descriptionError) << c.description;
    EXPECT_EQ(form_->emailError(), c.emailError) << c.email;
  }
  EXPECT_TRUE(channel_.sent.empty());
  EXPECT_FALSE(form_->locked());

  auto reply = make(kId);
  reply->send("", " ", "not an address");
  EXPECT_EQ(reply->descriptionError(), "Describe the issue");
  EXPECT_EQ(reply->subjectError(), "") << "a reply has no subject or address";
  EXPECT_EQ(reply->emailError(), "");
}

TEST_F(SupportComposeTest, NewTicketBodyRetriesWithTheSameRequestIdUntilTheServerRefusesIt) {
  form_->setCategory("other");
  form_->setDiagnostics(true);
  channel_.answer("supportMetadata", ChannelReply(QVariantMap{{"platform", "windows"}, {"errorCode", ""}}));
  EXPECT_TRUE(form_->includeDetails());
  EXPECT_EQ(form_->detailLines(), (QStringList{"errorCode: ", "platform: windows"}));
  files_.insert("/shot.png", png(20));
  attach("/shot.png");
  ASSERT_TRUE(form_->hasImage());

  const QString firstId = form_->requestId();
  form_->send("  Drops ", " It drops \n", "  ");
  EXPECT_TRUE(form_->sending());
  EXPECT_TRUE(form_->locked());
  ASSERT_EQ(channel_.pending.size(), 1u);
  EXPECT_EQ(pathOf(channel_.pending.front()), "/v1/support/tickets");
  const QVariantMap body = bodyOf(channel_.pending.front()).toMap();
  EXPECT_EQ(body, (QVariantMap{{"requestId", firstId},
                               {"text", "It drops"},
                               {"subject", "Drops"},
                               {"category", "other"},
                               {"email", ""},
                               {"diagnostics", QVariantMap{{"platform", "windows"}, {"errorCode", ""}}},
                               {"image", QString::fromLatin1(png(20).toBase64())}}));
  form_->send("x", "y", "");
  EXPECT_EQ(channel_.pendingCount("supportRequest"), 1) << "one submission in flight";

  channel_.answer("supportRequest", serviceFailure(503));
  EXPECT_EQ(form_->failure(), kSupportErrorKey);
  EXPECT_TRUE(form_->pending());
  EXPECT_TRUE(form_->locked()) << "a pending submission keeps the inputs locked";
  form_->setCategory("connection");
  form_->removeImage();
  EXPECT_EQ(form_->category(), "other");
  EXPECT_TRUE(form_->hasImage());

  form_->send("changed", "changed", "");
  EXPECT_EQ(bodyOf(channel_.pending.front()).toMap(), body) << "a retry sends the same body";
  channel_.answer("supportRequest", serviceFailure(429));
  EXPECT_EQ(form_->failure(), "Too many requests. Please try again later.");
  EXPECT_TRUE(form_->pending());

  for (const int refused : {400, 413}) {
    form_->send("Drops", "It drops", "");
    channel_.answer("supportRequest", serviceFailure(refused));
    EXPECT_EQ(form_->failure(), "Check the email, text length and screenshot format/size, then retry.");
    EXPECT_FALSE(form_->locked()) << refused;
    EXPECT_NE(form_->requestId(), firstId);
  }
  const QString secondId = form_->requestId();
  QSignalSpy finished(form_.get(), &SupportComposeState::finished);
  form_->send("Drops", "Again", "me@example.org");
  EXPECT_EQ(bodyOf(channel_.pending.front()).toMap().value("requestId"), secondId);
  EXPECT_EQ(bodyOf(channel_.pending.front()).toMap().value("email"), "me@example.org");
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"id", kId}}));
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toString(), kId);
}

TEST_F(SupportComposeTest, ReplyGoesToTheTicketAndClosesWithItsId) {
  form_ = make(kId);
  QSignalSpy finished(form_.get(), &SupportComposeState::finished);
  form_->setDiagnostics(true);
  channel_.answer("supportMetadata", ChannelReply(QVariantMap{{"platform", "windows"}}));
  form_->setDiagnostics(false);
  form_->send("", "Still slow", "");
  ASSERT_EQ(channel_.pending.size(), 1u);
  EXPECT_EQ(pathOf(channel_.pending.front()), "/v1/support/tickets/" + kId + "/messages");
  EXPECT_EQ(bodyOf(channel_.pending.front()).toMap(),
            (QVariantMap{{"requestId", form_->requestId()}, {"text", "Still slow"}}))
      << "unticked details are not sent";
  channel_.answer("supportRequest", ChannelReply(QVariant()));
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toString(), kId);
}

TEST_F(SupportComposeTest, PictureLimitsKindsAndDetailFailures) {
  files_.insert("/max.png", png(kSupportMaxImageBytes));
  files_.insert("/over.png", png(kSupportMaxImageBytes + 1));
  files_.insert("/page.png", "<!doctype html>");
  files_.insert("/big.html", QByteArray(kSupportMaxImageBytes + 1, 'x'));
  attach("/max.png");
  EXPECT_TRUE(form_->hasImage()) << "exactly 512,000 bytes is accepted";
  EXPECT_TRUE(form_->failure().isEmpty());
  attach("/over.png");
  EXPECT_EQ(form_->failure(), "Screenshot too large. Crop and retry (maximum 500 KB).");
  EXPECT_TRUE(form_->hasImage()) << "the earlier picture stays";
  attach("/big.html");
  EXPECT_EQ(form_->failure(), "Screenshot too large. Crop and retry (maximum 500 KB).") << "the size is judged first";
  attach("/page.png");
  EXPECT_EQ(form_->failure(), "Could not select an image. Try again.");
  attach("/gone.png");
  EXPECT_EQ(form_->failure(), "Could not select an image. Try again.");
  form_->pick("Add screenshot (optional)");
  picker_.pending(std::nullopt);
  EXPECT_TRUE(form_->hasImage());

  const qint64 token = form_->noticeToken();
  form_->setDiagnostics(true);
  channel_.answer("supportMetadata", ScriptedChannel::failure("host_missing"));
  EXPECT_EQ(form_->failure(), "Could not read technical details. You can submit without them.");
  EXPECT_FALSE(form_->includeDetails());
  EXPECT_EQ(form_->noticeToken(), token) << "picture and detail failures keep the token";

  form_->setDiagnostics(true);
  form_->setDiagnostics(false);
  channel_.answer("supportMetadata", ChannelReply(QVariantMap{{"platform", "windows"}}));
  EXPECT_FALSE(form_->includeDetails()) << "an untick before the answer wins";

  // Details that arrive once the submission is under way do not change what it sends.
  form_->setDiagnostics(true);
  form_->send("Slow", "Very slow", "");
  ASSERT_TRUE(form_->locked());
  channel_.answer("supportMetadata", ChannelReply(QVariantMap{{"platform", "windows"}}));
  EXPECT_FALSE(form_->includeDetails());
  EXPECT_FALSE(bodyOf(channel_.pending.front()).toMap().contains("diagnostics"));
  channel_.answer("supportRequest", ScriptedChannel::failure("host_missing"));

  form_->setDiagnostics(true);
  form_->pick("Add screenshot (optional)");
  form_.reset();
  channel_.answer("supportMetadata", ChannelReply(QVariantMap{}));
  picker_.pending(QStringLiteral("/max.png"));  // dropped: the form has gone
}

// ---- The pages.

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
    NavigatorView {
        id: view
        objectName: "view"
        anchors.fill: parent
        initialPage: Component { Page { objectName: "first-page"; SupportButton { canRefresh: false } } }
    }
}
)";

class SupportPagesTest : public ::testing::Test {
 protected:
  void SetUp() override { setSupportDefaultChannel(&channel_); }
  void TearDown() override { setSupportDefaultChannel(nullptr); }
  ScriptedChannel channel_;
};

TEST_F(SupportPagesTest, ListOpensFormAndThread) {
  QmlScene scene(kScene, QSize(900, 1400));
  ASSERT_TRUE(scene.ok());
  auto item = [&](const char* name) { return findItem(scene.window(), QString::fromUtf8(name)); };
  // A pushed page has arrived once its slide-in has ended.
  auto shown = [&](const char* page) { return item(page) && item(page)->mapToScene(QPointF()).x() == 0; };
  ASSERT_TRUE(settleUntil([&] { return item("support-button") != nullptr; }));
  EXPECT_EQ(channel_.sentCount("supportRequest"), 0) << "a button that may not refresh asks nothing";
  const QPointer<QQuickItem> button = item("support-button");  // hidden below the pages pushed next
  clickItem(button);
  ASSERT_TRUE(settleUntil([&] { return shown("support-page") && channel_.pendingCount("supportRequest") == 1; }));
  channel_.answer("deviceID", ChannelReply(QStringLiteral("dev-1")));
  answerSupport(channel_, "/v1/support/tickets?page=0", ChannelReply(QVariantMap{}));
  ASSERT_TRUE(settleUntil([&] { return item("support-empty") != nullptr; })) << "No tickets yet";
  EXPECT_EQ(item("support-page-number")->property("text").toString(), "1");
  EXPECT_FALSE(item("support-previous")->isEnabled());
  EXPECT_FALSE(item("support-next")->isEnabled());
  EXPECT_NE(item("support-copy-device-id"), nullptr);

  // Leaving the form without sending reloads nothing.
  clickItem(item("support-new-ticket-button"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-compose-page"); }));
  // An empty form fails its checks, each with its own text (in Chinese not the field labels).
  scene.setLanguage("zh-CN");
  clickItem(item("support-submit"));
  ASSERT_TRUE(settleUntil([&] { return item("support-description-error") && item("support-description-error")->isVisible(); }));
  EXPECT_EQ(item("support-description-error")->property("text").toString(), QString::fromUtf8("请填写问题描述"));
  EXPECT_EQ(channel_.sentCount("supportRequest"), 1) << "nothing is sent";
  scene.setLanguage("en");
  EXPECT_EQ(item("support-description-error")->property("text").toString(), "Describe the issue");
  clickItem(item("support-compose-back-button"));
  ASSERT_TRUE(settleUntil([&] { return item("support-compose-page") == nullptr && shown("support-page"); }));
  EXPECT_EQ(channel_.sentCount("supportRequest"), 1);

  // A sent ticket opens its thread; closing that goes back to the first page of the list.
  clickItem(item("support-new-ticket-button"));
  ASSERT_TRUE(settleUntil([&] { return shown("support-compose-page"); }));
  item("support-subject")->setProperty("text", "Slow");
  item("support-description")->setProperty("text", "Very slow");
  clickItem(item("support-submit"));
  ASSERT_TRUE(settleUntil([&] { return channel_.pendingCount("supportRequest") == 1; }));
  EXPECT_EQ(bodyOf(channel_.pending.front()).toMap().value("subject"), "Slow");
  channel_.answer("supportRequest", ChannelReply(QVariantMap{{"id", kId}}));
  ASSERT_TRUE(settleUntil([&] { return shown("support-thread-page") && channel_.pendingCount("supportRequest") == 1; }));
  answerSupport(channel_, "/v1/support/tickets/" + kId + "?page=0",
                ChannelReply(QVariantMap{{"ticket", QVariantMap{{"subject", "Slow"}, {"status", "pending"}, {"seq", 1}}},
                                         {"items", QVariantList{QVariantMap{{"seq", 1}, {"text", "Very slow"}, {"hasImage", true}},
                                                                QVariantMap{{"seq", 2}, {"author", "staff"}, {"text", "Which location?"}}}}}));
  answerSupport(channel_, "/v1/support/tickets/" + kId + "/read", ChannelReply(QVariant()));
  ASSERT_TRUE(settleUntil([&] { return item("support-view-screenshot-0") != nullptr; }));
  // The user's message and the staff reply are told apart at a glance: their own fill and side.
  QQuickItem* mine = item("support-message-panel-0");
  QQuickItem* theirs = item("support-message-panel-1");
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(mine->property("color"), theirs->property("color"));
  EXPECT_LT(theirs->x(), mine->x()) << "staff at the start, the user at the end";
  EXPECT_EQ(item("support-thread-subject")->property("text").toString(), "Slow");
  // The server writes the subject: markup in it must not be rendered (nor fetch images).
  EXPECT_EQ(item("support-thread-subject")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(item("support-reopen-note"), nullptr);
  clickItem(item("support-view-screenshot-0"));
  ASSERT_TRUE(settleUntil([&] { return channel_.pendingCount("supportRequest") == 1; }));
  const QByteArray gif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;", 43);
  answerSupport(channel_, "/v1/support/tickets/" + kId + "/images/1",
                ChannelReply(QVariantMap{{"image", QString::fromLatin1(gif.toBase64())}}));
  ASSERT_TRUE(settleUntil([&] { return item("support-picture-close") != nullptr; }));
  EXPECT_TRUE(settleUntil([&] { return item("support-picture")->property("status").toInt() == 1; }))
      << "the picture is shown (Image.Ready), status " << item("support-picture")->property("status").toInt();
  clickItem(item("support-picture-close"));
  ASSERT_TRUE(settleUntil([&] { return item("support-picture-close") == nullptr; }));
  clickItem(item("support-thread-back-button"));
  ASSERT_TRUE(settleUntil([&] { return item("support-thread-page") == nullptr && channel_.pendingCount("supportRequest") == 1; }));
  answerSupport(channel_, "/v1/support/tickets?page=0", ChannelReply(QVariantMap{}));

  // The button counts again once it may, and after the page it opened has closed.
  ASSERT_TRUE(button);
  button->setProperty("canRefresh", true);
  answerSupport(channel_, "/v1/support/tickets", ChannelReply(QVariantMap{{"unread", 1}}));
  clickItem(item("support-back-button"));
  ASSERT_TRUE(settleUntil([&] { return item("support-page") == nullptr && channel_.pendingCount("supportRequest") == 1; }));
  answerSupport(channel_, "/v1/support/tickets", ChannelReply(QVariantMap{{"unread", 0}}));
  ASSERT_TRUE(settleUntil([&] { return item("support-badge") == nullptr; }));
}

}  // namespace
}  // namespace kv::ui
