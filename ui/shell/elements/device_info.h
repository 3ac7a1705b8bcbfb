#pragma once
// What the device card decides: whether the support reference gets a row of its own, and the
// outcome of "Copy device ID" (a short confirmation, or a failure the card reports in the
// failure dialog).

#include "shell/ui_clock.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace kv::ui {

// Puts text on the system clipboard; false when the clipboard did not take it.
using ClipboardWriter = std::function<bool(const QString& text)>;
ClipboardWriter systemClipboardWriter();

class DeviceInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
  Q_PROPERTY(QString supportReference READ supportReference WRITE setSupportReference NOTIFY changed)
  Q_PROPERTY(bool showsSupportReference READ showsSupportReference NOTIFY changed)
  // True for a few seconds after the device ID was copied: the card shows its confirmation.
  Q_PROPERTY(bool copiedNoticeShown READ copiedNoticeShown NOTIFY copiedNoticeShownChanged)

 public:
  // How long the confirmation stays, as a snack bar does.
  static constexpr qint64 kCopiedNoticeMs = 4000;

  explicit DeviceInfo(QObject* parent = nullptr);
  ~DeviceInfo() override;

  QString deviceId() const { return deviceId_; }
  void setDeviceId(const QString& id);
  QString supportReference() const { return supportReference_; }
  void setSupportReference(const QString& reference);
  // The reference is the identity id the host reports; it only earns a row when it tells support
  // something the device ID does not.
  bool showsSupportReference() const;
  bool copiedNoticeShown() const { return copiedNoticeShown_; }

  // Copies the device ID. On success the confirmation shows (again, for its full time); on
  // failure `copyFailed` is emitted and nothing else changes.
  Q_INVOKABLE bool copyDeviceId();

  void setClipboardWriter(ClipboardWriter writer) { clipboard_ = std::move(writer); }
  void setClock(UiClock& clock) { clock_ = &clock; }

 signals:
  void changed();
  void copiedNoticeShownChanged();
  void copyFailed();

 private:
  void setCopiedNoticeShown(bool shown);

  QString deviceId_;
  QString supportReference_;
  bool copiedNoticeShown_ = false;
  ClipboardWriter clipboard_;
  UiClock* clock_;
  std::unique_ptr<UiTimer> noticeTimer_;
};

}  // namespace kv::ui
