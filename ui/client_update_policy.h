#pragma once
// Which update links the UI may open: a release page or download on the release website, over
// HTTPS and nothing else.

#include <QString>

namespace kv::ui {

// The release website; a packager for a real service changes it here.
inline const QString kReleaseWebsiteHost = QStringLiteral("kestrova.example.net");

inline constexpr qsizetype kMaxUpdateLinkLength = 500;  // UTF-16 code units

// True when `link` is an update link for this platform and distribution channel: https on the
// release website, no user information, port, query or fragment (not even empty ones), at most
// 500 characters, and a path of "/", "/index.html" or one below "/downloads/" (after dot segments
// are resolved). Only the "website" channel has links.
bool validUpdateURL(const QString& platform, const QString& channel, const QString& link);

}  // namespace kv::ui
