#pragma once
// The host channel as the connection screen's tests need it: what the channel answers from its
// own cache ("status", "connectionError", "trafficStats") and the device facts are answered from
// fields the test sets, whenever the test pumps; every other method waits until the test answers
// it.

#include "channel/method_channel.h"

#include <QSet>

#include <deque>
#include <vector>

namespace kv::ui::testing {

class PageChannel final : public MethodChannel {
 public:
  struct Call {
    QString method;
    QVariant arguments;
    ReplyFn reply;
  };

  QString status = QStringLiteral("disconnected");
  QVariant connectionError;  // a text, or none
  QVariant traffic;          // a map, or none
  QVariant deviceId = QString(64, QLatin1Char('a'));
  QVariant identity = QVariantMap{{"identityID", QString(64, QLatin1Char('a'))}, {"recoveryRequired", false}};

  void invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) override {
    sent.push_back({method, arguments, {}});
    pending.push_back({method, arguments, std::move(reply)});
  }

  // Answers the cached and device methods until none waits.
  void pump() {
    static const QSet<QString> automatic{"status", "connectionError", "trafficStats", "deviceID", "deviceIdentity"};
    for (bool again = true; again;) {
      again = false;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (!automatic.contains(it->method)) continue;
        Call call = std::move(*it);
        pending.erase(it);
        call.reply(ChannelReply(automaticAnswer(call.method)));
        again = true;
        break;
      }
    }
  }

  // Answers the oldest waiting call of `method`, then pumps; false when none waits.
  bool answer(const QString& method, ChannelReply reply) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->method != method) continue;
      ReplyFn fn = std::move(it->reply);
      pending.erase(it);
      fn(std::move(reply));
      pump();
      return true;
    }
    return false;
  }
  bool fail(const QString& method, const QString& code, const QString& message = {}) {
    return answer(method, ChannelReply(ChannelFailure::failed(
                              code, message.isEmpty() ? std::nullopt : std::optional<QString>(message))));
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
  // The host methods sent, in order, without the cached and device reads.
  QStringList hostMethods() const {
    QStringList out;
    for (const Call& call : sent) {
      if (call.method != "status" && call.method != "connectionError" && call.method != "trafficStats" &&
          call.method != "deviceID" && call.method != "deviceIdentity") {
        out << call.method;
      }
    }
    return out;
  }
  QVariantMap lastArguments(const QString& method) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->method == method) return it->arguments.toMap();
    }
    return {};
  }

  std::deque<Call> pending;
  std::vector<Call> sent;

 private:
  QVariant automaticAnswer(const QString& method) const {
    if (method == "status") return status;
    if (method == "connectionError") return connectionError;
    if (method == "trafficStats") return traffic;
    if (method == "deviceID") return deviceId;
    return identity;
  }
};

}  // namespace kv::ui::testing
