#include "shell/elements/device_info.h"

#include <QClipboard>
#include <QGuiApplication>

namespace kv::ui {

ClipboardWriter systemClipboardWriter() {
  return [](const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    clipboard->setText(text);
    // QClipboard reports no failure of its own; a platform that refused the text reads back
    // something else.
    return clipboard->text() == text;
  };
}

DeviceInfo::DeviceInfo(QObject* parent)
    : QObject(parent), clipboard_(systemClipboardWriter()), clock_(&systemUiClock()) {}

DeviceInfo::~DeviceInfo() = default;

void DeviceInfo::setDeviceId(const QString& id) {
  if (id == deviceId_) return;
  deviceId_ = id;
  emit changed();
}

void DeviceInfo::setSupportReference(const QString& reference) {
  if (reference == supportReference_) return;
  supportReference_ = reference;
  emit changed();
}

bool DeviceInfo::showsSupportReference() const {
  return !supportReference_.isEmpty() && supportReference_ != deviceId_;
}

bool DeviceInfo::copyDeviceId() {
  if (!clipboard_ || !clipboard_(deviceId_)) {
    emit copyFailed();
    return false;
  }
  noticeTimer_ = clock_->singleShot(kCopiedNoticeMs, [this] { setCopiedNoticeShown(false); });
  setCopiedNoticeShown(true);
  return true;
}

void DeviceInfo::setCopiedNoticeShown(bool shown) {
  if (shown == copiedNoticeShown_) return;
  copiedNoticeShown_ = shown;
  emit copiedNoticeShownChanged();
}

}  // namespace kv::ui
