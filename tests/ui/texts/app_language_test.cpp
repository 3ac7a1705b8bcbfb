#include "texts/app_language.h"
#include "ui_test_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::ScriptedChannel;

class AppLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppLanguageChoice(QStringLiteral("system"));
    overridePlatformLocaleTags(QStringList{QStringLiteral("de-DE")});
  }
  void TearDown() override {
    setAppLanguageChoice(QStringLiteral("system"));
    overridePlatformLocaleTags(std::nullopt);
  }

  ScriptedChannel channel;
};

TEST_F(AppLanguageTest, LoadTakesAStoredCodeAndReadsAnythingElseAsSystem) {
  struct Case {
    ChannelReply answer;
    QString language;
    const char* why;
  };
  const Case cases[] = {
      {ChannelReply(QVariant(QStringLiteral("fr"))), "fr", "a stored code"},
      {ChannelReply(QVariant(QStringLiteral("de"))), "system", "not one of the seven"},
      {ChannelReply(QVariant(QStringLiteral(" zh"))), "system", "the channel already trims"},
      {ChannelReply(QVariant(42)), "system", "not a text"},
      {ChannelReply(), "system", "no value"},
      {ScriptedChannel::failure("language_save_failed", "Application data is unavailable"), "system",
       "a failed read leaves the language as it was"},
  };
  for (const Case& c : cases) {
    setAppLanguageChoice(QStringLiteral("system"));
    AppLanguage language(channel);
    QSignalSpy changed(&language, &AppLanguage::changed);
    language.load();
    ASSERT_EQ(channel.pendingCount("getLanguagePreference"), 1) << c.why;
    EXPECT_FALSE(channel.pending.front().arguments.isValid()) << "sent without arguments";
    const bool failed = !c.answer.ok();
    channel.answer("getLanguagePreference", c.answer);
    EXPECT_EQ(language.language(), c.language) << c.why;
    EXPECT_EQ(appLanguageChoice(), c.language) << c.why;
    EXPECT_EQ(changed.count(), failed ? 0 : 1) << c.why;
  }
}

TEST_F(AppLanguageTest, ALoadAnswerAfterAChoiceBeganIsDropped) {
  AppLanguage language(channel);
  language.load();
  language.select(QStringLiteral("ru"));
  channel.answer("getLanguagePreference", ChannelReply(QVariant(QStringLiteral("th"))));
  EXPECT_EQ(language.language(), "system");
  channel.answer("setLanguagePreference", ChannelReply());
  EXPECT_EQ(language.language(), "ru");
  EXPECT_EQ(appLanguageChoice(), "ru");
}

TEST_F(AppLanguageTest, AChoiceTakesEffectOnlyOnceStored) {
  AppLanguage language(channel);
  QSignalSpy changed(&language, &AppLanguage::changed);
  std::optional<std::optional<ChannelFailure>> result;
  language.select(QStringLiteral("zh"), [&](std::optional<ChannelFailure> f) { result = std::move(f); });

  ASSERT_EQ(channel.pendingCount("setLanguagePreference"), 1);
  EXPECT_EQ(channel.pending.front().arguments.toMap(), (QVariantMap{{"language", "zh"}}));
  EXPECT_TRUE(language.saving());
  EXPECT_EQ(language.generation(), 1u);
  EXPECT_EQ(language.language(), "system");
  EXPECT_EQ(appLanguageChoice(), "system");
  EXPECT_EQ(changed.count(), 1);

  // The button is disabled while saving; a second choice meanwhile is ignored.
  language.select(QStringLiteral("fr"));
  EXPECT_EQ(channel.sentCount("setLanguagePreference"), 1);

  channel.answer("setLanguagePreference", ChannelReply());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(language.saving());
  EXPECT_EQ(language.language(), "zh");
  EXPECT_EQ(appLanguageChoice(), "zh");
  EXPECT_EQ(language.localeTag(), "zh-CN");
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(AppLanguageTest, ChoicesThatChangeNothingWriteNothing) {
  AppLanguage language(channel);
  language.select(QStringLiteral("en"));
  channel.answer("setLanguagePreference", ChannelReply());
  for (const char* code : {"en", "de", "", "EN"}) {
    bool done = false;
    language.select(QString::fromUtf8(code), [&](std::optional<ChannelFailure> f) { done = !f.has_value(); });
    EXPECT_TRUE(done) << code;
    EXPECT_EQ(channel.sentCount("setLanguagePreference"), 1) << code;
    EXPECT_EQ(language.generation(), 1u) << code;
  }
}

TEST_F(AppLanguageTest, AFailedStoreKeepsTheLanguageAndPassesTheFailureOn) {
  AppLanguage language(channel);
  QSignalSpy changed(&language, &AppLanguage::changed);
  std::optional<ChannelFailure> failure;
  language.select(QStringLiteral("th"), [&](std::optional<ChannelFailure> f) { failure = std::move(f); });
  channel.answer("setLanguagePreference", ScriptedChannel::failure("language_save_failed", "Application data is unavailable"));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, "language_save_failed");
  EXPECT_EQ(language.language(), "system");
  EXPECT_EQ(appLanguageChoice(), "system");
  EXPECT_FALSE(language.saving());
  EXPECT_EQ(changed.count(), 2);  // saving on, saving off
}

TEST_F(AppLanguageTest, ADisposedLanguageIgnoresLateAnswers) {
  AppLanguage language(channel);
  QSignalSpy changed(&language, &AppLanguage::changed);
  language.load();
  language.dispose();
  channel.answer("getLanguagePreference", ChannelReply(QVariant(QStringLiteral("fr"))));
  EXPECT_EQ(language.language(), "system");

  AppLanguage other(channel);
  QSignalSpy otherChanged(&other, &AppLanguage::changed);
  other.select(QStringLiteral("fr"));
  other.dispose();
  channel.answer("setLanguagePreference", ChannelReply());
  EXPECT_EQ(other.language(), "system");
  EXPECT_FALSE(other.saving());
  EXPECT_EQ(appLanguageChoice(), "system");
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(otherChanged.count(), 1);  // only the start of saving

  // An answer that finds its language destroyed is dropped too.
  auto* gone = new AppLanguage(channel);
  gone->load();
  delete gone;
  channel.answer("getLanguagePreference", ChannelReply(QVariant(QStringLiteral("ms"))));
  EXPECT_EQ(appLanguageChoice(), "system");
}

TEST_F(AppLanguageTest, TheGlobalGettersFollowTheChoiceOrThePlatform) {
  struct Case {
    const char* choice;
    QStringList platform;
    const char* effective;
    bool chinese;
  };
  const Case cases[] = {
      {"system", {"zh-Hans-CN"}, "zh", true},
      {"system", {"de-DE"}, "en", false},
      {"system", {"zh-TW"}, "zh", true},
      {"system", {"fr-CA", "zh-CN"}, "fr", false},
      {"system", {"ru"}, "ru", false},
      {"system", {}, "en", false},
      {"zh", {"de-DE"}, "zh", true},
      {"fr", {"zh-Hans-CN"}, "fr", false},
      {"en", {"zh-Hans-CN"}, "en", false},
  };
  for (const Case& c : cases) {
    setAppLanguageChoice(QString::fromUtf8(c.choice));
    overridePlatformLocaleTags(c.platform);
    EXPECT_EQ(appEffectiveLanguageCode(), c.effective) << c.choice << " " << c.platform.join(',').toStdString();
    EXPECT_EQ(appUsesChinese(), c.chinese) << c.choice << " " << c.platform.join(',').toStdString();
  }
}

TEST(AppLocaleTest, ChosenLocalesAndThePlatformsResolvedAmongTheSupportedOnes) {
  EXPECT_EQ(localeForLanguage("zh"), (AppLocale{"zh", "CN"}));
  EXPECT_EQ(localeForLanguage("fr"), (AppLocale{"fr", ""}));
  EXPECT_EQ(localeForLanguage("system"), std::nullopt);
  EXPECT_EQ(localeForLanguage("de"), std::nullopt);
  // Qt's own locale for "en" would be en-US and for "zh" zh-Hans-CN; the frame keeps the short tags.
  EXPECT_EQ(localeForLanguage("en")->tag(), "en");
  EXPECT_EQ(localeForLanguage("zh")->tag(), "zh-CN");

  struct Case {
    QStringList platform;
    const char* frame;
  };
  const Case cases[] = {
      {{"zh-Hans-CN"}, "zh-CN"}, {{"zh_TW"}, "zh-CN"},          {{"en-US"}, "en"},
      {{"fr-CA"}, "fr"},         {{"de-DE"}, "en"},             {{}, "en"},
      {{"de-DE", "ru-RU"}, "ru"}, {{"pt-BR", "ms-MY"}, "ms"},   {{"xx-CN"}, "zh-CN"},
      {{"th", "th-TH"}, "th"},   {{"de-TH", "fr"}, "fr"},       {{"en-GB", "en-US", "zh-CN"}, "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveFrameLocale(c.platform).tag(), c.frame) << c.platform.join(',').toStdString();
  }
}

#if !defined(_WIN32)
TEST(PlatformLocaleTest, TheMessageLocaleOfTheEnvironment) {
  overridePlatformLocaleTags(std::nullopt);
  const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG"), qgetenv("LANGUAGE")};
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
    QStringList tags;
  };
  const Case cases[] = {
      {"", "", "zh_CN.UTF-8", "", {"zh-CN"}},
      {"", "", "de_DE.UTF-8@euro", "", {"de-DE"}},
      {"fr_FR.UTF-8", "", "de_DE.UTF-8", "", {"fr-FR"}},
      {"", "th_TH", "de_DE.UTF-8", "", {"th-TH"}},
      {"", "", "de_DE.UTF-8", "ru:fr_CA", {"ru", "fr-CA"}},
      {"", "", "C", "ru", {}},
      {"C.UTF-8", "", "zh_CN.UTF-8", "", {}},
      {"", "", "", "", {}},
  };
  for (const Case& c : cases) {
    qputenv("LC_ALL", c.lcAll);
    qputenv("LC_MESSAGES", c.lcMessages);
    qputenv("LANG", c.lang);
    qputenv("LANGUAGE", c.language);
    EXPECT_EQ(platformLocaleTags(), c.tags) << c.lcAll << "|" << c.lcMessages << "|" << c.lang << "|" << c.language;
  }
  qputenv("LC_ALL", saved[0]);
  qputenv("LC_MESSAGES", saved[1]);
  qputenv("LANG", saved[2]);
  qputenv("LANGUAGE", saved[3]);
}
#endif

}  // namespace
}  // namespace kv::ui
