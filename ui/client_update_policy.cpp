#include "client_update_policy.h"

#include <QUrl>

namespace kv::ui {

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

}  // namespace kv::ui
