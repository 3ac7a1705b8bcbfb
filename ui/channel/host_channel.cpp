#include "channel/host_channel.h"

namespace kv::ui {
WindowsHostChannel::WindowsHostChannel(UiClock& clock, QString hostProgram)
    : helper_(clock, std::move(hostProgram)), local_(helper_) {}

void WindowsHostChannel::invokeMethod(const QString& method, const QVariant& arguments, ReplyFn reply) {
  if (LocalMethods::handles(method)) return local_.invoke(method, arguments, std::move(reply));
  helper_.call(method, arguments, std::move(reply));
}

void WindowsHostChannel::setMethodCallHandler(MethodCallHandler handler) { helper_.setEventHandler(std::move(handler)); }

void WindowsHostChannel::setMetadataChannel(MethodChannel* metadata) { helper_.setMetadataChannel(metadata); }

void WindowsHostChannel::setLinkLauncher(LinkLauncher launcher) { local_.setLinkLauncher(std::move(launcher)); }

WindowsHostChannel* hostChannel() {
  static WindowsHostChannel* channel = new WindowsHostChannel();
  return channel;
}

}  // namespace kv::ui
