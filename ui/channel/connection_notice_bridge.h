#pragma once
// Forwards the connection state to the runner's reconnect notice. The runner may be slow to
// answer; states that arrive meanwhile replace each other, so it gets one call at a time and
// always the newest state next.

#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace kv::ui {

class ConnectionNoticeBridge {
 public:
  // Delivers one state; calls `done` exactly once when the delivery ended, whatever its outcome.
  using Sink = std::function<void(const QVariantMap& state, std::function<void()> done)>;

  explicit ConnectionNoticeBridge(Sink sink);
  ConnectionNoticeBridge(const ConnectionNoticeBridge&) = delete;
  ConnectionNoticeBridge& operator=(const ConnectionNoticeBridge&) = delete;

  void update(QVariantMap state);
  bool draining() const { return draining_; }

 private:
  void drain();

  Sink sink_;
  std::optional<QVariantMap> latest_;
  bool draining_ = false;
  // A delivery that ends after the bridge is gone must not touch it.
  std::shared_ptr<ConnectionNoticeBridge*> self_ = std::make_shared<ConnectionNoticeBridge*>(this);
};

}  // namespace kv::ui
