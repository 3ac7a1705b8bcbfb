// The host channel against kv_fake_host: request lines, the UI's limits and waits, reply
// matching, every way a host is lost, events and state pushes.

#include "texts/app_language.h"
#include "texts/client_text.h"
#include "channel/host_channel.h"

#include "ui/fake_host/fake_host_session.h"

#include <gtest/gtest.h>

#include <QFile>

#include <memory>
#include <vector>

namespace kv::ui {
namespace {

using testing::FakeHostLog;
using testing::fakeActions;
using testing::invoke;
using testing::processGone;
using testing::RecordingChannel;
using testing::settle;
using testing::waitUntil;

const QString kFakeHost = QStringLiteral(KV_FAKE_HOST);
const QString kHostLost = QStringLiteral("Device service has stopped. Retry setup.");
const QByteArray kHold = R"([{"hold":"held"},{"reply":{"result":"released"}}])";

class HostChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { setAppEffectiveLanguageCode(QStringLiteral("en")); }
  void TearDown() override { setAppEffectiveLanguageCode(QStringLiteral("en")); }

  FakeHostLog log;
  ManualUiClock clock;
  std::unique_ptr<WindowsHostChannel> channel = std::make_unique<WindowsHostChannel>(clock, kFakeHost);
};

TEST_F(HostChannelTest, WritesRequestLinesWithTheirKeysInOrder) {
  auto plain = invoke(*channel, QStringLiteral("ping"));
  auto connect = invoke(*channel, QStringLiteral("connect"), QVariantMap{{"node", "n1"}});
  auto notAMap = invoke(*channel, QStringLiteral("ping"), QVariantList{1, 2});
  ASSERT_TRUE(waitUntil([&] { return plain->done() && connect->done() && notAMap->done(); }));

  // The connect's reply is followed by a read of the host's status, answered before the connect.
  EXPECT_EQ(log.requests(), QStringList({
                                R"({"id":1,"method":"ping","arguments":{},"timeoutMs":35000})",
                                R"({"id":2,"method":"connect","arguments":{"node":"n1"},"timeoutMs":90000})",
                                R"({"id":3,"method":"ping","arguments":{},"timeoutMs":35000})",
                                R"({"id":4,"method":"status","arguments":{},"timeoutMs":35000})",
                            }));
  EXPECT_EQ(log.starts(), 1);
  EXPECT_TRUE(plain->ok());
  EXPECT_EQ(plain->value().toMap().value("method"), "ping");
  EXPECT_EQ(connect->value().toMap().value("arguments").toMap().value("node"), "n1");
}

TEST_F(HostChannelTest, AllowsSixteenPendingRequestsAndADisconnectAsTheSeventeenth) {
  std::vector<std::shared_ptr<testing::Outcome>> held;
  // All issued before the host runs: they share one launch and are sent in order once it does.
  for (int i = 0; i < 16; ++i) held.push_back(invoke(*channel, QStringLiteral("job"), fakeActions(kHold)));
  auto seventeenth = invoke(*channel, QStringLiteral("job"));
  auto disconnect =
      invoke(*channel, QStringLiteral("disconnect"), fakeActions(R"([{"release":"held"},{"reply":{}}])"));
  auto eighteenth = invoke(*channel, QStringLiteral("disconnect"));

  ASSERT_TRUE(waitUntil([&] {
    for (const auto& h : held) {
      if (!h->done()) return false;
    }
    return disconnect->done() && seventeenth->done() && eighteenth->done();
  }));
  EXPECT_EQ(seventeenth->code(), "busy");
  EXPECT_EQ(seventeenth->message(), "Please wait and try again.");
  EXPECT_EQ(eighteenth->code(), "busy");
  EXPECT_TRUE(disconnect->ok());
  for (const auto& h : held) EXPECT_EQ(h->value(), "released");
  EXPECT_EQ(log.starts(), 1);
  // A refusal for the limit takes no id; the disconnect's reply is followed by a status read.
  const QStringList sent = log.requests();
  ASSERT_EQ(sent.size(), 18);
  EXPECT_TRUE(sent[16].startsWith(R"({"id":17,"method":"disconnect",)")) << sent[16].toStdString();
  EXPECT_TRUE(sent.last().startsWith(R"({"id":18,"method":"status",)")) << sent.last().toStdString();
}

TEST_F(HostChannelTest, RefusesRequestLinesOverNineHundredThousandBytes) {
  const QString empty = R"({"id":1,"method":"big","arguments":{"s":""},"timeoutMs":35000})";
  const qsizetype room = WindowsHelper::kMaxRequestLine - empty.size();
  auto filler = [](qsizetype n, const QString& tail = {}) { return QVariantMap{{"s", QString(n, 'x') + tail}}; };

  auto over = invoke(*channel, QStringLiteral("big"), filler(room + 1));
  ASSERT_TRUE(waitUntil([&] { return over->done() && log.starts() == 1; }));
  EXPECT_EQ(over->code(), "invalid_request");
  EXPECT_EQ(over->message(), std::nullopt);
  EXPECT_TRUE(log.requests().isEmpty());

  auto exact = invoke(*channel, QStringLiteral("big"), filler(room));
  // One character of two UTF-8 bytes tips the line over: bytes count, not characters.
  auto wide = invoke(*channel, QStringLiteral("big"), filler(room - 1, QStringLiteral("é")));
  ASSERT_TRUE(waitUntil([&] { return exact->done() && wide->done(); }));
  EXPECT_TRUE(exact->ok());
  EXPECT_EQ(wide->code(), "invalid_request");
  const QStringList sent = log.requests();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].toUtf8().size(), WindowsHelper::kMaxRequestLine);
  EXPECT_TRUE(sent[0].startsWith(R"({"id":2,)"));
}

TEST_F(HostChannelTest, TimesOutWithTheCancelLineAndDropsTheLateReply) {
  auto connect = invoke(*channel, QStringLiteral("connect"), fakeActions(kHold));
  auto other = invoke(*channel, QStringLiteral("listNodes"), fakeActions(kHold));
  ASSERT_TRUE(waitUntil([&] { return log.requests().size() == 2; }));

  clock.advance(39'999);
  settle();
  EXPECT_FALSE(other->done());
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return other->done(); }));
  EXPECT_EQ(other->code(), "host_timeout");
  EXPECT_EQ(other->message(), "Request timed out. Please try again.");
  EXPECT_FALSE(other->reply->failure().details.has_value());

  clock.advance(94'999 - 40'000);
  settle();
  EXPECT_FALSE(connect->done());
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return connect->done(); }));
  EXPECT_EQ(connect->code(), "host_timeout");

  ASSERT_TRUE(waitUntil([&] { return log.requests().size() == 4; }));
  EXPECT_EQ(log.requests().mid(2), QStringList({R"({"id":0,"method":"cancelRequest","cancelId":2})",
                                                R"({"id":0,"method":"cancelRequest","cancelId":1})"}));

  // The late replies find no request any more; the host stays.
  auto release = invoke(*channel, QStringLiteral("release"), fakeActions(R"([{"release":"held"},{"reply":{}}])"));
  ASSERT_TRUE(waitUntil([&] { return release->done(); }));
  settle();
  EXPECT_TRUE(release->ok());
  EXPECT_EQ(connect->answers, 1);
  EXPECT_EQ(other->answers, 1);
  EXPECT_EQ(log.starts(), 1);
}

TEST_F(HostChannelTest, IgnoresRepliesForUnknownOrAnsweredIds) {
  auto call = invoke(*channel, QStringLiteral("job"), fakeActions(R"([
      {"line":{"id":999,"result":"stray"}},
      {"line":{"id":"1","result":"id as text"}},
      {"reply":{"result":"first"}},
      {"reply":{"result":"second"}}])"));
  auto after = invoke(*channel, QStringLiteral("ping"));
  ASSERT_TRUE(waitUntil([&] { return call->done() && after->done(); }));
  settle();
  EXPECT_EQ(call->answers, 1);
  EXPECT_EQ(call->value(), "first");
  EXPECT_TRUE(after->ok());
  EXPECT_EQ(log.starts(), 1);
}

TEST_F(HostChannelTest, HostFailuresKeepTheirCodeWithTheUserMessage) {
  struct Case {
    QByteArray error;
    const char* language;
    const char* code;
    const char* message;
    const char* why;
  };
  const Case cases[] = {
      {R"({"code":"identity_unavailable","message":"The store is locked.","status":0,"stage":"","retryAfter":0})", "en",
       "identity_unavailable", "The store is locked.", "in English the host's wording for codes outside the table"},
      {R"({"code":"lease_failed","message":"x","status":503})", "en", "lease_failed",
       "Service temporarily unavailable (HTTP 503). Please try again.", "an HTTP status whatever the code"},
      {R"({"code":"lease_failed","message":"x","status":503})", "zh", "lease_failed", "服务请求失败（HTTP 503），请稍后重试。",
       "the Chinese HTTP text"},
      {R"({"code":"busy","message":"Host is busy."})", "en", "busy",
       "Another request is still running. Wait for it to finish and retry.", "the table's English text"},
      {R"({"code":null,"message":null,"status":null})", "en", "host", "Request failed", "null members read as absent"},
      {R"({})", "en", "host", "Request failed", "no code and no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    setAppEffectiveLanguageCode(QString::fromLatin1(c.language));
    auto call = invoke(*channel, QStringLiteral("job"), fakeActions("[{\"reply\":{\"error\":" + c.error + "}}]"));
    ASSERT_TRUE(waitUntil([&] { return call->done(); }));
    EXPECT_EQ(call->code(), QString::fromUtf8(c.code));
    EXPECT_EQ(call->message(), QString::fromUtf8(c.message));
  }

  setAppEffectiveLanguageCode(QStringLiteral("en"));
  auto detailed = invoke(*channel, QStringLiteral("job"),
                         fakeActions(R"([{"reply":{"error":{"code":"x","status":429,"stage":"lease"}}}])"));
  ASSERT_TRUE(waitUntil([&] { return detailed->done(); }));
  const QVariantMap details = detailed->reply->failure().details.value_or(QVariantMap());
  EXPECT_EQ(details.value("status"), 429);
  EXPECT_EQ(details.value("stage"), "lease");
  ASSERT_TRUE(details.contains("retryAfter"));
  EXPECT_TRUE(details.value("retryAfter").isNull());
  EXPECT_EQ(log.starts(), 1);
}

// Each way of losing a host fails every pending request, leaves no process behind and lets the
// next request start a new host.
TEST(HostChannelLoss, EveryLostHostFailsItsRequestsAndIsReplaced) {
  struct Case {
    QByteArray actions;
    const char* why;
  };
  const Case cases[] = {
      {R"([{"raw":"[]\n"}])", "a line that is not an object"},
      {R"([{"raw":"not json\n"}])", "a line that is not JSON"},
      {R"([{"raw":"\n"}])", "an empty line"},
      {R"([{"repeat":{"text":"a","count":1000001}}])", "1,000,001 characters without a line feed"},
      {R"([{"hex":"7b226964223aff0a"}])", "output that is not UTF-8"},
      {R"([{"event":{"event":"state","status":5}}])", "a state push whose status is not a text"},
      {R"([{"event":{"event":"state","status":"connected","errorCode":false}}])", "an error code that is not a text"},
      {R"([{"reply":{"error":{"code":7}}}])", "a failure code that is not a text"},
      {R"([{"reply":{"error":{"code":"x","message":["m"]}}}])", "a failure message that is not a text"},
      {R"([{"reply":{"error":{"code":"x","status":"503"}}}])", "a failure status that is not an integer"},
      {R"([{"exit":3}])", "the host ends in the middle of a request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeHostLog log;
    ManualUiClock clock;
    WindowsHostChannel channel(clock, kFakeHost);

    auto waiting = invoke(channel, QStringLiteral("job"), fakeActions(kHold));
    ASSERT_TRUE(waitUntil([&] { return log.requests().size() == 1; }));
    const qint64 pid = channel.helper().hostProcessId();
    ASSERT_GT(pid, 0);

    auto trigger = invoke(channel, QStringLiteral("job"), fakeActions(c.actions));
    ASSERT_TRUE(waitUntil([&] { return waiting->done() && trigger->done(); }));
    for (const auto& call : {waiting, trigger}) {
      EXPECT_EQ(call->code(), "host_unavailable");
      EXPECT_EQ(call->message(), kHostLost);
    }
    EXPECT_EQ(channel.helper().cachedStatus(), "disconnected");
    EXPECT_EQ(channel.helper().cachedErrorCode(), "host_unavailable");
    EXPECT_EQ(channel.helper().hostProcessId(), 0);
    // Killed, not merely forgotten: a host left running would keep the per-user store locked.
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << "process " << pid << " still runs";

    auto next = invoke(channel, QStringLiteral("ping"));
    ASSERT_TRUE(waitUntil([&] { return next->done(); }));
    EXPECT_TRUE(next->ok());
    EXPECT_EQ(log.starts(), 2);
    EXPECT_NE(channel.helper().hostProcessId(), pid);
    EXPECT_TRUE(log.requests().last().startsWith(R"({"id":3,)")) << "ids are not reused across hosts";
  }
}

TEST_F(HostChannelTest, KeepsAHostWhoseLongLinesArriveTogether) {
  auto first = invoke(*channel, QStringLiteral("first"), fakeActions(R"([{"hold":"never"}])"));
  ASSERT_TRUE(waitUntil([&] { return log.requests().size() == 1; }));
  const qint64 pid = channel->helper().hostProcessId();
  // Two replies of 600,000 characters in one write: more than the limit together, each well
  // within it.
  auto second = invoke(*channel, QStringLiteral("second"), fakeActions(R"([
      {"raw":"{\"id\":1,\"result\":\""},{"repeat":{"text":"a","count":600000}},{"raw":"\"}\n{\"id\":2,\"result\":\""},
      {"repeat":{"text":"b","count":600000}},{"raw":"\"}\n"}])"));
  ASSERT_TRUE(waitUntil([&] { return first->done() && second->done(); }));
  EXPECT_EQ(first->value().toString().size(), 600'000);
  EXPECT_EQ(second->value().toString().size(), 600'000);

  // The longest line a host may write: 999,999 characters before its line feed.
  const QString head = R"({"id":3,"result":")";
  const int fill = static_cast<int>(999'999 - head.size() - 2);
  auto longest = invoke(*channel, QStringLiteral("third"),
                        fakeActions(QStringLiteral(R"([{"raw":"{\"id\":3,\"result\":\""},{"repeat":{"text":"c","count":%1}},{"raw":"\"}\n"}])")
                                        .arg(fill)
                                        .toUtf8()));
  ASSERT_TRUE(waitUntil([&] { return longest->done(); }));
  EXPECT_EQ(longest->value().toString().size(), fill);
  EXPECT_EQ(channel->helper().hostProcessId(), pid);
  EXPECT_EQ(log.starts(), 1);
}

TEST_F(HostChannelTest, RoutesProbeEventsToTheHandlerAndKeepsStatePushes) {
  std::vector<std::pair<QString, QVariantMap>> events;
  channel->setMethodCallHandler([&](const QString& name, const QVariant& event) { events.emplace_back(name, event.toMap()); });

  auto push = invoke(*channel, QStringLiteral("job"), fakeActions(R"([
      {"event":{"event":"nodeProbeProgress","requestId":"p1_2","measurement":{"latencyMs":12}}},
      {"event":{"event":"probeNetworkChanged"}},
      {"event":{"event":"state","status":"connected","connectionGeneration":4,"traffic":{"uploaded":10},"errorCode":""}},
      {"reply":{}}])"));
  ASSERT_TRUE(waitUntil([&] { return push->done(); }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "nodeProbeProgress");
  EXPECT_EQ(events[0].second.value("requestId"), "p1_2");
  EXPECT_EQ(events[0].second.value("measurement").toMap().value("latencyMs"), 12);
  EXPECT_EQ(events[1].first, "probeNetworkChanged");
  EXPECT_EQ(events[1].second.value("event"), "probeNetworkChanged");

  auto status = invoke(*channel, QStringLiteral("status"));
  auto traffic = invoke(*channel, QStringLiteral("trafficStats"));
  ASSERT_TRUE(waitUntil([&] { return status->done() && traffic->done(); }));
  EXPECT_EQ(status->value(), "connected");
  EXPECT_EQ(traffic->value().toMap(), (QVariantMap{{"uploaded", 10}}));
  EXPECT_EQ(channel->helper().cachedErrorCode(), "");

  // A push without status and with traffic that is no object; events after the handler left.
  channel->setMethodCallHandler({});
  auto bare = invoke(*channel, QStringLiteral("job"), fakeActions(R"([
      {"event":{"event":"state","traffic":[1]}},{"event":{"event":"probeNetworkChanged"}},{"reply":{}}])"));
  ASSERT_TRUE(waitUntil([&] { return bare->done(); }));
  EXPECT_EQ(channel->helper().cachedStatus(), "unknown");
  EXPECT_FALSE(channel->helper().cachedTraffic().has_value());
  EXPECT_FALSE(channel->helper().cachedErrorCode().has_value());
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(log.starts(), 1);
}

TEST_F(HostChannelTest, TellsTheRunnerAboutStatePushesDisconnectsAndLoss) {
  RecordingChannel runner;
  channel->setMetadataChannel(&runner);
  auto noticesSent = [&] {
    QList<QVariantMap> out;
    for (const auto& call : runner.calls()) {
      EXPECT_EQ(call.method, "reconnectNoticeState");
      out << call.arguments.toMap();
    }
    return out;
  };

  auto push = invoke(*channel, QStringLiteral("job"), fakeActions(R"([
      {"event":{"event":"state","status":"connected","connectionGeneration":4}},{"reply":{}}])"));
  ASSERT_TRUE(waitUntil([&] { return push->done(); }));
  const QString pid = QString::number(channel->helper().hostProcessId());
  settle();
  auto disconnect = invoke(*channel, QStringLiteral("disconnect"), fakeActions(R"([{"reply":{}}])"));
  ASSERT_TRUE(waitUntil([&] { return disconnect->done(); }));
  settle();
  auto exit = invoke(*channel, QStringLiteral("job"), fakeActions(R"([{"exit":0}])"));
  ASSERT_TRUE(waitUntil([&] { return exit->done(); }));
  settle();

  const QList<QVariantMap> notices = noticesSent();
  ASSERT_EQ(notices.size(), 3);
  EXPECT_EQ(notices[0].value("status"), "connected");
  EXPECT_EQ(notices[0].value("generation"), pid + ":4");
  EXPECT_EQ(notices[1].value("status"), "disconnecting");
  EXPECT_EQ(notices[1].value("generation"), pid + ":");
  EXPECT_EQ(notices[2].value("status"), "disconnected");
  EXPECT_EQ(notices[2].value("generation"), "0:");
  for (const QVariantMap& notice : notices) {
    EXPECT_EQ(notice.value("title"), "VPN is reconnecting");
    EXPECT_EQ(notice.value("body"), QString::fromUtf8("Connection interrupted. Reconnecting automatically\u2026"));
  }
}

TEST(HostChannelLaunch, AMissingOrBrokenHostProgramFailsTheRequest) {
  QTemporaryDir dir;
  const QString notExecutable = dir.filePath(QStringLiteral("kestrova-host"));
  {
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a program");
  }
  struct Case {
    QString program;
    const char* code;
    std::optional<QString> message;
  };
  const Case cases[] = {
      {dir.filePath(QStringLiteral("nothing-here")), "host_missing",
       QStringLiteral("Windows device helper is missing. Rebuild the complete test package.")},
      {notExecutable, "host", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ManualUiClock clock;
    WindowsHostChannel channel(clock, c.program);
    auto first = invoke(channel, QStringLiteral("ping"));
    auto second = invoke(channel, QStringLiteral("ping"));
    ASSERT_TRUE(waitUntil([&] { return first->done() && second->done(); }));
    EXPECT_EQ(first->code(), c.code);
    EXPECT_EQ(second->code(), c.code);
    if (c.message) {
      EXPECT_EQ(first->message(), c.message);
    }
    EXPECT_EQ(channel.helper().cachedStatus(), "disconnected");
  }
}

TEST(UserMessage, FollowsTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* code;
    std::optional<qint64> status;
    QString expected;
  };
  const QString fallback = QStringLiteral("The host's own words.");
  const Case cases[] = {
      {"en", "host_timeout", std::nullopt, "Request timed out. Please try again."},
      {"en", "identity_unavailable", std::nullopt, fallback},
      {"en", "unknown_code", 0, fallback},
      {"en", "host_timeout", 503, "Service temporarily unavailable (HTTP 503). Please try again."},
      {"zh", "host_timeout", 503, "服务请求失败（HTTP 503），请稍后重试。"},
      {"zh", "host_unavailable", std::nullopt, "设备服务已停止，请重新获取配置。"},
      {"zh", "unknown_code", 0, "操作未完成，请检查网络后重试。"},
      {"fr", "host_unavailable", std::nullopt, clientText(kHostLost, "fr")},
      {"fr", "unknown_code", 404,
       clientText("Service temporarily unavailable ({status}). Please try again.", "fr", {{"status", "HTTP 404"}})},
  };
  for (const Case& c : cases) {
    setAppEffectiveLanguageCode(QString::fromLatin1(c.language));
    EXPECT_EQ(userMessage(QString::fromLatin1(c.code), c.status, fallback), c.expected) << c.language << " " << c.code;
  }
  setAppEffectiveLanguageCode(QStringLiteral("en"));
  EXPECT_NE(clientText(kHostLost, "fr"), kHostLost) << "the French rows need a translation to mean anything";
}

}  // namespace
}  // namespace kv::ui
