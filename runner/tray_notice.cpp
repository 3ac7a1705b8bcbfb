#include "tray_notice.h"

#include <QMetaObject>

#include <mutex>

namespace kv::runner {

// Thread-safe hand-over from the worker: posting to a live QObject is safe from any thread, and
// the lock keeps the target alive for the moment of posting. Events still queued when the tray
// is destroyed are dropped with it.
class TrayNotice::Port final : public TrayPort {
 public:
  explicit Port(TrayNotice* target) : target_(target) {}

  bool show(const QString& title, const QString& text) override {
    std::lock_guard lock(mu_);
    if (target_ == nullptr) return false;
    TrayNotice* target = target_;
    QMetaObject::invokeMethod(target, [target, title, text] { target->showBalloon(title, text); },
                              Qt::QueuedConnection);
    return true;
  }

  void remove() override {
    std::lock_guard lock(mu_);
    if (target_ == nullptr) return;
    TrayNotice* target = target_;
    QMetaObject::invokeMethod(target, [target] { target->removeIcon(); }, Qt::QueuedConnection);
  }

  void detach() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }

 private:
  std::mutex mu_;
  TrayNotice* target_;
};

TrayNotice::TrayNotice(const QIcon& icon, std::function<void()> restoreWindow)
    : icon_(icon), restoreWindow_(std::move(restoreWindow)), port_(std::make_shared<Port>(this)) {
  icon_.setToolTip(QStringLiteral("Kestrova"));
  connect(&icon_, &QSystemTrayIcon::messageClicked, this, [this] { restoreWindow_(); });
  // Other mouse actions on the icon (right or double click, middle button) do nothing.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) restoreWindow_();
  });
}

TrayNotice::~TrayNotice() {
  port_->detach();
  icon_.hide();
}

std::shared_ptr<TrayPort> TrayNotice::port() const { return port_; }

void TrayNotice::showBalloon(const QString& title, const QString& text) {
  icon_.show();
  icon_.showMessage(title, text, QSystemTrayIcon::Information);
}

void TrayNotice::removeIcon() { icon_.hide(); }

}  // namespace kv::runner
