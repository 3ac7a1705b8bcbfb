// The methods the host channel answers itself: the language and update-state files in the UI's
// data folder, the runner's services, link opening, the cached connection facts, and the
// reconnect notice bridge.

#include "texts/app_language.h"
#include "updates/client_update_policy.h"
#include "channel/connection_notice_bridge.h"
#include "channel/host_channel.h"
#include "privacy/legal.h"

#include "ui/fake_host/fake_host_session.h"
#include "platform/scoped_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <memory>
#include <vector>

namespace kv::ui {
namespace {

using testing::FakeHostLog;
using testing::fakeActions;
using testing::invoke;
using testing::RecordingChannel;
using testing::settle;
using testing::waitUntil;

// The shared environment guard, fed with Qt texts.
class ScopedEnv {
 public:
  void set(const char* name, const std::optional<QString>& value) {
    env_.set(name, value ? std::optional<std::string>(value->toStdString()) : std::nullopt);
  }

 private:
  kv::test::ScopedEnv env_;
};

void writeBytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

QByteArray readBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class LocalMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APPDATA", appData.path());
    setAppEffectiveLanguageCode(QStringLiteral("en"));
    channel->setMetadataChannel(&runner);
    channel->setLinkLauncher([this](const QString& link) {
      opened << link;
      return launcherWorks;
    });
  }
  void TearDown() override { setAppEffectiveLanguageCode(QStringLiteral("en")); }

  QString dataFile(const QString& name) const { return appData.path() + QStringLiteral("/Ferrowind/Kestrova/") + name; }

  ChannelReply call(const QString& method, const QVariant& arguments = {}) {
    auto outcome = invoke(*channel, method, arguments);
    EXPECT_TRUE(waitUntil([&] { return outcome->done(); }));
    return outcome->reply.value_or(ChannelReply());
  }

  QTemporaryDir appData;
  ScopedEnv env;
  FakeHostLog log;
  ManualUiClock clock;
  RecordingChannel runner;
  QStringList opened;
  bool launcherWorks = true;
  std::unique_ptr<WindowsHostChannel> channel = std::make_unique<WindowsHostChannel>(clock, QStringLiteral(KV_FAKE_HOST));
};

TEST_F(LocalMethodsTest, ReadsTheStoredLanguage) {
  struct Case {
    std::optional<QByteArray> content;  // none: no file
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, "system", "no file"},
      {"fr\n", "fr", "a line end is trimmed"},
      {" \tzh\r\n", "zh", "white space around the code"},
      {"de", "system", "not one of the seven codes"},
      {"en" + QByteArray(14, ' '), "en", "16 bytes are read"},
      {"en" + QByteArray(15, ' '), "system", "17 bytes are not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    QFile::remove(dataFile("interface-language.txt"));
    if (c.content) writeBytes(dataFile("interface-language.txt"), *c.content);
    const ChannelReply reply = call("getLanguagePreference");
    ASSERT_TRUE(reply.ok()) << reply.failure().code.toStdString();
    EXPECT_EQ(reply.value(), c.expected);
  }
  writeBytes(dataFile("interface-language.txt"), "\xff\xfe");
  EXPECT_EQ(call("getLanguagePreference").failure().code, "host") << "a file that is not UTF-8 is a read error";
  EXPECT_EQ(log.starts(), 0) << "local methods never start the host";
}

TEST_F(LocalMethodsTest, StoresOnlyTheSevenLanguageCodes) {
  const ChannelReply saved = call("setLanguagePreference", QVariantMap{{"language", "ru"}});
  ASSERT_TRUE(saved.ok()) << saved.failure().message.value_or("").toStdString();
  EXPECT_EQ(readBytes(dataFile("interface-language.txt")), "ru");  // no line end

  const QVariant refused[] = {QVariantMap{{"language", "de"}}, QVariantMap{{"language", 3}}, QVariant("fr"), QVariant()};
  for (const QVariant& arguments : refused) {
    const ChannelReply reply = call("setLanguagePreference", arguments);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.failure().code, "invalid_language");
    EXPECT_EQ(reply.failure().message, "Invalid language");
  }
  EXPECT_EQ(readBytes(dataFile("interface-language.txt")), "ru");
}

TEST_F(LocalMethodsTest, FindsItsFolderByTheHostsRule) {
  struct Case {
    std::optional<QString> appData, xdg, home;
    std::optional<QString> folder;
    const char* why;
  };
  const Case cases[] = {
      {"/srv/a", "/srv/x", "/home/u", "/srv/a/Ferrowind/Kestrova/", "APPDATA first"},
      {std::nullopt, "/srv/x", "/home/u", "/srv/x/Ferrowind/Kestrova/", "then XDG_CONFIG_HOME"},
      {"", "", "/home/u", "/home/u/.config/Ferrowind/Kestrova/", "empty values count as unset"},
      {"relative/dir", "/srv/x", "/home/u", std::nullopt, "a relative folder is refused, as the host does"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "nothing names a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedEnv scoped;
    scoped.set("APPDATA", c.appData);
    scoped.set("XDG_CONFIG_HOME", c.xdg);
    scoped.set("HOME", c.home);
    EXPECT_EQ(uiDataFolder(), c.folder);
  }

  ScopedEnv none;
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) none.set(name, std::nullopt);
  struct Unavailable {
    const char* method;
    QVariant arguments;
    const char* code;
    std::optional<QString> message;
  };
  const Unavailable unavailable[] = {
      {"getLanguagePreference", {}, "language_save_failed", "Application data is unavailable"},
      {"setLanguagePreference", QVariantMap{{"language", "de"}}, "language_save_failed", "Application data is unavailable"},
      {"clientUpdateInfo", {}, "update_state_unavailable", std::nullopt},
      {"saveClientUpdateState", QVariantMap{}, "update_state_unavailable", std::nullopt},
  };
  for (const Unavailable& u : unavailable) {
    const ChannelReply reply = call(u.method, u.arguments);
    ASSERT_FALSE(reply.ok()) << u.method;
    EXPECT_EQ(reply.failure().code, u.code) << u.method;
    EXPECT_EQ(reply.failure().message, u.message) << u.method;
  }
  EXPECT_TRUE(runner.calls().empty()) << "the folder is checked before the runner is asked";
}

TEST_F(LocalMethodsTest, UpdateInfoJoinsTheRunnersFactsAndTheStoredState) {
  runner.answer = [](const QString&, const QVariant&) {
    return ChannelReply(QVariantMap{{"platform", "linux"}, {"version", "0.1.18"}});
  };
  struct Case {
    std::optional<QByteArray> content;
    QVariantMap state;
    const char* why;
  };
  const QByteArray padded = R"({"lastCheck":5,"pad":")" + QByteArray(32'768 - 24, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 32'768);
  const Case cases[] = {
      {std::nullopt, {}, "no file"},
      {R"({"lastCheck":5,"release":null})", {{"lastCheck", 5}, {"release", QVariant::fromValue(nullptr)}}, "an object"},
      {padded, {{"lastCheck", 5}, {"pad", QString(32'768 - 24, 'x')}}, "32,768 bytes are read"},
      {padded + " ", {}, "32,769 bytes are not"},
      {"[1,2]", {}, "not an object"},
      {"{\"lastCheck\":", {}, "broken JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    QFile::remove(dataFile("client-update.json"));
    if (c.content) writeBytes(dataFile("client-update.json"), *c.content);
    const ChannelReply reply = call("clientUpdateInfo", QVariantMap{{"ignored", true}});
    ASSERT_TRUE(reply.ok());
    QVariantMap expected{{"platform", "linux"}, {"version", "0.1.18"}, {"state", c.state}};
    EXPECT_EQ(reply.value().toMap(), expected);
  }
  ASSERT_FALSE(runner.calls().empty());
  EXPECT_FALSE(runner.calls().back().arguments.isValid()) << "the runner is asked without arguments";

  ChannelFailure unavailable;
  unavailable.code = QStringLiteral("version_unavailable");
  unavailable.message = QStringLiteral("Cannot read OS version");
  runner.answer = [&](const QString&, const QVariant&) { return ChannelReply(unavailable); };
  const ChannelReply failed = call("clientUpdateInfo");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().code, "version_unavailable");
  EXPECT_EQ(failed.failure().message, "Cannot read OS version");
}

TEST_F(LocalMethodsTest, SavesTheUpdateStateWholeUpToItsLimit) {
  const QString fill(32'768 - 8, 'x');  // {"k":"..."} is 8 characters around the fill
  const ChannelReply saved = call("saveClientUpdateState", QVariantMap{{"k", fill}});
  ASSERT_TRUE(saved.ok()) << saved.failure().message.value_or("").toStdString();
  EXPECT_EQ(readBytes(dataFile("client-update.json")).size(), 32'768);
  EXPECT_FALSE(QFile::exists(dataFile("client-update.json.tmp")));

  const ChannelReply over = call("saveClientUpdateState", QVariantMap{{"k", fill + "y"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.failure().code, "invalid_update_state");
  EXPECT_EQ(over.failure().message, std::nullopt);
  EXPECT_EQ(readBytes(dataFile("client-update.json")).size(), 32'768) << "the stored state stays";

  // What is saved reads back as the state.
  const QVariantMap state{{"lastCheck", 1700000000000LL}, {"snoozedRelease", "abc"}, {"extra", QVariantList{1, "two"}}};
  ASSERT_TRUE(call("saveClientUpdateState", state).ok());
  runner.answer = [](const QString&, const QVariant&) { return ChannelReply(QVariantMap{}); };
  EXPECT_EQ(call("clientUpdateInfo").value().toMap().value("state").toMap(), state);
}

TEST_F(LocalMethodsTest, FileWorkAnswersLaterOnceAndInTheOrderAsked) {
  runner.answer = [](const QString&, const QVariant&) { return ChannelReply(QVariantMap{}); };
  // Asked back to back without waiting: each read must see the save asked before it.
  const auto setLanguage = invoke(*channel, "setLanguagePreference", QVariantMap{{"language", "th"}});
  const auto language = invoke(*channel, "getLanguagePreference");
  const auto save = invoke(*channel, "saveClientUpdateState", QVariantMap{{"lastCheck", 7}});
  const auto info = invoke(*channel, "clientUpdateInfo");
  const std::shared_ptr<testing::Outcome> all[] = {setLanguage, language, save, info};
  for (const auto& outcome : all) EXPECT_FALSE(outcome->done()) << "never answered inside the call";
  ASSERT_TRUE(waitUntil([&] { return info->done() && language->done(); }));
  settle();
  for (const auto& outcome : all) EXPECT_EQ(outcome->answers, 1);
  EXPECT_TRUE(setLanguage->ok());
  EXPECT_EQ(language->value(), "th");
  EXPECT_TRUE(save->ok());
  EXPECT_EQ(info->value().toMap().value("state").toMap(), (QVariantMap{{"lastCheck", 7}}));

  // A channel torn down with a save handed over finishes the save and answers nothing.
  const auto unanswered = invoke(*channel, "setLanguagePreference", QVariantMap{{"language", "ms"}});
  channel.reset();
  settle();
  EXPECT_FALSE(unanswered->done());
  EXPECT_EQ(readBytes(dataFile("interface-language.txt")), "ms");
}

TEST_F(LocalMethodsTest, ForwardsTheNotificationSettingsToTheRunner) {
  const ChannelReply reply = call("openConnectionNotificationSettings", QVariantMap{{"ignored", 1}});
  EXPECT_TRUE(reply.ok());
  EXPECT_FALSE(reply.value().isValid());
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].method, "openConnectionNotificationSettings");
  EXPECT_FALSE(runner.calls()[0].arguments.isValid());

  channel->setMetadataChannel(nullptr);
  const ChannelReply alone = call("openConnectionNotificationSettings");
  ASSERT_FALSE(alone.ok());
  EXPECT_TRUE(alone.failure().notImplemented);
}

TEST_F(LocalMethodsTest, OpensOnlyAcceptedLinks) {
  const QString release = QStringLiteral("https://%1/downloads/kestrova-0.1.19.exe").arg(kReleaseWebsiteHost);
  struct Case {
    const char* method;
    QVariant link;
    bool works;
    const char* code;  // empty: success
    std::optional<QString> message;
    bool opened;
  };
  const Case cases[] = {
      {"openClientUpdate", release, true, "", std::nullopt, true},
      {"openClientUpdate", release + "?x=1", true, "invalid_link", std::nullopt, false},
      {"openClientUpdate", QVariantMap{{"url", release}}, true, "invalid_link", std::nullopt, false},
      {"openClientUpdate", release, false, "host", std::nullopt, true},
      {"openLegalLink", kPrivacyPolicyUrl, true, "", std::nullopt, true},
      {"openLegalLink", kSupportMailLink, true, "", std::nullopt, true},
      {"openLegalLink", release, true, "invalid_link", "Invalid link", false},
      {"openLegalLink", kPrivacyPolicyUrl, false, "host", "Cannot open link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.link.toString().toStdString());
    opened.clear();
    launcherWorks = c.works;
    const ChannelReply reply = call(c.method, c.link);
    EXPECT_EQ(reply.ok() ? QString() : reply.failure().code, QString::fromLatin1(c.code));
    if (!reply.ok()) {
      EXPECT_EQ(reply.failure().message, c.message);
    }
    EXPECT_EQ(opened, c.opened ? QStringList{c.link.toString()} : QStringList{});
  }
}

TEST(ValidUpdateUrl, AcceptsOnlyReleasePagesOnTheWebsite) {
  const QString site = QStringLiteral("https://") + kReleaseWebsiteHost;
  struct Case {
    QString link;
    bool valid;
    const char* why;
  };
  const Case cases[] = {
      {site + "/", true, "the site's root"},
      {site + "/index.html", true, "its index page"},
      {site + "/downloads/kestrova-setup.exe", true, "a download"},
      {"HTTPS://" + kReleaseWebsiteHost.toUpper() + "/downloads/a.exe", true, "scheme and host in any case"},
      {site, false, "no path"},
      {site + "/downloads", false, "the folder itself"},
      {site + "/other/a.exe", false, "another path"},
      {site + "/downloads/../admin", false, "dot segments are resolved first"},
      {site + "/downloads/%2e%2e/admin", false, "encoded dot segments too"},
      {site + ":443/", false, "an explicit port, even the default one"},
      {site + "/#", false, "an empty fragment"},
      {site + "/?", false, "an empty query"},
      {"https://user@" + kReleaseWebsiteHost + "/", false, "user information"},
      {"https://@" + kReleaseWebsiteHost + "/", false, "an empty user information"},
      {"http://" + kReleaseWebsiteHost + "/", false, "plain http"},
      {"https://downloads.example.org/downloads/a.exe", false, "another host"},
      {site + "/downloads/a b.exe", false, "not a URL"},
      {site + "/downloads/" + QString(500 - site.size() - 11, 'a'), true, "500 characters"},
      {site + "/downloads/" + QString(501 - site.size() - 11, 'a'), false, "501 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUpdateURL("windows", "website", c.link), c.valid) << c.why << ": " << c.link.toStdString();
  }
  EXPECT_FALSE(validUpdateURL("windows", "store", site + "/")) << "only the website channel has links";
}

TEST_F(LocalMethodsTest, AnswersStatusTrafficAndConnectionErrorFromTheStatePushes) {
  EXPECT_EQ(call("status").value(), "disconnected");
  EXPECT_FALSE(call("trafficStats").value().isValid());
  EXPECT_FALSE(call("connectionError").value().isValid());
  EXPECT_EQ(log.starts(), 0);

  struct Case {
    const char* status;
    const char* errorCode;
    const char* language;
    std::optional<QString> text;  // none: null
  };
  const Case cases[] = {
      {"disconnected", "connection_failed", "en", "VPN connection failed. Please try again."},
      {"disconnected", "trusted_time_unavailable", "en",
       "Secure time verification is temporarily unavailable. Check your connection and try again."},
      {"disconnected", "trusted_time_invalid_proof", "en",
       "Secure time verification failed. Please try again or contact support."},
      {"disconnected", "network_recovery_required", "en",
       "Network cleanup could not complete. Run Recover-Network.cmd as administrator."},
      {"disconnected", "gateway_rejected", "en", "Unable to complete the request. Please retry."},
      {"disconnected", "connection_failed", "zh", "VPN 连接失败，请稍后重试。"},
      {"disconnected", "", "en", std::nullopt},
      {"connected", "connection_failed", "en", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.errorCode + " " + c.language);
    setAppEffectiveLanguageCode(QString::fromLatin1(c.language));
    const QByteArray push = QStringLiteral(R"([{"event":{"event":"state","status":"%1","errorCode":"%2"}},{"reply":{}}])")
                                .arg(c.status, c.errorCode)
                                .toUtf8();
    ASSERT_TRUE(call("job", fakeActions(push)).ok());
    EXPECT_EQ(call("status").value(), c.status);
    const QVariant text = call("connectionError").value();
    EXPECT_EQ(text.isValid() ? std::optional(text.toString()) : std::nullopt, c.text);
  }

  setAppEffectiveLanguageCode(QStringLiteral("en"));
  ASSERT_EQ(call("job", fakeActions(R"([{"exit":1}])")).failure().code, "host_unavailable");
  EXPECT_EQ(call("status").value(), "disconnected");
  EXPECT_EQ(call("connectionError").value(), "Device service has stopped. Retry setup.");
}

TEST(ConnectionNoticeBridge, SendsOneStateAtATimeAndTheNewestNext) {
  std::vector<QString> sent;
  std::vector<std::function<void()>> inFlight;
  ConnectionNoticeBridge bridge([&](const QVariantMap& state, std::function<void()> done) {
    sent.push_back(state.value("status").toString());
    inFlight.push_back(std::move(done));
  });
  bridge.update({{"status", "first"}});
  bridge.update({{"status", "second"}});
  bridge.update({{"status", "third"}});
  EXPECT_EQ(sent, (std::vector<QString>{"first"}));
  EXPECT_TRUE(bridge.draining());

  inFlight.back()();
  EXPECT_EQ(sent, (std::vector<QString>{"first", "third"}));
  inFlight.back()();
  EXPECT_FALSE(bridge.draining());
  bridge.update({{"status", "fourth"}});
  EXPECT_EQ(sent, (std::vector<QString>{"first", "third", "fourth"}));
}

}  // namespace
}  // namespace kv::ui
