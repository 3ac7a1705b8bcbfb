#pragma once
// Helpers for tests that drive the host channel against kv_fake_host: a private log file for the
// host's input, calls whose replies are counted, and bounded waits on the event loop.

#include "ui_test_support.h"

#include "channel/method_channel.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kv::ui::testing {

// One call's outcome: how often it was answered (must end at 1) and the last answer.
struct Outcome {
  int answers = 0;
  std::optional<ChannelReply> reply;

  bool done() const { return answers > 0; }
  bool ok() const { return reply && reply->ok(); }
  QString code() const { return reply && !reply->ok() ? reply->failure().code : QString(); }
  std::optional<QString> message() const { return reply && !reply->ok() ? reply->failure().message : std::nullopt; }
  QVariant value() const { return reply ? reply->value() : QVariant(); }
};

inline std::shared_ptr<Outcome> invoke(MethodChannel& channel, const QString& method, const QVariant& arguments = {}) {
  auto outcome = std::make_shared<Outcome>();
  channel.invokeMethod(method, arguments, [outcome](ChannelReply reply) {
    ++outcome->answers;
    outcome->reply = std::move(reply);
  });
  return outcome;
}

// Runs the event loop until `condition` holds, with room for a host process to start and
// answer. The bound only keeps a broken test from hanging; nothing here depends on how fast the
// host answers.
inline bool waitUntil(const std::function<bool()>& condition) { return settleUntil(condition, 2000); }

// Arguments that tell the fake host what to do with this request (see fake_host.cpp).
inline QVariantMap fakeActions(const QByteArray& actionsJson, QVariantMap extra = {}) {
  extra.insert(QStringLiteral("fake"), QJsonDocument::fromJson(actionsJson).toVariant());
  return extra;
}

// A channel that records its calls and answers each with `answer`, at once (on the next turn of
// the event loop) or, while `hold` is set, only when the test calls release().
class RecordingChannel final : public MethodChannel {
 public:
  struct Call {
    QString method;
    QVariant arguments;
  };

  std::function<ChannelReply(const QString& method, const QVariant& arguments)> answer =
      [](const QString&, const QVariant&) { return ChannelReply(); };
  bool hold = false;

  void invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) override {
    calls_.push_back({method, arguments});
    ChannelReply result = answer(method, arguments);
    if (hold) {
      waiting_.push_back([reply = std::move(reply), result] { reply(result); });
      return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [reply = std::move(reply), result] { reply(result); }, Qt::QueuedConnection);
  }

  // Answers the oldest call still held back.
  void release() {
    if (waiting_.empty()) return;
    auto next = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    next();
  }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  std::vector<Call> calls_;
  std::vector<std::function<void()>> waiting_;
};

inline bool processGone(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A log file of the fake host's input in a folder of the test's own, named in the environment
// that every host started during the test inherits.
class FakeHostLog {
 public:
  FakeHostLog() {
    path_ = dir_.filePath(QStringLiteral("host-input.log"));
    qputenv("KV_FAKE_HOST_LOG", path_.toLocal8Bit());
  }
  ~FakeHostLog() { qunsetenv("KV_FAKE_HOST_LOG"); }

  QStringList lines() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList out = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
    return out;
  }
  // The lines the host received, without its own "#" markers.
  QStringList requests() const {
    QStringList out;
    for (const QString& line : lines()) {
      if (!line.startsWith(QLatin1Char('#'))) out << line;
    }
    return out;
  }
  int starts() const { return static_cast<int>(lines().filter(QRegularExpression(QStringLiteral("^#start "))).size()); }
  bool received(const QString& line) const { return requests().contains(line); }

  const QTemporaryDir& dir() const { return dir_; }

 private:
  QTemporaryDir dir_;
  QString path_;
};

}  // namespace kv::ui::testing
