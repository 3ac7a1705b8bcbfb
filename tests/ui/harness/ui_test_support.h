#pragma once
// Helpers for UI tests: a channel whose calls the test answers itself, and finding, clicking and
// waiting for QML items without a wall-clock budget the test depends on.

#include "channel/method_channel.h"
#include "text_layout.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <deque>
#include <functional>
#include <utility>

namespace kv::ui::testing {

// Keeps every call pending until the test answers it, oldest first per method; answering after
// the call returned keeps the channel's promise of never answering inside invokeMethod.
class ScriptedChannel final : public MethodChannel {
 public:
  struct Call {
    QString method;
    QVariant arguments;
    ReplyFn reply;
  };

  void invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) override {
    sent.push_back({method, arguments, {}});
    pending.push_back({method, arguments, std::move(reply)});
  }

  int pendingCount(const QString& method) const {
    int n = 0;
    for (const Call& call : pending) n += call.method == method ? 1 : 0;
    return n;
  }
  int sentCount(const QString& method) const {
    int n = 0;
    for (const Call& call : sent) n += call.method == method ? 1 : 0;
    return n;
  }
  // Answers the oldest pending call of `method`; false when there is none.
  bool answer(const QString& method, ChannelReply reply) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->method != method) continue;
      ReplyFn fn = std::move(it->reply);
      pending.erase(it);
      fn(std::move(reply));
      return true;
    }
    return false;
  }
  static ChannelReply failure(const QString& code, const QString& message = {}) {
    return ChannelReply(ChannelFailure::failed(code, message.isEmpty() ? std::nullopt : std::optional<QString>(message)));
  }

  std::deque<Call> pending;
  std::deque<Call> sent;  // every call in order (without its reply)
};

// Turns the event loop until `done` holds, at most `turns` times (each lets timers and
// transitions move on a little); returns whether it held.
inline bool settleUntil(const std::function<bool()>& done, int turns = 400) {
  for (int i = 0; i < turns; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QTest::qWait(5);
  }
  return done();
}

inline void settle(int turns = 5) {
  for (int i = 0; i < turns; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QTest::qWait(1);
  }
}

// Clicks the item's centre; then the pointer leaves the window, so that whatever comes under it
// once the screen changes is not left hovered (a tip, a highlight in a picture). The click may
// destroy the item (a row's delete button): only its window is used after it.
inline void clickItem(QQuickItem* item) {
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QQuickWindow* window = item->window();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  QTest::mouseMove(window, QPoint(-20, -20));
}

}  // namespace kv::ui::testing
