#include "channel/local_methods.h"

#include "host/platform/folder.h"

#include "texts/app_language.h"
#include "updates/client_update_policy.h"
#include "privacy/legal.h"
#include "channel/windows_host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kv::ui {
namespace {

const QString kLanguageFile = QStringLiteral("interface-language.txt");
const QString kUpdateStateFile = QStringLiteral("client-update.json");
const QString kUpdateStateTemp = QStringLiteral("client-update.json.tmp");


// A file-system failure, passed on with the system's own description.
ChannelFailure fileFailure(const QString& what, const QString& path, const QString& reason) {
  return ChannelFailure::failed(QStringLiteral("host"), QStringLiteral("%1 %2: %3").arg(what, QDir::toNativeSeparators(path), reason));
}

ChannelFailure languageUnavailable() {
  return ChannelFailure::failed(QStringLiteral("language_save_failed"), QStringLiteral("Application data is unavailable"));
}

struct SmallFile {
  std::optional<QByteArray> bytes;  // none: missing, not a file, or over the limit
  std::optional<ChannelFailure> failed;
};

SmallFile readSmallFile(const QString& path, qint64 limit) {
  const QFileInfo info(path);
  if (!info.isFile() || info.size() > limit) return {};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {std::nullopt, fileFailure(QStringLiteral("Cannot read"), path, file.errorString())};
  QByteArray bytes = file.read(limit + 1);  // the file may have grown since it was measured
  if (file.error() != QFileDevice::NoError) return {std::nullopt, fileFailure(QStringLiteral("Cannot read"), path, file.errorString())};
  if (bytes.size() > limit) return {};
  return {std::move(bytes), std::nullopt};
}

bool syncToDisk(QFile& file) {
  if (!file.flush()) return false;
#ifdef _WIN32
  return ::_commit(file.handle()) == 0;
#else
  return ::fsync(file.handle()) == 0;
#endif
}

// Replaces the file's content with `bytes` and flushes it to the disk.
std::optional<ChannelFailure> writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !syncToDisk(file)) {
    return fileFailure(QStringLiteral("Cannot write"), path, file.errorString());
  }
  return std::nullopt;
}

std::optional<ChannelFailure> createFolder(const QString& folder) {
  if (QDir().mkpath(folder)) return std::nullopt;
  return fileFailure(QStringLiteral("Cannot create"), folder, QStringLiteral("the folder could not be created"));
}

bool isMap(const QVariant& v) {
  return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

std::filesystem::path fsPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

// The codes of the user-message table bring their own English text; these have none there.
QString connectionErrorDefault(const QString& code) {
  if (code == QLatin1String("connection_failed")) return QStringLiteral("VPN connection failed. Please try again.");
  if (code == QLatin1String("network_recovery_required")) {
    return QStringLiteral("Network cleanup could not complete. Run Recover-Network.cmd as administrator.");
  }
  return QStringLiteral("Unable to complete the request. Please retry.");
}

}  // namespace

LinkLauncher systemLinkLauncher() {
  return [](const QString& link) {
#ifdef _WIN32
    const QString root = qEnvironmentVariable("SystemRoot");
    if (root.isEmpty()) return false;
    return QProcess::startDetached(root + QStringLiteral("\\System32\\rundll32.exe"),
                                   {QStringLiteral("url.dll,FileProtocolHandler"), link});
#else
    return QProcess::startDetached(QStringLiteral("xdg-open"), {link});
#endif
  };
}

std::optional<QString> uiDataFolder() {
  // The host's own rule, so that both always agree about where the files are.
  auto folder = platform::appDataFolder();
  if (!folder) return std::nullopt;
  return QString::fromStdString(platform::pathText(*folder)) + QLatin1Char('/');
}

LocalMethods::LocalMethods(WindowsHelper& helper)
    : helper_(helper), launcher_(systemLinkLauncher()), context_(std::make_unique<QObject>()),
      files_(std::make_unique<QThreadPool>()) {
  files_->setMaxThreadCount(1);
  files_->setExpiryTimeout(-1);  // one thread kept for the UI's life instead of one per burst
}

LocalMethods::~LocalMethods() {
  files_->waitForDone();
  files_.reset();
  context_.reset();
}

void LocalMethods::answerFromFileThread(std::function<ChannelReply()> work, ReplyFn reply) {
  // The reply stays on this thread; only the work (plain values) crosses to the file thread.
  auto* watcher = new QFutureWatcher<ChannelReply>(context_.get());
  QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, reply = std::move(reply)] {
    watcher->deleteLater();
    reply(watcher->result());
  });
  watcher->setFuture(QtConcurrent::run(files_.get(), std::move(work)));
}

bool LocalMethods::handles(const QString& method) {
  static const QStringList methods{"getLanguagePreference",
                                   "setLanguagePreference",
                                   "openConnectionNotificationSettings",
                                   "clientUpdateInfo",
                                   "saveClientUpdateState",
                                   "openClientUpdate",
                                   "status",
                                   "trafficStats",
                                   "connectionError",
                                   "openLegalLink"};
  return methods.contains(method);
}

void LocalMethods::invoke(const QString& method, const QVariant& arguments, ReplyFn reply) {
  if (method == QLatin1String("clientUpdateInfo")) return clientUpdateInfo(std::move(reply));
  if (method == QLatin1String("getLanguagePreference")) return languagePreference(std::move(reply));
  if (method == QLatin1String("setLanguagePreference")) return setLanguagePreference(arguments, std::move(reply));
  if (method == QLatin1String("saveClientUpdateState")) return saveClientUpdateState(arguments, std::move(reply));
  if (method == QLatin1String("openConnectionNotificationSettings")) {
    return callRunner(method, QVariant(), [reply = std::move(reply)](const ChannelReply& answer) {
      reply(answer.ok() ? ChannelReply() : answer);
    });
  }
  ChannelReply answer;
  if (method == QLatin1String("openClientUpdate")) {
    answer = openClientUpdate(arguments);
  } else if (method == QLatin1String("openLegalLink")) {
    answer = openLegalLink(arguments);
  } else if (method == QLatin1String("status")) {
    answer = ChannelReply(helper_.cachedStatus());
  } else if (method == QLatin1String("trafficStats")) {
    const auto& traffic = helper_.cachedTraffic();
    answer = ChannelReply(traffic ? QVariant(*traffic) : QVariant());
  } else if (method == QLatin1String("connectionError")) {
    answer = connectionError();
  } else {
    answer = ChannelReply(ChannelFailure::missingMethod(method));
  }
  helper_.answerLater(std::move(reply), std::move(answer));
}

void LocalMethods::languagePreference(ReplyFn reply) {
  const auto folder = uiDataFolder();
  if (!folder) return helper_.answerLater(std::move(reply), languageUnavailable());
  answerFromFileThread(
      [path = *folder + kLanguageFile]() -> ChannelReply {
        const SmallFile file = readSmallFile(path, kMaxLanguageFileBytes);
        if (file.failed) return *file.failed;
        QString value = QStringLiteral("system");
        if (file.bytes) {
          QStringDecoder utf8(QStringDecoder::Utf8);
          const QString text = utf8.decode(*file.bytes);
          if (utf8.hasError()) return fileFailure(QStringLiteral("Cannot read"), path, QStringLiteral("not UTF-8 text"));
          value = text.trimmed();
        }
        return ChannelReply(isLanguageCode(value) ? value : QStringLiteral("system"));
      },
      std::move(reply));
}

void LocalMethods::setLanguagePreference(const QVariant& arguments, ReplyFn reply) {
  const auto folder = uiDataFolder();
  if (!folder) return helper_.answerLater(std::move(reply), languageUnavailable());
  const QVariant language = arguments.toMap().value(QStringLiteral("language"));
  if (!isMap(arguments) || language.typeId() != QMetaType::QString ||
      !isLanguageCode(language.toString())) {
    return helper_.answerLater(std::move(reply),
                               ChannelFailure::failed(QStringLiteral("invalid_language"), QStringLiteral("Invalid language")));
  }
  answerFromFileThread(
      [folder = *folder, bytes = language.toString().toUtf8()]() -> ChannelReply {
        if (auto failed = createFolder(folder)) return *failed;
        if (auto failed = writeFile(folder + kLanguageFile, bytes)) return *failed;
        return {};
      },
      std::move(reply));
}

void LocalMethods::clientUpdateInfo(ReplyFn reply) {
  const auto folder = uiDataFolder();
  if (!folder) return helper_.answerLater(std::move(reply), ChannelFailure::failed(QStringLiteral("update_state_unavailable")));
  callRunner(QStringLiteral("clientUpdateInfo"), QVariant(),
             [this, alive = QPointer<QObject>(context_.get()), path = *folder + kUpdateStateFile,
              reply = std::move(reply)](const ChannelReply& runner) mutable {
               if (!runner.ok()) return reply(runner);
               if (!alive) return;  // the channel is gone, and with it whoever asked
               answerFromFileThread(
                   [path]() -> ChannelReply {
                     // An unreadable, oversized or broken state file reads as no state at all.
                     QVariantMap state;
                     const SmallFile file = readSmallFile(path, kMaxUpdateStateBytes);
                     QJsonParseError error;
                     const QJsonDocument doc = QJsonDocument::fromJson(file.bytes.value_or(QByteArray()), &error);
                     if (file.bytes && error.error == QJsonParseError::NoError && doc.isObject()) {
                       state = doc.object().toVariantMap();
                     }
                     return ChannelReply(QVariant(state));
                   },
                   [answer = runner.value().toMap(), reply = std::move(reply)](const ChannelReply& state) mutable {
                     answer.insert(QStringLiteral("state"), state.value());
                     reply(ChannelReply(answer));
                   });
             });
}

void LocalMethods::saveClientUpdateState(const QVariant& arguments, ReplyFn reply) {
  const auto folder = uiDataFolder();
  if (!folder) return helper_.answerLater(std::move(reply), ChannelFailure::failed(QStringLiteral("update_state_unavailable")));
  QByteArray text = encodeJson(arguments);
  if (text.size() > kMaxUpdateStateBytes) {
    return helper_.answerLater(std::move(reply), ChannelFailure::failed(QStringLiteral("invalid_update_state")));
  }
  answerFromFileThread(
      [folder = *folder, text = std::move(text)]() -> ChannelReply {
        if (auto failed = createFolder(folder)) return *failed;
        const QString temp = folder + kUpdateStateTemp;
        const QString target = folder + kUpdateStateFile;
        if (auto failed = writeFile(temp, text)) {
          QFile::remove(temp);
          return *failed;
        }
        // Renamed over the old file so that a reader never sees half a state.
        std::error_code ec;
        std::filesystem::rename(fsPath(temp), fsPath(target), ec);
        if (ec) {
          QFile::remove(temp);
          return fileFailure(QStringLiteral("Cannot replace"), target, QString::fromStdString(ec.message()));
        }
        return {};
      },
      std::move(reply));
}

void LocalMethods::callRunner(const QString& method, const QVariant& arguments, ReplyFn reply) {
  MethodChannel* metadata = helper_.metadataChannel();
  if (metadata == nullptr) return helper_.answerLater(std::move(reply), ChannelFailure::missingMethod(method));
  metadata->invokeMethod(method, arguments, std::move(reply));
}

ChannelReply LocalMethods::openClientUpdate(const QVariant& arguments) const {
  if (arguments.typeId() != QMetaType::QString ||
      !validUpdateURL(QStringLiteral("windows"), QStringLiteral("website"), arguments.toString())) {
    return ChannelFailure::failed(QStringLiteral("invalid_link"));
  }
  if (!launcher_(arguments.toString())) return ChannelFailure::failed(QStringLiteral("host"));
  return {};
}

ChannelReply LocalMethods::openLegalLink(const QVariant& arguments) const {
  if (arguments.typeId() != QMetaType::QString || !isAcceptedLegalLink(arguments.toString())) {
    return ChannelFailure::failed(QStringLiteral("invalid_link"), QStringLiteral("Invalid link"));
  }
  if (!launcher_(arguments.toString())) return ChannelFailure::failed(QStringLiteral("host"), QStringLiteral("Cannot open link"));
  return {};
}

ChannelReply LocalMethods::connectionError() const {
  const auto& code = helper_.cachedErrorCode();
  if (helper_.cachedStatus() != QLatin1String("disconnected") || !code || code->isEmpty()) return ChannelReply(QVariant());
  return ChannelReply(userMessage(*code, std::nullopt, connectionErrorDefault(*code)));
}

}  // namespace kv::ui
