#include "channel/windows_host.h"

#include "texts/app_language.h"
#include "texts/client_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QProcess>

namespace kv::ui {
namespace {

struct MessageRow {
  const char* code;
  const char* english;  // null: the caller's fallback
  const char* chinese;
};

constexpr MessageRow kMessages[] = {
    {"identity_unavailable", nullptr, "无法读取设备身份，原有数据已保留。请关闭其他应用窗口后重试。"},
    {"administrator_required", nullptr, "请关闭应用，以管理员身份运行 Run-VPN-Test.cmd，再进行连接测试。"},
    {"connection_failed", nullptr, "VPN 连接失败，请稍后重试。"},
    {"network_configuration_failed", nullptr, "无法配置 Windows VPN 网卡，请查看连接诊断。"},
    {"network_recovery_required", nullptr, "网络清理未完成，请以管理员身份运行 Recover-Network.cmd。"},
    {"node_required", nullptr, "请先选择一个可用节点。"},
    {"trusted_time_unavailable",
     "Secure time verification is temporarily unavailable. Check your connection and try again.",
     "暂时无法完成安全时间验证，请检查网络后重试。"},
    {"trusted_time_invalid_proof", "Secure time verification failed. Please try again or contact support.",
     "安全时间验证失败，请重试或联系客服。"},
    {"certificate_date_invalid", nullptr, "无法验证证书有效期，请检查系统日期、时间和时区。若时间正确，请联系客服。"},
    {"busy", "Another request is still running. Wait for it to finish and retry.", "其他请求仍在处理中，请稍候再试。"},
    {"host_missing", "Windows device helper is missing. Rebuild the complete test package.",
     "缺少 Windows 设备组件，请重新编译完整测试包。"},
    {"host_unavailable", "Device service has stopped. Retry setup.", "设备服务已停止，请重新获取配置。"},
    {"host_timeout", "Request timed out. Please try again.", "请求超时，请稍后重试。"},
};

const MessageRow* messageRow(const QString& code) {
  static const QHash<QString, const MessageRow*> byCode = [] {
    QHash<QString, const MessageRow*> table;
    for (const auto& row : kMessages) table.insert(QString::fromLatin1(row.code), &row);
    return table;
  }();
  return byCode.value(code, nullptr);
}

const QString kDisconnect = QStringLiteral("disconnect");
const QString kConnect = QStringLiteral("connect");
const QString kHostUnavailable = QStringLiteral("host_unavailable");


ChannelFailure hostUnavailable() {
  return ChannelFailure::failed(kHostUnavailable, userMessage(kHostUnavailable, std::nullopt, {}));
}

// Qt keeps JSON integers apart from fractions; anything else is not an integer.
std::optional<qint64> integerOf(const QJsonValue& value) {
  const QVariant v = value.toVariant();
  if (v.typeId() != QMetaType::LongLong) return std::nullopt;
  return v.toLongLong();
}

// A member that may be absent (or null) but must be a text when present.
bool textOrAbsent(const QJsonValue& value) { return value.isString() || value.isNull() || value.isUndefined(); }
bool integerOrAbsent(const QJsonValue& value) {
  return value.isNull() || value.isUndefined() || integerOf(value).has_value();
}

std::optional<QString> textOf(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

QVariant valueOrNull(const QJsonValue& value) {
  return value.isUndefined() ? QVariant::fromValue(nullptr) : value.toVariant();
}

bool isMap(const QVariant& v) {
  const int type = v.typeId();
  return type == QMetaType::QVariantMap || type == QMetaType::QVariantHash || type == QMetaType::QJsonObject;
}

// The request line, its keys in the order the host's log and tools show them; a map library
// would sort them.
QByteArray requestLine(qint64 id, const QString& method, const QVariant& arguments, std::chrono::milliseconds deadline) {
  QByteArray line = "{\"id\":" + QByteArray::number(id);
  line += ",\"method\":" + encodeJson(method);
  line += ",\"arguments\":" + (isMap(arguments) ? encodeJson(arguments) : QByteArrayLiteral("{}"));
  line += ",\"timeoutMs\":" + QByteArray::number(qint64{deadline.count()}) + "}";
  return line;
}

}  // namespace

QString userMessage(const QString& code, std::optional<qint64> status, const QString& fallback) {
  const MessageRow* row = messageRow(code);
  if (appUsesChinese()) {
    if (status && *status > 0) return QStringLiteral("服务请求失败（HTTP %1），请稍后重试。").arg(*status);
    return row ? QString::fromUtf8(row->chinese) : QStringLiteral("操作未完成，请检查网络后重试。");
  }
  const QString language = appEffectiveLanguageCode();
  if (status && *status >= 1) {
    return clientText(QStringLiteral("Service temporarily unavailable ({status}). Please try again."), language,
                      {{QStringLiteral("status"), QStringLiteral("HTTP %1").arg(*status)}});
  }
  return clientText(row && row->english ? QString::fromUtf8(row->english) : fallback, language);
}

WindowsHelper::WindowsHelper(UiClock& clock, QString program, QObject* parent)
    : QObject(parent),
      clock_(clock),
      program_(program.isEmpty() ? defaultHostProgram() : std::move(program)),
      bridge_([this](const QVariantMap& state, std::function<void()> done) {
        if (metadata_ == nullptr) return done();
        metadata_->invokeMethod(QStringLiteral("reconnectNoticeState"), state,
                                [done = std::move(done)](const ChannelReply&) { done(); });
      }) {}

WindowsHelper::~WindowsHelper() {
  for (auto& [serial, run] : runs_) {
    run.process->disconnect(this);
    if (serial == current_) {
      // A host whose input ends shuts down in order (routes, journal); give it a moment.
      run.process->closeWriteChannel();
      run.process->waitForFinished(static_cast<int>(kHostExitWait.count()));
    }
    delete run.process;  // kills what still runs
  }
}

QString WindowsHelper::defaultHostProgram() {
#ifdef _WIN32
  const QString name = QStringLiteral("kestrova-host.exe");
#else
  const QString name = QStringLiteral("kestrova-host");
#endif
  return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

qint64 WindowsHelper::hostProcessId() const {
  const auto it = runs_.find(current_);
  return it == runs_.end() ? 0 : it->second.process->processId();
}

void WindowsHelper::answerLater(ReplyFn reply, ChannelReply result) {
  QMetaObject::invokeMethod(
      this, [reply = std::move(reply), result = std::move(result)] { reply(result); }, Qt::QueuedConnection);
}

void WindowsHelper::call(const QString& method, const QVariant& arguments, ReplyFn reply) {
  if (method == kDisconnect) noticeState(QStringLiteral("disconnecting"), std::nullopt);
  start([this, method, arguments, reply = std::move(reply)](std::optional<ChannelFailure> failed) mutable {
    if (failed) return answerLater(std::move(reply), std::move(*failed));
    send(method, arguments, std::move(reply));
  });
}

void WindowsHelper::start(StartFn done) {
  if (current_ != 0) return done(std::nullopt);
  launchWaiters_.push_back(std::move(done));
  if (launching_) return;  // concurrent first requests share one launch
  launching_ = true;
  launch();
}

void WindowsHelper::launch() {
  if (!QFileInfo(program_).isFile()) {
    return finishLaunch(ChannelFailure::failed(QStringLiteral("host_missing"),
                                userMessage(QStringLiteral("host_missing"), std::nullopt, {})));
  }
  const quint64 serial = ++lastSerial_;
  auto* process = new QProcess(this);
  process->setProgram(program_);
  process->setArguments({});
  // The host writes to standard error only just before it ends on a bad line; nobody reads it.
  process->setStandardErrorFile(QProcess::nullDevice());
  runs_[serial].process = process;
  connect(process, &QProcess::started, this, [this, serial] {
    current_ = serial;
    finishLaunch(std::nullopt);
  });
  connect(process, &QProcess::errorOccurred, this, [this, serial, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || !runs_.contains(serial)) return;
    runs_.erase(serial);
    process->deleteLater();
    finishLaunch(ChannelFailure::failed(QStringLiteral("host"), process->errorString()));
  });
  connect(process, &QProcess::readyReadStandardOutput, this, [this, serial] { onOutput(serial); });
  connect(process, &QProcess::finished, this, [this, serial] { onFinished(serial); });
  process->start(QIODevice::ReadWrite);
}

void WindowsHelper::finishLaunch(std::optional<ChannelFailure> failure) {
  launching_ = false;
  for (auto& waiter : std::exchange(launchWaiters_, {})) waiter(failure);
}

void WindowsHelper::send(const QString& method, const QVariant& arguments, ReplyFn reply) {
  if (current_ == 0) return answerLater(std::move(reply), ChannelFailure::failed(kHostUnavailable));
  const bool disconnect = method == kDisconnect;
  if (pending_.size() >= (disconnect ? kMaxPendingWithDisconnect : kMaxPending)) {
    return answerLater(std::move(reply), ChannelFailure::failed(QStringLiteral("busy"), QStringLiteral("Please wait and try again.")));
  }
  const qint64 id = nextId_++;  // used up even by a refused request: ids are never reused
  const auto deadline = method == kConnect ? kConnectDeadline : kRequestDeadline;
  QByteArray line = requestLine(id, method, arguments, deadline);
  if (line.size() > kMaxRequestLine) return answerLater(std::move(reply), ChannelFailure::failed(QStringLiteral("invalid_request")));

  Pending& entry = pending_[id];
  entry.reply = std::move(reply);
  entry.host = current_;
  entry.timer = clock_.singleShot((deadline + kExtraWait).count(), [this, id] { onTimeout(id); });
  entry.readsStatus = disconnect || method == kConnect;
  line += '\n';
  if (!write(current_, line)) killAndFail(current_);
}

bool WindowsHelper::write(quint64 serial, const QByteArray& bytes) {
  const auto it = runs_.find(serial);
  return it != runs_.end() && it->second.process->write(bytes) == bytes.size();
}

void WindowsHelper::onTimeout(qint64 id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending entry = std::move(it->second);
  pending_.erase(it);
  if (entry.host == current_) {
    const QByteArray cancel = "{\"id\":0,\"method\":\"cancelRequest\",\"cancelId\":" + QByteArray::number(id) + "}\n";
    // A host that cannot take the cancel line cannot take requests either; it is killed rather
    // than left running unseen with the per-user store locked.
    if (!write(entry.host, cancel)) killAndFail(entry.host);
  }
  answerLater(std::move(entry.reply),
              ChannelFailure::failed(QStringLiteral("host_timeout"),
                      userMessage(QStringLiteral("host_timeout"), std::nullopt, {})));
}

void WindowsHelper::onOutput(quint64 serial) {
  const auto it = runs_.find(serial);
  if (it == runs_.end()) return;
  HostRun& run = it->second;
  char buffer[kReadChunkBytes];
  while (serial == current_) {
    const qint64 n = run.process->read(buffer, sizeof buffer);
    if (n <= 0) return;
    const QString chunk = run.decoder.decode(QByteArrayView(buffer, n));
    // Output that is not UTF-8 cannot be trusted any further. The host is killed, not just
    // forgotten: a forgotten host keeps the per-user store locked, and every later host fails.
    if (run.decoder.hasError()) return killAndFail(serial);
    handleChunk(serial, chunk);
  }
  run.process->readAllStandardOutput();  // an earlier host's output is ignored
}

void WindowsHelper::handleChunk(quint64 serial, const QString& chunk) {
  HostRun& run = runs_.at(serial);
  // Checked before lines are taken out, so a chunk of many complete lines counts whole.
  if (run.unfinished.size() + chunk.size() > kMaxUnfinishedOutput) return killAndFail(serial);
  run.unfinished += chunk;
  qsizetype begin = 0;
  for (qsizetype end; (end = run.unfinished.indexOf(QLatin1Char('\n'), begin)) >= 0; begin = end + 1) {
    if (!handleLine(QStringView(run.unfinished).mid(begin, end - begin).toUtf8())) return killAndFail(serial);
    if (serial != current_) return;  // an event handler's request may have lost the host
  }
  run.unfinished.remove(0, begin);
}

bool WindowsHelper::handleLine(const QByteArray& line) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject message = doc.object();
  const std::optional<qint64> id = integerOf(message.value(QLatin1String("id")));
  const QJsonValue result = message.value(QLatin1String("result"));
  if (id == 0 && result.isObject()) return handleEvent(result.toObject());

  const auto entry = id ? pending_.find(*id) : pending_.end();
  if (entry == pending_.end()) return true;  // too late, or never asked for

  const QJsonValue errorValue = message.value(QLatin1String("error"));
  std::optional<ChannelReply> reply;
  if (errorValue.isObject()) {
    const QJsonObject e = errorValue.toObject();
    const QJsonValue code = e.value(QLatin1String("code"));
    const QJsonValue text = e.value(QLatin1String("message"));
    const QJsonValue status = e.value(QLatin1String("status"));
    // Checked before the request leaves the table, so that it fails with the others.
    if (!textOrAbsent(code) || !textOrAbsent(text) || !integerOrAbsent(status)) return false;
    const QString failureCode = textOf(code).value_or(QStringLiteral("host"));
    const QVariantMap details{{QStringLiteral("status"), valueOrNull(status)},
                              {QStringLiteral("stage"), valueOrNull(e.value(QLatin1String("stage")))},
                              {QStringLiteral("retryAfter"), valueOrNull(e.value(QLatin1String("retryAfter")))}};
    reply = ChannelReply(ChannelFailure::failed(failureCode,
                                 userMessage(failureCode, integerOf(status), textOf(text).value_or(QStringLiteral("Request failed"))),
                                 details));
  } else {
    reply = ChannelReply(result.isNull() || result.isUndefined() ? QVariant() : result.toVariant());
  }
  ReplyFn fn = std::move(entry->second.reply);
  const bool readsStatus = entry->second.readsStatus;
  pending_.erase(entry);
  if (readsStatus) {
    answerWithStatus(std::move(fn), std::move(*reply));
  } else {
    answerLater(std::move(fn), std::move(*reply));
  }
  return true;
}

// The host's status changes with a connect or disconnect, and its next state push may be up to a
// second away: the status is asked for at once and kept before the reply is handed on, so the
// screen never shows the status of before the operation once it has ended. Whatever becomes of
// that question, the reply itself is handed on.
void WindowsHelper::answerWithStatus(ReplyFn reply, ChannelReply result) {
  send(QStringLiteral("status"), QVariant(),
       [this, reply = std::move(reply), result = std::move(result)](const ChannelReply& status) {
         if (status.ok() && status.value().typeId() == QMetaType::QString) status_ = status.value().toString();
         reply(result);
       });
}

bool WindowsHelper::handleEvent(const QJsonObject& event) {
  const QString name = event.value(QLatin1String("event")).toString();
  if (name == QLatin1String("nodeProbeProgress") || name == QLatin1String("probeNetworkChanged")) {
    // A copy: the handler may replace itself while it runs.
    if (MethodCallHandler handler = handler_) handler(name, event.toVariantMap());
    return true;
  }
  // Every other event is a state push.
  const QJsonValue status = event.value(QLatin1String("status"));
  const QJsonValue errorCode = event.value(QLatin1String("errorCode"));
  if (!textOrAbsent(status) || !textOrAbsent(errorCode)) return false;
  status_ = textOf(status).value_or(QStringLiteral("unknown"));
  noticeState(status_, integerOf(event.value(QLatin1String("connectionGeneration"))));
  errorCode_ = textOf(errorCode);
  const QJsonValue traffic = event.value(QLatin1String("traffic"));
  traffic_ = traffic.isObject() ? std::optional(traffic.toObject().toVariantMap()) : std::nullopt;
  return true;
}

void WindowsHelper::killAndFail(quint64 serial) {
  if (const auto it = runs_.find(serial); it != runs_.end()) it->second.process->kill();
  fail(serial);
}

void WindowsHelper::onFinished(quint64 serial) {
  fail(serial);
  if (auto node = runs_.extract(serial)) node.mapped().process->deleteLater();
}

void WindowsHelper::fail(quint64 serial) {
  if (serial == 0 || serial != current_) return;
  current_ = 0;
  status_ = QStringLiteral("disconnected");
  noticeState(status_, std::nullopt);
  traffic_.reset();
  errorCode_ = kHostUnavailable;
  for (auto& [id, entry] : std::exchange(pending_, {})) answerLater(std::move(entry.reply), hostUnavailable());
}

void WindowsHelper::noticeState(const QString& status, std::optional<qint64> generation) {
  const QString language = appEffectiveLanguageCode();
  const QString generationText =
      QString::number(hostProcessId()) + QLatin1Char(':') + (generation ? QString::number(*generation) : QString());
  // In-process the runner reads the state by key; QVariantMap's order is the keys' own.
  bridge_.update({
      {QStringLiteral("status"), status},
      {QStringLiteral("generation"), generationText},
      {QStringLiteral("title"), clientText(QStringLiteral("VPN is reconnecting"), language)},
      {QStringLiteral("body"), clientText(QStringLiteral("Connection interrupted. Reconnecting automatically…"), language)},
  });
}

}  // namespace kv::ui
