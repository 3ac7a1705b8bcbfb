#pragma once
// The one channel through which every screen reaches the host: "dev.veltrand/host". It answers
// the UI's local methods itself and sends every other method to the kestrova-host process.

#include "channel/local_methods.h"
#include "channel/method_channel.h"
#include "shell/ui_clock.h"
#include "channel/windows_host.h"

#include <memory>

namespace kv::ui {

class WindowsHostChannel final : public MethodChannel {
 public:
  static inline const QString kName = QStringLiteral("dev.veltrand/host");

  // `hostProgram`: empty means kestrova-host beside the UI's executable. Creating the channel
  // does not start the host; the first request that needs it does.
  explicit WindowsHostChannel(UiClock& clock = systemUiClock(), QString hostProgram = {});

  void invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) override;
  // Installs the receiver of the host's probe events; an empty handler removes it.
  void setMethodCallHandler(MethodCallHandler handler);

  // The runner's metadata channel (RunnerServices::metadata): update facts, notification
  // settings and the reconnect notice. Without one those calls fail as not implemented.
  void setMetadataChannel(MethodChannel* metadata);
  void setLinkLauncher(LinkLauncher launcher);

  WindowsHelper& helper() { return helper_; }

 private:
  WindowsHelper helper_;
  LocalMethods local_;
};

// The process-wide channel, made on first use (on the UI thread, once the application object
// exists). It is never destroyed: when the UI process ends, the host sees its input end and
// shuts down in order on its own.
WindowsHostChannel* hostChannel();

}  // namespace kv::ui
