#include "updates/client_update_policy.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

namespace kv::ui {
namespace {

// The patterns are built with anchoredPattern: a plain "$" would also match before a final line
// feed, and an id or version with one appended must not pass.
bool matchesWhole(const QRegularExpression& pattern, const QString& text) { return pattern.match(text).hasMatch(); }

bool isText(const QVariant& value) { return value.typeId() == QMetaType::QString; }

// Numbers reach the state as JSON gives them: whole numbers as 64-bit integers, others as doubles.
bool isFiniteNumber(const QVariant& value) {
  const int type = value.typeId();
  if (type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::ULongLong) return true;
  return type == QMetaType::Double && std::isfinite(value.toDouble());
}

// The plain decimal form of 1 to 2,147,483,647: no sign, no leading zero, no blanks.
bool validReleaseBuild(const QString& build) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[1-9][0-9]{0,9}")));
  return matchesWhole(pattern, build) && build.toLongLong() <= std::numeric_limits<qint32>::max();
}

// The installed build as the runner reports it; one that does not read as a number makes no
// release of the same version newer.
qint64 installedBuild(const QVariant& build) {
  bool ok = false;
  const qint64 value = build.toString().toLongLong(&ok, 10);
  return ok ? value : std::numeric_limits<qint32>::max();
}

bool validNotes(const QVariantMap& notes) {
  constexpr qsizetype kMaxEntries = 6;
  constexpr qsizetype kMaxNoteBytes = 2'000;
  if (notes.size() > kMaxEntries) return false;
  for (auto it = notes.cbegin(); it != notes.cend(); ++it) {
    if (!isText(*it) || it->toString().toUtf8().size() > kMaxNoteBytes) return false;
  }
  const QVariant english = notes.value(QStringLiteral("en"));
  return isText(english) && !english.toString().trimmed().isEmpty();
}

bool sameText(const QVariantMap& a, const QVariantMap& b, const QString& key) {
  return isText(a.value(key)) && isText(b.value(key)) && a.value(key).toString() == b.value(key).toString();
}

}  // namespace

bool validUpdateURL(const QString& platform, const QString& channel, const QString& link) {
  (void)platform;  // every platform's website links follow the same rule
  if (link.size() > kMaxUpdateLinkLength) return false;
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;
  // QUrl reports "https://@host/" with an empty user name; the "@" alone is user information.
  if (!url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@'))) return false;
  if (url.hasFragment() || url.port() != -1 || url.hasQuery()) return false;
  if (channel != QLatin1String("website") || url.host() != kReleaseWebsiteHost) return false;
  // Resolved the way a browser will, so "/downloads/../x" cannot leave the downloads folder.
  const QString path = url.adjusted(QUrl::NormalizePathSegments).path();
  return path == QLatin1String("/") || path == QLatin1String("/index.html") ||
         path.startsWith(QLatin1String("/downloads/"));
}

std::optional<UpdateVersion> updateVersion(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){0,2}")));
  if (!matchesWhole(pattern, text)) return std::nullopt;
  UpdateVersion version{0, 0, 0};
  const QStringList parts = text.split(QLatin1Char('.'));
  for (qsizetype i = 0; i < parts.size(); ++i) version[static_cast<std::size_t>(i)] = parts[i].toInt();
  return version;
}

std::optional<int> compareUpdateVersions(const QString& a, const QString& b) {
  const auto left = updateVersion(a);
  const auto right = updateVersion(b);
  if (!left || !right) return std::nullopt;
  for (std::size_t i = 0; i < left->size(); ++i) {
    if ((*left)[i] != (*right)[i]) return (*left)[i] < (*right)[i] ? -1 : 1;
  }
  return 0;
}

QVariantMap cleanUpdateState(QVariantMap state) {
  for (const QString& key : {kStateLastCheck, kStateLastSuccess, kStateSnoozedAt}) {
    if (state.contains(key) && !isFiniteNumber(state.value(key))) state.remove(key);
  }
  if (state.contains(kStateSnoozedRelease) && !isText(state.value(kStateSnoozedRelease))) {
    state.remove(kStateSnoozedRelease);
  }
  return state;
}

double updateStateTime(const QVariantMap& state, const QString& key) {
  const QVariant value = state.value(key);
  return isFiniteNumber(value) ? value.toDouble() : 0;
}

bool updateQueryDue(const QVariantMap& state, qint64 now, bool manual) {
  if (manual || !state.contains(kStateLastCheck)) return true;
  const double lastCheck = updateStateTime(state, kStateLastCheck);
  const double age = static_cast<double>(now) - lastCheck;
  return lastCheck < 1 || age < 0 || age >= kUpdateQueryIntervalMs;
}

bool rememberedReleaseFresh(const QVariantMap& state, qint64 now) {
  const double lastSuccess = updateStateTime(state, kStateLastSuccess);
  const double age = static_cast<double>(now) - lastSuccess;
  return lastSuccess >= 1 && age >= 0 && age < kUpdateQueryIntervalMs;
}

bool updateSnoozed(const QVariantMap& state, const QString& id, qint64 now) {
  const QVariant snoozed = state.value(kStateSnoozedRelease);
  if (!isText(snoozed) || snoozed.toString() != id) return false;
  const double age = static_cast<double>(now) - updateStateTime(state, kStateSnoozedAt);
  return age >= 0 && age < kUpdateSnoozeMs;
}

bool updateAttemptTooRecent(std::optional<qint64> lastAttempt, qint64 now) {
  if (!lastAttempt) return false;
  const qint64 age = now - *lastAttempt;
  return age >= 0 && age < kUpdateRetryGapMs;
}

std::optional<ClientRelease> ClientRelease::parse(const QVariant& value, const QVariantMap& facts) {
  static const QRegularExpression idPattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap release = value.toMap();
  for (const char* key : {"platform", "channel", "architecture"}) {
    if (!sameText(release, facts, QLatin1String(key))) return std::nullopt;
  }
  const QVariant id = release.value(QStringLiteral("id"));
  if (!isText(id) || !matchesWhole(idPattern, id.toString())) return std::nullopt;
  for (const char* key : {"version", "build", "minimumOS", "url"}) {
    if (!isText(release.value(QLatin1String(key)))) return std::nullopt;
  }
  const QVariant notes = release.value(QStringLiteral("notes"));
  if (notes.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QString build = release.value(QStringLiteral("build")).toString();
  const QString version = release.value(QStringLiteral("version")).toString();
  const QString minimumOS = release.value(QStringLiteral("minimumOS")).toString();
  if (!validReleaseBuild(build) || !updateVersion(version) || !updateVersion(minimumOS)) return std::nullopt;
  if (!validNotes(notes.toMap())) return std::nullopt;
  const QString platform = facts.value(QStringLiteral("platform")).toString();
  const QString channel = facts.value(QStringLiteral("channel")).toString();
  if (!validUpdateURL(platform, channel, release.value(QStringLiteral("url")).toString())) return std::nullopt;

  const auto osFits = compareUpdateVersions(minimumOS, facts.value(QStringLiteral("os")).toString());
  if (!osFits || *osFits > 0) return std::nullopt;
  const auto newer = compareUpdateVersions(version, facts.value(QStringLiteral("version")).toString());
  if (!newer || *newer < 0) return std::nullopt;
  if (*newer == 0 && build.toLongLong() <= installedBuild(facts.value(QStringLiteral("build")))) return std::nullopt;
  return ClientRelease(release);
}

QString ClientRelease::id() const { return object_.value(QStringLiteral("id")).toString(); }
QString ClientRelease::version() const { return object_.value(QStringLiteral("version")).toString(); }
QString ClientRelease::build() const { return object_.value(QStringLiteral("build")).toString(); }
QString ClientRelease::url() const { return object_.value(QStringLiteral("url")).toString(); }

QString ClientRelease::notes(const QString& language) const {
  const QVariantMap notes = object_.value(QStringLiteral("notes")).toMap();
  const QVariant own = notes.value(language);
  if (own.typeId() == QMetaType::QString) return own.toString();
  return notes.value(QStringLiteral("en")).toString();
}

}  // namespace kv::ui
