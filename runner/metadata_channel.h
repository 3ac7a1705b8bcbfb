#pragma once
// The runner's one service to the UI, the metadata channel "dev.veltrand/metadata": the
// reconnect-notice state, the system's notification settings and the platform facts of the
// update check. In process: the UI calls it on the GUI thread and is answered later on that
// thread's event loop, exactly once.

#include "channel/method_channel.h"
#include "platform_facts.h"
#include "reconnect_notice.h"

#include <QObject>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>

namespace kv::runner {

inline constexpr char kMetadataChannelName[] = "dev.veltrand/metadata";
constexpr qsizetype kMaxArgumentBytes = 1'024;  // per text argument, UTF-8

struct MetadataServices {
  std::shared_ptr<ReconnectNotice::State> notice;
  std::function<void()> openNotificationSettings;
  std::function<PlatformFacts()> platformFacts;
};

// Answers one call; the channel delivers the answer.
kv::ui::ChannelReply HandleMetadataCall(const QString& method, const QVariant& arguments,
                                        const MetadataServices& services);

// The value of `key` when it is a text, as UTF-8 cut to its first kMaxArgumentBytes bytes (which
// may cut a character); anything else is the empty text.
std::string ReadStringArgument(const QVariantMap& arguments, const QString& key);
// UTF-8 up to its first zero byte as UTF-16; each invalid sequence, a cut last character among
// them, becomes U+FFFD.
QString Utf8ToWide(std::string_view text);

class MetadataChannel final : public kv::ui::MethodChannel {
 public:
  explicit MetadataChannel(MetadataServices services);

  void invokeMethod(const QString& method, const QVariant& arguments, kv::ui::ReplyFn reply) override;

 private:
  MetadataServices services_;
  // Calls still queued when the channel goes are dropped with it: the UI is gone by then.
  QObject context_;
};

}  // namespace kv::runner
