#pragma once
// The UI's side of the host process: starts kestrova-host when a request needs it, sends each
// request as one JSON line on its standard input and matches the reply lines on its standard
// output, enforces the UI's own limits and waits, keeps what the host's state pushes say, hands
// the host's probe events to one handler, and turns every failure into a channel failure with a
// user message in the interface language.

#include "channel/connection_notice_bridge.h"
#include "channel/method_channel.h"
#include "shell/ui_clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QJsonObject;
class QProcess;

namespace kv::ui {

// Receives the host's events: the event's name and the whole event object.
using MethodCallHandler = std::function<void(const QString& method, const QVariant& arguments)>;

// The user message for a failure code. Chinese screens get the Chinese text of the code (an HTTP
// status above zero gives the Chinese HTTP sentence); otherwise the English text of the code, or
// `fallback` for a code without one, or the service sentence for a status of 1 or more, each
// translated for the interface language.
QString userMessage(const QString& code, std::optional<qint64> status, const QString& fallback);

class WindowsHelper final : public QObject {
 public:
  static constexpr std::size_t kMaxPending = 16;
  static constexpr std::size_t kMaxPendingWithDisconnect = 17;  // a disconnect is never crowded out
  static constexpr qsizetype kMaxRequestLine = 900'000;         // UTF-8 bytes, line feed not counted
  // UTF-16 code units the host may write without a line feed; its longest line is 900,000 bytes.
  static constexpr qsizetype kMaxUnfinishedOutput = 1'000'000;
  // Output is read and checked in chunks of this size, so a healthy host whose lines merged in one
  // read is never taken for one that writes without end.
  static constexpr qint64 kReadChunkBytes = 65'536;
  static constexpr std::chrono::milliseconds kConnectDeadline{90'000};  // given to the host
  static constexpr std::chrono::milliseconds kRequestDeadline{35'000};  // given to the host
  static constexpr std::chrono::milliseconds kExtraWait{5'000};  // the UI waits this much longer
  // How long a helper that is torn down waits for its host to end after closing its input.
  static constexpr std::chrono::milliseconds kHostExitWait{5'000};

  // `program`: the host executable; empty means kestrova-host beside the UI's executable.
  explicit WindowsHelper(UiClock& clock, QString program = {}, QObject* parent = nullptr);
  ~WindowsHelper() override;

  // Sends one request to the host (started first if none runs) and answers through `reply`
  // exactly once, always from the event loop.
  void call(const QString& method, const QVariant& arguments, ReplyFn reply);

  void setEventHandler(MethodCallHandler handler) { handler_ = std::move(handler); }
  // The runner's metadata channel, which receives the reconnect notice states; may stay null.
  void setMetadataChannel(MethodChannel* metadata) { metadata_ = metadata; }
  MethodChannel* metadataChannel() const { return metadata_; }

  // What the latest state push said ("disconnected", no traffic, no error code before the
  // first; "disconnected" with "host_unavailable" after a host was lost).
  const QString& cachedStatus() const { return status_; }
  const std::optional<QVariantMap>& cachedTraffic() const { return traffic_; }
  const std::optional<QString>& cachedErrorCode() const { return errorCode_; }

  // The process id of the running host, 0 when none runs.
  qint64 hostProcessId() const;

  // Hands the runner the connection state for its reconnect notice, the newest state winning.
  void noticeState(const QString& status, std::optional<qint64> generation);

  // Answers `reply` on the next turn of the event loop (dropped if this helper is gone by then).
  void answerLater(ReplyFn reply, ChannelReply result);

  static QString defaultHostProgram();

 private:
  struct HostRun {
    QProcess* process = nullptr;  // a child of the helper; deleted once it has ended
    QStringDecoder decoder{QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom};
    QString unfinished;           // output after the last line feed
  };
  struct Pending {
    ReplyFn reply;
    quint64 host = 0;  // the run the request was written to
    std::unique_ptr<UiTimer> timer;
    bool readsStatus = false;  // a connect or disconnect: the status is read with its reply
  };
  using StartFn = std::function<void(std::optional<ChannelFailure>)>;

  void start(StartFn done);
  void launch();
  void finishLaunch(std::optional<ChannelFailure> failure);
  void send(const QString& method, const QVariant& arguments, ReplyFn reply);
  void onTimeout(qint64 id);
  void onOutput(quint64 serial);
  void onFinished(quint64 serial);
  void handleChunk(quint64 serial, const QString& chunk);
  bool handleLine(const QByteArray& line);
  bool handleEvent(const QJsonObject& event);
  void answerWithStatus(ReplyFn reply, ChannelReply result);
  bool write(quint64 serial, const QByteArray& bytes);
  void killAndFail(quint64 serial);
  void fail(quint64 serial);

  UiClock& clock_;
  QString program_;
  MethodCallHandler handler_;
  MethodChannel* metadata_ = nullptr;
  QString status_ = QStringLiteral("disconnected");
  std::optional<QVariantMap> traffic_;
  std::optional<QString> errorCode_;
  std::map<quint64, HostRun> runs_;  // every host process not yet ended, by launch serial
  quint64 current_ = 0;              // serial of the current host, 0 when none
  quint64 lastSerial_ = 0;
  bool launching_ = false;
  std::vector<StartFn> launchWaiters_;
  std::map<qint64, Pending> pending_;  // ids only grow, so this is also the order of sending
  qint64 nextId_ = 1;
  ConnectionNoticeBridge bridge_;
};

}  // namespace kv::ui
