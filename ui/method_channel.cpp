#include "method_channel.h"

namespace kv::ui {

ChannelFailure ChannelFailure::missingMethod(const QString& method) {
  ChannelFailure f;
  f.message = QStringLiteral("No implementation found for method %1").arg(method);
  f.notImplemented = true;
  return f;
}

}  // namespace kv::ui
