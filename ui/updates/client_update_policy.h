#pragma once
// The rules of client updates that need no channel: which release fits this installation, how
// version texts compare, which update links the UI may open, and the three time rules of the
// update state (a query at most once a day, a found release remembered for a day, a release put
// off for a week).

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <array>
#include <optional>

namespace kv::ui {

// The release website; a packager for a real service changes it here.
inline const QString kReleaseWebsiteHost = QStringLiteral("kestrova.example.net");

inline constexpr qsizetype kMaxUpdateLinkLength = 500;  // UTF-16 code units

// True when `link` is an update link for this platform and distribution channel: https on the
// release website, no user information, port, query or fragment (not even empty ones), at most
// 500 characters, and a path of "/", "/index.html" or one below "/downloads/" (after dot segments
// are resolved). Only the "website" channel has links.
bool validUpdateURL(const QString& platform, const QString& channel, const QString& link);

// A version text of one to three parts ("10", "1.2", "0.1.18"), each "0" or 1 to 999 without
// leading zeros, as its three numbers padded with zeros; none for any other text.
using UpdateVersion = std::array<int, 3>;
std::optional<UpdateVersion> updateVersion(const QString& text);
// Negative, zero or positive as `a` is older, the same or newer than `b`; none ("Invalid
// version") when either is not a version text.
std::optional<int> compareUpdateVersions(const QString& a, const QString& b);

// Time rules, in milliseconds of the system clock.
inline constexpr qint64 kUpdateQueryIntervalMs = 86'400'000;   // automatic queries, and a found release's life
inline constexpr qint64 kUpdateSnoozeMs = 604'800'000;         // "Later" hides a release this long
inline constexpr qint64 kUpdateRetryGapMs = 5'000;             // between two queries of one run

// The state's keys ("release" holds the last accepted release object, or null when the last
// successful query found none that fits).
inline const QString kStateLastCheck = QStringLiteral("lastCheck");
inline const QString kStateLastSuccess = QStringLiteral("lastSuccess");
inline const QString kStateRelease = QStringLiteral("release");
inline const QString kStateSnoozedRelease = QStringLiteral("snoozedRelease");
inline const QString kStateSnoozedAt = QStringLiteral("snoozedAt");

// The stored state as read: the three times are dropped unless they hold a finite number, the
// put-off id unless it is a text; every other key stays as it was, to be written back unchanged.
QVariantMap cleanUpdateState(QVariantMap state);
// A number of the state, 0 when it holds none.
double updateStateTime(const QVariantMap& state, const QString& key);

// Whether a query is due: always for a manual check; else when "lastCheck" is missing or below 1,
// lies in the future (the clock was set back), or is 24 h old or more.
bool updateQueryDue(const QVariantMap& state, qint64 now, bool manual);
// Whether the remembered release may still be offered: within 24 h after the query that found it.
bool rememberedReleaseFresh(const QVariantMap& state, qint64 now);
// Whether the release `id` is put off: it is the one chosen "Later" less than 7 days ago (and not
// in the future).
bool updateSnoozed(const QVariantMap& state, const QString& id, qint64 now);
// Whether a query attempted at `lastAttempt` in this run is too recent for another one.
bool updateAttemptTooRecent(std::optional<qint64> lastAttempt, qint64 now);

// A release object that fits this installation exactly and is newer than it, as the control
// server offered it.
class ClientRelease {
 public:
  // None unless `value` is a release object for the platform facts' platform, channel and
  // architecture with a valid id, version, build, minimum OS (not above the facts' "os"), update
  // link and notes, and it is newer than the installed "version" and "build".
  static std::optional<ClientRelease> parse(const QVariant& value, const QVariantMap& facts);

  QString id() const;
  QString version() const;
  QString build() const;
  QString url() const;
  // The note for `language`, else the English one.
  QString notes(const QString& language) const;
  // The whole object as received.
  const QVariantMap& object() const { return object_; }

 private:
  explicit ClientRelease(QVariantMap object) : object_(std::move(object)) {}
  QVariantMap object_;
};

}  // namespace kv::ui
