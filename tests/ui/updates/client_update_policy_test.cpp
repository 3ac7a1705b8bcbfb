#include "updates/client_update_policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace kv::ui {
namespace {

const QString kId = QString(64, QLatin1Char('a'));
const QString kSite = QStringLiteral("https://") + kReleaseWebsiteHost;

QVariantMap facts() {
  return {{"platform", "windows"}, {"channel", "website"}, {"architecture", "x64"},
          {"version", "0.1.18"},   {"build", "33"},        {"os", "10.0"}};
}

QVariantMap release() {
  return {{"id", kId},
          {"platform", "windows"},
          {"channel", "website"},
          {"architecture", "x64"},
          {"version", "0.1.19"},
          {"build", "34"},
          {"minimumOS", "10.0"},
          {"url", kSite + "/downloads/kestrova-0.1.19.exe"},
          {"notes", QVariantMap{{"en", "Faster start."}, {"fr", "Démarrage plus rapide."}}}};
}

TEST(UpdateVersion, AcceptsOneToThreePlainPartsAndComparesThemPadded) {
  struct Row {
    const char* text;
    std::optional<UpdateVersion> value;
  };
  const Row rows[] = {
      {"1", UpdateVersion{1, 0, 0}},        {"1.2", UpdateVersion{1, 2, 0}}, {"1.2.3", UpdateVersion{1, 2, 3}},
      {"0.0.0", UpdateVersion{0, 0, 0}},    {"999.0.10", UpdateVersion{999, 0, 10}},
      {"1.2.3.4", std::nullopt},            {"01.2", std::nullopt},          {"1.", std::nullopt},
      {"1000", std::nullopt},               {"", std::nullopt},              {"1.2\n", std::nullopt},
      {" 1.2", std::nullopt},               {"1.-2", std::nullopt},          {"a.b", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(updateVersion(QString::fromUtf8(r.text)), r.value) << r.text;

  struct Compare {
    const char* a;
    const char* b;
    std::optional<int> sign;
  };
  const Compare comparisons[] = {
      {"10", "10.0.0", 0}, {"1.2", "1.10", -1}, {"0.1.19", "0.1.18", 1}, {"2", "1.999.999", 1},
      {"1.2.3.4", "1", std::nullopt}, {"1", "", std::nullopt},
  };
  for (const Compare& c : comparisons) {
    const auto result = compareUpdateVersions(c.a, c.b);
    ASSERT_EQ(result.has_value(), c.sign.has_value()) << c.a << " vs " << c.b;
    if (result) {
      EXPECT_EQ((*result > 0) - (*result < 0), *c.sign) << c.a << " vs " << c.b;
    }
  }
}

TEST(ValidUpdateURL, AcceptsOnlyPlainHttpsPagesOfTheReleaseWebsite) {
  struct Row {
    QString link;
    bool valid;
  };
  const QString longPath = kSite + "/downloads/";
  const Row rows[] = {
      {kSite + "/", true},
      {kSite + "/index.html", true},
      {kSite + "/downloads/kestrova-setup.exe", true},
      {kSite, false},  // no path at all
      {kSite + "/other", false},
      {kSite + "/downloads/../secret", false},
      {"HTTPS://" + kReleaseWebsiteHost.toUpper() + "/", true},
      {"http://" + kReleaseWebsiteHost + "/", false},
      {kSite + ":443/", false},
      {kSite + "/#", false},
      {kSite + "/?", false},
      {kSite + "/?v=1", false},
      {"https://user@" + kReleaseWebsiteHost + "/", false},
      {"https://@" + kReleaseWebsiteHost + "/", false},
      {"https://elsewhere.example/downloads/x", false},
      {longPath + QString(500 - longPath.size(), QLatin1Char('a')), true},
      {longPath + QString(501 - longPath.size(), QLatin1Char('a')), false},
  };
  for (const Row& r : rows) EXPECT_EQ(validUpdateURL("windows", "website", r.link), r.valid) << r.link.toStdString();
  EXPECT_FALSE(validUpdateURL("windows", "store", kSite + "/")) << "only the website channel has links";
}

TEST(ClientRelease, AcceptsOnlyANewerReleaseThatFitsThisInstallation) {
  using Edit = std::function<void(QVariantMap& release, QVariantMap& facts)>;
  auto set = [](const char* key, QVariant value) {
    return Edit([key, value](QVariantMap& r, QVariantMap&) { r.insert(key, value); });
  };
  auto installed = [](const char* key, QVariant value) {
    return Edit([key, value](QVariantMap&, QVariantMap& f) { f.insert(key, value); });
  };
  auto notes = [](QVariantMap value) { return Edit([value](QVariantMap& r, QVariantMap&) { r.insert("notes", value); }); };
  struct Row {
    const char* what;
    Edit edit;
    bool accepted;
  };
  QVariantMap sevenNotes;
  for (const char* code : {"en", "zh", "th", "ms", "ru", "fr", "de"}) sevenNotes.insert(code, "x");
  QVariantMap sixNotes = sevenNotes;
  sixNotes.remove("de");
  const Row rows[] = {
      {"as offered", [](QVariantMap&, QVariantMap&) {}, true},
      // Builds: the plain decimal form of 1 to 2147483647 only.
      {"build 1", set("build", "1"), true},
      {"build 2147483647", set("build", "2147483647"), true},
      {"build 033", set("build", "033"), false},
      {"build 0", set("build", "0"), false},
      {"build +33", set("build", "+33"), false},
      {"build 2147483648", set("build", "2147483648"), false},
      {"build as a number", set("build", 34), false},
      // Newer than 0.1.18 (33).
      {"0.1.18 (34)", set("version", "0.1.18"), true},
      {"0.1.18 (33)", [](QVariantMap& r, QVariantMap&) { r.insert("version", "0.1.18"); r.insert("build", "33"); }, false},
      {"0.1.19 (1)", set("build", "1"), true},
      {"0.1.17 (99)", [](QVariantMap& r, QVariantMap&) { r.insert("version", "0.1.17"); r.insert("build", "99"); }, false},
      {"same version, unreadable installed build",
       [](QVariantMap& r, QVariantMap& f) { r.insert("version", "0.1.18"); r.insert("build", "2147483647"); f.insert("build", "x"); },
       false},
      {"invalid version", set("version", "0.1.19.1"), false},
      // This installation exactly.
      {"other platform", set("platform", "linux"), false},
      {"other channel", set("channel", "store"), false},
      {"other architecture", set("architecture", "arm64"), false},
      {"minimum OS above the installed", set("minimumOS", "10.1"), false},
      {"minimum OS equal to the installed", set("minimumOS", "10"), true},
      {"installed OS unreadable", installed("os", "10.0.22631.1"), false},
      // Id and link.
      {"id in upper case", set("id", kId.toUpper()), false},
      {"id of 63 digits", set("id", kId.left(63)), false},
      {"id with a line feed", set("id", kId + "\n"), false},
      {"link with a port", set("url", kSite + ":443/downloads/x.exe"), false},
      {"missing link", [](QVariantMap& r, QVariantMap&) { r.remove("url"); }, false},
      // Notes.
      {"six notes", notes(sixNotes), true},
      {"seven notes", notes(sevenNotes), false},
      {"no English note", notes({{"fr", "x"}}), false},
      {"blank English note", notes({{"en", " \t\n"}}), false},
      {"a note of 2000 bytes", notes({{"en", QString(1000, QChar(0x00e9))}}), true},
      {"a note over 2000 bytes", notes({{"en", "x"}, {"zh", QString(667, QChar(0x4e2d))}}), false},
      {"a note that is no text", notes({{"en", "x"}, {"fr", 1}}), false},
      {"notes as a list", set("notes", QVariantList{"x"}), false},
  };
  for (const Row& r : rows) {
    QVariantMap offered = release();
    QVariantMap installation = facts();
    r.edit(offered, installation);
    EXPECT_EQ(ClientRelease::parse(offered, installation).has_value(), r.accepted) << r.what;
  }
  EXPECT_FALSE(ClientRelease::parse(QVariant(), facts()));
  EXPECT_FALSE(ClientRelease::parse(QVariant::fromValue(nullptr), facts()));
  EXPECT_FALSE(ClientRelease::parse(QVariant("release"), facts()));
}

TEST(ClientRelease, KeepsTheObjectAndFallsBackToTheEnglishNote) {
  const auto accepted = ClientRelease::parse(release(), facts());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id(), kId);
  EXPECT_EQ(accepted->version(), "0.1.19");
  EXPECT_EQ(accepted->build(), "34");
  EXPECT_EQ(accepted->url(), kSite + "/downloads/kestrova-0.1.19.exe");
  EXPECT_EQ(accepted->notes("fr"), "Démarrage plus rapide.");
  EXPECT_EQ(accepted->notes("th"), "Faster start.");
  EXPECT_EQ(accepted->object(), release());
}

TEST(UpdateState, KeepsOnlyWellTypedTimesAndIdButEveryOtherKey) {
  const QVariantMap stored{{"lastCheck", qint64{1'700'000'000'000}},
                           {"lastSuccess", "yesterday"},
                           {"snoozedAt", true},
                           {"snoozedRelease", 7},
                           {"release", QVariant::fromValue(nullptr)},
                           {"future", QVariantMap{{"kept", 1}}}};
  EXPECT_EQ(cleanUpdateState(stored), (QVariantMap{{"lastCheck", qint64{1'700'000'000'000}},
                                                   {"release", QVariant::fromValue(nullptr)},
                                                   {"future", QVariantMap{{"kept", 1}}}}));
  const QVariantMap wellTyped{{"lastSuccess", 1.5e12}, {"snoozedAt", 12}, {"snoozedRelease", kId}};
  EXPECT_EQ(cleanUpdateState(wellTyped), wellTyped);
  EXPECT_EQ(cleanUpdateState({{"lastCheck", std::numeric_limits<double>::infinity()}}), QVariantMap());
}

constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kHour = 3'600'000;

TEST(UpdateTimes, QueriesOncePerDayRemembersForADayAndPutsOffForAWeek) {
  struct Due {
    const char* what;
    QVariantMap state;
    bool manual;
    bool due;
  };
  const Due dues[] = {
      {"never checked", {}, false, true},
      {"23 h ago", {{"lastCheck", kNow - 23 * kHour}}, false, false},
      {"24 h ago", {{"lastCheck", kNow - 24 * kHour}}, false, true},
      {"clock set back", {{"lastCheck", kNow + 1}}, false, true},
      {"below 1", {{"lastCheck", 0}}, false, true},
      {"manual 1 ms after", {{"lastCheck", kNow - 1}}, true, true},
  };
  for (const Due& d : dues) EXPECT_EQ(updateQueryDue(d.state, kNow, d.manual), d.due) << d.what;

  EXPECT_TRUE(rememberedReleaseFresh({{"lastSuccess", kNow - 23 * kHour}}, kNow));
  EXPECT_FALSE(rememberedReleaseFresh({{"lastSuccess", kNow - 24 * kHour}}, kNow));
  EXPECT_FALSE(rememberedReleaseFresh({{"lastSuccess", kNow - 25 * kHour}}, kNow));
  EXPECT_FALSE(rememberedReleaseFresh({{"lastSuccess", kNow + 1}}, kNow));
  EXPECT_FALSE(rememberedReleaseFresh({}, kNow));

  const QVariantMap snoozed{{"snoozedRelease", kId}, {"snoozedAt", kNow}};
  EXPECT_TRUE(updateSnoozed(snoozed, kId, kNow));
  EXPECT_TRUE(updateSnoozed(snoozed, kId, kNow + kUpdateSnoozeMs - 1));
  EXPECT_FALSE(updateSnoozed(snoozed, kId, kNow + kUpdateSnoozeMs));
  EXPECT_FALSE(updateSnoozed(snoozed, kId, kNow - 1)) << "put off in the future";
  EXPECT_FALSE(updateSnoozed(snoozed, QString(64, QLatin1Char('b')), kNow)) << "another release";
  EXPECT_FALSE(updateSnoozed({{"snoozedRelease", kId}}, kId, kNow)) << "without a time it is long ago";

  EXPECT_FALSE(updateAttemptTooRecent(std::nullopt, kNow));
  EXPECT_TRUE(updateAttemptTooRecent(kNow - 4'999, kNow));
  EXPECT_FALSE(updateAttemptTooRecent(kNow - 5'000, kNow));
  EXPECT_FALSE(updateAttemptTooRecent(kNow + 1, kNow));
}

}  // namespace
}  // namespace kv::ui
