/*
 * Sends method calls through the metadata channel as the UI would, and checks each reply and what
 * the call changed. The fixture's call() invokes a method and then turns the Qt event loop until
 * the reply arrives, while notice_, settingsOpened_ and facts_ are the state the channel shares
 * with the tests. The remaining tests leave the channel out and call the helpers for platform
 * facts and command line arguments directly, mostly with tables of inputs and expected results.
 */
#include "command_line.h"
#include "metadata_channel.h"
#include "platform_facts.h"

#include <QRegularExpression>
#include <QCoreApplication>
#include <QVariantList>

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <optional>
#include <vector>

namespace kv::runner {
namespace {

using kv::ui::ChannelReply;

// Runs the event loop until `done` holds, for at most a bounded number of turns.
template <typename Pred>
bool processUntil(Pred done) {
  // The limit counts turns and not time. processEvents() returns at once when nothing is pending,
  // so a reply that never comes ends in a failed test and not in a hang.
  for (int turn = 0; turn < 1'000 && !done(); ++turn) QCoreApplication::processEvents();
  return done();
}

class MetadataChannelTest : public ::testing::Test {
 protected:
  // Holds every call in this fixture to one contract: the reply comes after invokeMethod() has
  // returned, it does come, and it comes once.
  ChannelReply call(const QString& method, const QVariant& arguments) {
    std::optional<ChannelReply> answer;
    int answers = 0;
    channel_.invokeMethod(method, arguments, [&](ChannelReply reply) {
      ++answers;
      answer = std::move(reply);
    });
    EXPECT_EQ(answers, 0) << qPrintable(method) << " answered before invokeMethod returned";
    EXPECT_TRUE(processUntil([&] { return answers > 0; })) << qPrintable(method) << " never answered";
    // A few more turns give a wrong second reply the chance to arrive before the count is checked.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(answers, 1) << qPrintable(method);
    // If no reply came, the expectations above have already failed, and a default reply lets the
    // test go on without reading an empty optional.
    return answer.value_or(ChannelReply());
  }

  // The title is a QVariant so that tests can also pass a number or null where text is expected;
  // the other three entries stay the same.
  static QVariantMap noticeState(const QVariant& title) {
    return {{"status", "reconnecting"}, {"generation", "4242:3"}, {"title", title}, {"body", "Body"}};
  }

  std::shared_ptr<ReconnectNotice::State> notice_ = std::make_shared<ReconnectNotice::State>();
  int settingsOpened_ = 0;
  PlatformFacts facts_{QStringLiteral("linux"), QStringLiteral("x64"), OsVersion{6, 1}};
  // Declared last because its callbacks capture this and use the members above: those are built
  // before the channel and destroyed after it.
  MetadataChannel channel_{MetadataServices{notice_, [this] { ++settingsOpened_; }, [this] { return facts_; }}};
};

TEST_F(MetadataChannelTest, NoticeStateReachesTheNoticeAsTexts) {
  const ChannelReply reply = call(QStringLiteral("reconnectNoticeState"), noticeState(QStringLiteral("VPN 正在重连")));
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply.value().isValid()) << "success with no value";
  EXPECT_TRUE(notice_->dirty);
  EXPECT_EQ(notice_->status, "reconnecting");
  EXPECT_EQ(notice_->generation, "4242:3");
  EXPECT_EQ(notice_->title, QStringLiteral("VPN 正在重连"));
  EXPECT_EQ(notice_->body, QStringLiteral("Body"));
}

TEST_F(MetadataChannelTest, NoticeStateThatIsNotAMapIsRefused) {
  // QVariant() has no type at all, while fromValue(nullptr) is a valid variant that holds a null;
  // both have to be refused.
  const std::vector<std::pair<QVariant, const char*>> kCases = {
      {QVariant(), "absent"},
      {QVariant::fromValue(nullptr), "null"},
      {QVariantList{QStringLiteral("connected")}, "list"},
      {QStringLiteral("connected"), "text"},
      {42, "number"},
  };
  for (const auto& [arguments, why] : kCases) {
    const ChannelReply reply = call(QStringLiteral("reconnectNoticeState"), arguments);
    ASSERT_FALSE(reply.ok()) << why;
    EXPECT_EQ(reply.failure().code, QStringLiteral("invalid_arguments")) << why;
    EXPECT_EQ(reply.failure().message, QStringLiteral("Invalid notification state")) << why;
    EXPECT_FALSE(reply.failure().details.has_value()) << why;
    EXPECT_FALSE(reply.failure().notImplemented) << why;
  }
  // Nothing in this test clears the flag, so one look after the loop covers all five refused
  // calls.
  EXPECT_FALSE(notice_->dirty);
}

TEST_F(MetadataChannelTest, NoticeTextsAreCutAndOddValuesBecomeEmpty) {
  struct Case {
    QVariant title;
    QString stored;
    const char* why;
  };
  const QString ascii2000(2'000, QLatin1Char('a'));
  // The limit counts UTF-8 bytes. The 1,023 letters take 1,023 bytes and "é" takes two, so a cut
  // at 1,024 keeps only its first byte, which decodes to the replacement character U+FFFD. The
  // tail is dropped.
  const QString cutCharacter = QString(1'023, QLatin1Char('a')) + QStringLiteral("é tail");
  const std::vector<Case> kCases = {
      {ascii2000, QString(1'024, QLatin1Char('a')), "2,000 ASCII characters keep their first 1,024"},
      {cutCharacter, QString(1'023, QLatin1Char('a')) + QChar(0xFFFD), "a character cut at 1,024 bytes"},
      {42, QString(), "a number is an empty title"},
      {QVariant::fromValue(nullptr), QString(), "null is an empty title"},
      {QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"), QStringLiteral("ab"), "a zero ends the text"},
  };
  for (const Case& c : kCases) {
    const ChannelReply reply = call(QStringLiteral("reconnectNoticeState"), noticeState(c.title));
    ASSERT_TRUE(reply.ok()) << c.why;
    EXPECT_EQ(notice_->title, c.stored) << c.why;
  }
  // Missing keys are empty texts; a hash is a map too.
  const QVariantHash onlyStatus{{"status", "connected"}};
  // The loop has left "4242:3" and "Body" in the notice, so the empty texts below show that a new
  // state replaces the old one whole and is not merged into it.
  ASSERT_TRUE(call(QStringLiteral("reconnectNoticeState"), onlyStatus).ok());
  EXPECT_EQ(notice_->status, "connected");
  EXPECT_EQ(notice_->generation, "");
  EXPECT_EQ(notice_->body, QString());
}

TEST_F(MetadataChannelTest, NoticeStateAfterStopSucceedsAndChangesNothing) {
  notice_->requestStop();
  const ChannelReply reply = call(QStringLiteral("reconnectNoticeState"), noticeState(QStringLiteral("late")));
  EXPECT_TRUE(reply.ok());
  // The reply is a success all the same: a sender that comes too late sees no error, and only the
  // untouched state shows that the texts were dropped.
  EXPECT_FALSE(notice_->dirty);
  EXPECT_TRUE(notice_->status.empty());
  EXPECT_TRUE(notice_->title.isEmpty());
}

TEST_F(MetadataChannelTest, NotificationSettingsOpenWhateverTheArguments) {
  EXPECT_TRUE(call(QStringLiteral("openConnectionNotificationSettings"), QVariant()).ok());
  const ChannelReply reply = call(QStringLiteral("openConnectionNotificationSettings"), QStringLiteral("ignored"));
  EXPECT_TRUE(reply.ok());
  EXPECT_FALSE(reply.value().isValid());
  EXPECT_EQ(settingsOpened_, 2);
}

TEST_F(MetadataChannelTest, ClientUpdateInfoReportsSixTexts) {
  // Changed after the channel was built. The channel asks for the facts through its callback on
  // each call, so the new values show up and a Linux machine can report Windows.
  facts_ = {QStringLiteral("windows"), QStringLiteral("arm64"), OsVersion{10, 0}};
  const ChannelReply reply = call(QStringLiteral("clientUpdateInfo"), QVariant());
  ASSERT_TRUE(reply.ok());
  const QVariantMap expected{{"platform", "windows"},         {"channel", "website"},
                             {"architecture", "arm64"},       {"version", QStringLiteral(KV_EXPECTED_VERSION)},
                             {"build", KV_EXPECTED_BUILD},     {"os", "10.0"}};
  EXPECT_EQ(reply.value().toMap(), expected);
  // The update info is made of texts only, so the build number too must be a string and not an
  // integer.
  for (const QVariant& value : reply.value().toMap()) EXPECT_EQ(value.typeId(), QMetaType::QString);
}

TEST_F(MetadataChannelTest, ClientUpdateInfoWithoutAnOsVersionFails) {
  // A missing OS version fails the whole call; the other five texts are not sent without it.
  facts_.os.reset();
  const ChannelReply reply = call(QStringLiteral("clientUpdateInfo"), QVariant());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.failure().code, QStringLiteral("version_unavailable"));
  EXPECT_EQ(reply.failure().message, QStringLiteral("Cannot read OS version"));
}

TEST_F(MetadataChannelTest, OtherMethodsAreNotImplemented) {
  // The last name differs from a real method only in its first letter, which shows that names are
  // compared with their case.
  for (const char* method : {"launchBalloon", "", "ReconnectNoticeState"}) {
    const ChannelReply reply = call(QString::fromLatin1(method), QVariant());
    ASSERT_FALSE(reply.ok()) << method;
    EXPECT_TRUE(reply.failure().notImplemented) << method;
  }
}

TEST(PlatformFacts, RunningMachineIsReportedFromUname) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  const PlatformFacts facts = currentPlatformFacts();
  EXPECT_EQ(facts.platform, QStringLiteral("linux"));
  EXPECT_EQ(facts.architecture, architectureForMachine(name.machine));
  ASSERT_TRUE(facts.os.has_value()) << name.release;
  // The expected values come from the same two parsers, applied to this machine's uname. This test
  // therefore proves only that the facts are wired to uname; the parsers are held to fixed inputs
  // in the next test.
  const std::optional<OsVersion> expected = parseKernelRelease(name.release);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(facts.os->major, expected->major);
  EXPECT_EQ(facts.os->minor, expected->minor);
  // The update check sends these to the server: three numbers, and one number.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(buildVersion()).hasMatch()) << buildVersion().toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+$")).match(buildNumber()).hasMatch()) << buildNumber().toStdString();
}

TEST(PlatformFacts, KernelReleasesAndMachineNames) {
  struct Case {
    const char* release;
    std::optional<std::pair<unsigned, unsigned>> version;
  };
  // Major and minor are both required and must be numbers, so "6." fails. What follows the minor
  // number is ignored: "6.1.0-18-amd64" gives 6 and 1.
  const Case kReleases[] = {
      {"6.1.0-18-amd64", std::pair{6u, 1u}}, {"5.15", std::pair{5u, 15u}}, {"4.19.0", std::pair{4u, 19u}},
      {"6", std::nullopt},                   {"6.", std::nullopt},          {"", std::nullopt},
      {"v6.1", std::nullopt},                {"6.x", std::nullopt},
  };
  for (const Case& c : kReleases) {
    const std::optional<OsVersion> parsed = parseKernelRelease(c.release);
    ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.release;
    if (!parsed) continue;
    EXPECT_EQ(parsed->major, c.version->first) << c.release;
    EXPECT_EQ(parsed->minor, c.version->second) << c.release;
  }
  EXPECT_EQ(architectureForMachine("aarch64"), QStringLiteral("arm64"));
  EXPECT_EQ(architectureForMachine("arm64"), QStringLiteral("arm64"));
  EXPECT_EQ(architectureForMachine("x86_64"), QStringLiteral("x64"));
  // A name that is neither of the two 64-bit ARM ones falls back to x64, even this 32-bit ARM one.
  EXPECT_EQ(architectureForMachine("armv7l"), QStringLiteral("x64"));
}

TEST(CommandLine, WideArgumentsAreCutAndInvalidOnesAreEmpty) {
  struct Case {
    std::u16string text;
    std::string utf8;
    const char* why;
  };
  const std::u16string longText(40'000, u'a');
  // With a limit of 32,767 units, 32,766 letters leave room for one more. The cut keeps the high
  // half of the emoji and loses the low half, and that makes the whole argument empty, not just
  // its end.
  const std::u16string pairAcrossCut = std::u16string(kMaxArgumentUnits - 1, u'a') + u"\U0001F600";
  const Case kCases[] = {
      {u"", "", "empty"},
      {u"--flag=1", "--flag=1", "ASCII"},
      {u"连接 ทดสอบ", "连接 ทดสอบ", "Chinese and Thai"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "a surrogate pair"},
      {longText, std::string(kMaxArgumentUnits, 'a'), "cut at 32,767 units"},
      {pairAcrossCut, "", "the cut splits a surrogate pair"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "", "unpaired high surrogate"},
      {std::u16string(1, char16_t(0xDC00)), "", "lone low surrogate"},
  };
  for (const Case& c : kCases) EXPECT_EQ(WideToUtf8(c.text.c_str()), c.utf8) << c.why;
  EXPECT_EQ(WideToUtf8(nullptr), "");
}

TEST(CommandLine, ArgumentsAfterTheProgramName) {
  std::string program = "kestrova";
  std::string ascii = "--start-minimised";
  std::string chinese = "中文";
  std::string invalid = "\xff\xfe";
  std::string empty;
  char* argv[] = {program.data(), ascii.data(), chinese.data(), invalid.data(), empty.data(), nullptr};
  // Four arguments follow the program name and four entries come back. The invalid bytes and the
  // empty text each keep their place as an empty string, so later arguments do not move up.
  EXPECT_EQ(CollectCommandLineArguments(5, argv),
            (QStringList{QStringLiteral("--start-minimised"), QStringLiteral("中文"), QString(), QString()}));
  // The count decides and not the terminating null: argv still holds four more arguments here, yet
  // none is returned.
  EXPECT_TRUE(CollectCommandLineArguments(1, argv).isEmpty());
}

}  // namespace
}  // namespace kv::runner
