#pragma once
// The host channel as the connection screen's tests need it: what the channel answers from its
// own cache ("status", "connectionError", "trafficStats") and the device facts are answered from
// fields the test sets, whenever the test pumps; every other method waits until the test answers
// it.

#include "ui_test_support.h"

#include <QSet>

namespace kv::ui::testing {

class PageChannel final : public MethodChannel {
 public:
  QString status = QStringLiteral("disconnected");
  QVariant connectionError;  // a text, or none
  QVariant traffic;          // a map, or none
  QVariant deviceId = QString(64, QLatin1Char('a'));
  QVariant identity = QVariantMap{{"identityID", QString(64, QLatin1Char('a'))}, {"recoveryRequired", false}};

  void invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) override {
    calls.invokeMethod(method, arguments, std::move(reply));
  }

  // Answers the cached and device methods until none waits.
  void pump() {
    for (bool again = true; again;) {
      again = false;
      for (const ScriptedChannel::Call& call : calls.pending) {
        if (!isAutomatic(call.method)) continue;
        const QString method = call.method;
        calls.answer(method, ChannelReply(automaticAnswer(method)));
        again = true;
        break;
      }
    }
  }

  // Answers the oldest waiting call of `method`, then pumps; false when none waits.
  bool answer(const QString& method, ChannelReply reply) {
    if (!calls.answer(method, std::move(reply))) return false;
    pump();
    return true;
  }
  bool fail(const QString& method, const QString& code, const QString& message = {}) {
    return answer(method, ScriptedChannel::failure(code, message));
  }

  int pendingCount(const QString& method) const { return calls.pendingCount(method); }
  int sentCount(const QString& method) const { return calls.sentCount(method); }
  // The host methods sent, in order, without the cached and device reads.
  QStringList hostMethods() const {
    QStringList out;
    for (const ScriptedChannel::Call& call : calls.sent) {
      if (!isAutomatic(call.method)) out << call.method;
    }
    return out;
  }
  QVariantMap lastArguments(const QString& method) const {
    for (auto it = calls.sent.rbegin(); it != calls.sent.rend(); ++it) {
      if (it->method == method) return it->arguments.toMap();
    }
    return {};
  }

  ScriptedChannel calls;

 private:
  static bool isAutomatic(const QString& method) {
    static const QSet<QString> automatic{"status", "connectionError", "trafficStats", "deviceID", "deviceIdentity"};
    return automatic.contains(method);
  }
  QVariant automaticAnswer(const QString& method) const {
    if (method == "status") return status;
    if (method == "connectionError") return connectionError;
    if (method == "trafficStats") return traffic;
    if (method == "deviceID") return deviceId;
    return identity;
  }
};

}  // namespace kv::ui::testing
