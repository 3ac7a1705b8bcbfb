#pragma once
// The one shape every channel of the UI has: a named method with arguments, answered later on the
// UI's event loop with a value or a failure. The host channel, the runner's metadata channel and
// the test fakes all implement it.

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace kv::ui {

// A failed call: a text code, a user message or none, a details map or none. `notImplemented`
// marks the answer of a channel that has no such method (it carries no code of its own).
struct ChannelFailure {
  QString code;
  std::optional<QString> message;
  std::optional<QVariantMap> details;
  bool notImplemented = false;

  static ChannelFailure failed(QString code, std::optional<QString> message = std::nullopt,
                               std::optional<QVariantMap> details = std::nullopt);
  static ChannelFailure missingMethod(const QString& method);
};

// The outcome of one call: a value (an invalid QVariant stands for "no value") or a failure.
class ChannelReply {
 public:
  ChannelReply() = default;
  ChannelReply(QVariant value) : value_(std::move(value)) {}
  ChannelReply(ChannelFailure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  const QVariant& value() const { return value_; }
  const ChannelFailure& failure() const { return *failure_; }

 private:
  QVariant value_;
  std::optional<ChannelFailure> failure_;
};

using ReplyFn = std::function<void(ChannelReply)>;

// Compact JSON text of any value (maps, lists, texts, numbers, null), as the UI sends and stores it.
QByteArray encodeJson(const QVariant& value);

class MethodChannel {
 public:
  virtual ~MethodChannel() = default;
  // Answers through `reply` exactly once, never before this call returns (always from the event
  // loop), so callers may set up their state after calling.
  virtual void invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) = 0;
};

}  // namespace kv::ui
