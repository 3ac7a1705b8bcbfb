#pragma once
// The methods the host channel answers inside the UI, without the host process: the interface
// language file, the update-check state file, the runner's metadata services, opening a legal or
// update link in the browser, and what the latest state push said.

#include "method_channel.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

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

  explicit LocalMethods(WindowsHelper& helper) : helper_(helper), launcher_(systemLinkLauncher()) {}

  static bool handles(const QString& method);
  // Answers one of the methods `handles` accepts, always from the event loop.
  void invoke(const QString& method, const QVariant& arguments, ReplyFn reply);

  void setLinkLauncher(LinkLauncher launcher) { launcher_ = std::move(launcher); }

 private:
  ChannelReply languagePreference() const;
  ChannelReply setLanguagePreference(const QVariant& arguments) const;
  void clientUpdateInfo(ReplyFn reply);
  ChannelReply saveClientUpdateState(const QVariant& arguments) const;
  void callRunner(const QString& method, const QVariant& arguments, ReplyFn reply);
  ChannelReply openClientUpdate(const QVariant& arguments) const;
  ChannelReply openLegalLink(const QVariant& arguments) const;
  ChannelReply connectionError() const;

  WindowsHelper& helper_;
  LinkLauncher launcher_;
};

}  // namespace kv::ui
