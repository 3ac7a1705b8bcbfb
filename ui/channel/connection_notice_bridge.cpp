#include "channel/connection_notice_bridge.h"

namespace kv::ui {

ConnectionNoticeBridge::ConnectionNoticeBridge(Sink sink) : sink_(std::move(sink)) {}

void ConnectionNoticeBridge::update(QVariantMap state) {
  latest_ = std::move(state);
  if (!draining_) drain();
}

void ConnectionNoticeBridge::drain() {
  if (!latest_) {
    draining_ = false;
    return;
  }
  draining_ = true;
  QVariantMap state = std::move(*latest_);
  latest_.reset();
  // A failed delivery is not retried: the next state push brings a fresh state anyway.
  sink_(state, [self = std::weak_ptr<ConnectionNoticeBridge*>(self_)] {
    if (auto alive = self.lock()) (*alive)->drain();
  });
}

}  // namespace kv::ui
