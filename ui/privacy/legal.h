#pragma once
// The two links the privacy and support page offers, and the only ones the UI opens as legal links;
// the page's actions that open them and the notification settings.

#include "channel/method_channel.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kv::ui {

inline const QString kPrivacyPolicyUrl = QStringLiteral("https://kestrova.example.net/privacy");
inline const QString kSupportMailLink = QStringLiteral("mailto:support@kestrova.example.net");

inline bool isAcceptedLegalLink(const QString& link) {
  return link == kPrivacyPolicyUrl || link == kSupportMailLink;
}

// The provider named on the privacy page, with the support address, the same in every language.
inline const QString kProviderName = QStringLiteral("Ferrowind");
QString supportEmailAddress();

// The privacy page's two ways out of the app, both answered inside the UI by the host channel:
// a legal link in the browser and the system's notification settings. A failure is announced only
// while this object (owned by the page) still exists, so a late answer after the user left the
// page shows nothing; the page puts the announcement in the failure dialog.
class LegalActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString privacyPolicyUrl READ privacyPolicyUrl CONSTANT)
  Q_PROPERTY(QString supportMailLink READ supportMailLink CONSTANT)
  Q_PROPERTY(QString providerLine READ providerLine CONSTANT)

 public:
  // Calls go to the screens' host channel (hostChannel()).
  explicit LegalActions(QObject* parent = nullptr);
  void setChannel(MethodChannel& channel) { channel_ = &channel; }

  QString privacyPolicyUrl() const { return kPrivacyPolicyUrl; }
  QString supportMailLink() const { return kSupportMailLink; }
  // The provider's name, " · " and the support address.
  QString providerLine() const;

  // "openLegalLink" with the link itself as the argument; `legalLinkFailed(link)` on any failure.
  Q_INVOKABLE void openLegalLink(const QString& link);
  // "openConnectionNotificationSettings" without arguments; `notificationSettingsFailed()` on any
  // failure.
  Q_INVOKABLE void openConnectionNotificationSettings();

 signals:
  void legalLinkFailed(const QString& link);
  void notificationSettingsFailed();

 private:
  MethodChannel* channel_;
};

}  // namespace kv::ui
