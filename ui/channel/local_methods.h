#pragma once
// The methods the host channel answers inside the UI, without the host process: the interface
// language file, the update-check state file, the runner's metadata services, opening a legal or
// update link in the browser, and what the latest state push said.

#include "channel/method_channel.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QThreadPool;

namespace kv::ui {

class WindowsHelper;

// Opens a link in the user's browser; false when it could not be handed over.
using LinkLauncher = std::function<bool(const QString& link)>;

// Windows: rundll32 "url.dll,FileProtocolHandler" <link> from the system folder; Linux:
// xdg-open <link>. Each an argument list started detached, never a shell command.
LinkLauncher systemLinkLauncher();

// The UI's per-user folder, ending in "/", or none when the environment names none. Windows:
// APPDATA + "/Ferrowind/Kestrova/". Linux follows the host's rule so both meet in one folder:
// APPDATA where set, else XDG_CONFIG_HOME, else $HOME/.config, each an absolute path.
std::optional<QString> uiDataFolder();

class LocalMethods {
 public:
  static constexpr qint64 kMaxLanguageFileBytes = 16;
  static constexpr qint64 kMaxUpdateStateBytes = 32'768;

  explicit LocalMethods(WindowsHelper& helper);
  // Waits for the file work already handed over, so no save is cut short; answers still due are
  // dropped.
  ~LocalMethods();
  LocalMethods(const LocalMethods&) = delete;
  LocalMethods& operator=(const LocalMethods&) = delete;

  static bool handles(const QString& method);
  // Answers one of the methods `handles` accepts, always from the event loop.
  void invoke(const QString& method, const QVariant& arguments, ReplyFn reply);

  void setLinkLauncher(LinkLauncher launcher) { launcher_ = std::move(launcher); }

 private:
  void languagePreference(ReplyFn reply);
  void setLanguagePreference(const QVariant& arguments, ReplyFn reply);
  void clientUpdateInfo(ReplyFn reply);
  void saveClientUpdateState(const QVariant& arguments, ReplyFn reply);
  // Runs `work` on the file thread and answers `reply` with its result from the event loop.
  void answerFromFileThread(std::function<ChannelReply()> work, ReplyFn reply);
  void callRunner(const QString& method, const QVariant& arguments, ReplyFn reply);
  ChannelReply openClientUpdate(const QVariant& arguments) const;
  ChannelReply openLegalLink(const QVariant& arguments) const;
  ChannelReply connectionError() const;

  WindowsHelper& helper_;
  LinkLauncher launcher_;
  // Parent of the watchers that carry file results back; gone with this object, so are they.
  std::unique_ptr<QObject> context_;
  // One thread for the data folder's files: a save and a later read from the same caller happen
  // in the order they were asked for. Declared last so it is drained before the context goes.
  std::unique_ptr<QThreadPool> files_;
};

}  // namespace kv::ui
