#include "privacy/legal.h"

#include "channel/host_channel.h"

#include <QPointer>

namespace kv::ui {

QString supportEmailAddress() { return kSupportMailLink.mid(QStringLiteral("mailto:").size()); }

LegalActions::LegalActions(QObject* parent) : QObject(parent), channel_(hostChannel()) {}

QString LegalActions::providerLine() const {
  return kProviderName + QStringLiteral(" \u00b7 ") + supportEmailAddress();
}

void LegalActions::openLegalLink(const QString& link) {
  channel_->invokeMethod(QStringLiteral("openLegalLink"), link,
                         [self = QPointer<LegalActions>(this), link](const ChannelReply& reply) {
                           // The code and message of the failure are not shown: the page says what
                           // could not be opened, which is all the user can act on.
                           if (self && !reply.ok()) emit self->legalLinkFailed(link);
                         });
}

void LegalActions::openConnectionNotificationSettings() {
  channel_->invokeMethod(QStringLiteral("openConnectionNotificationSettings"), QVariant(),
                         [self = QPointer<LegalActions>(this)](const ChannelReply& reply) {
                           if (self && !reply.ok()) emit self->notificationSettingsFailed();
                         });
}

}  // namespace kv::ui
