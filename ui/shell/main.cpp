// The UI library's entry: the runner calls kestrova_app_start with its main window and services.
// The runner's own arguments are not read.

#include "shell/app_lifecycle.h"
#include "shell/app_root.h"
#include "shell/design.h"
#include "channel/host_channel.h"
#include "channel/runner_services.h"
#include "support/support.h"

#include <QQuickView>

KESTROVA_APP_ENTRY int kestrova_app_start(QQuickView* view, const kv::ui::RunnerServices* services) {
  if (view == nullptr || services == nullptr) return 1;
  kv::ui::applyAppTheme();
  kv::ui::WindowsHostChannel* channel = kv::ui::hostChannel();
  channel->setMetadataChannel(services->metadata);
  kv::ui::setSupportFilePicker(services->filePicker);
  // The runner's channel and picker go after its window; the host channel and the support pages'
  // state outlive both, so they must not keep them past the window.
  QObject::connect(view, &QObject::destroyed, [channel] {
    channel->setMetadataChannel(nullptr);
    kv::ui::setSupportFilePicker(nullptr);
  });
  kv::ui::appLifecycle().follow(view);
  // Every screen is laid out to fit this size in every language; smaller, texts would be cut.
  view->setMinimumSize(kv::ui::kSmallestWindowSize);
  // The window takes the focus when it first appears, as a started app's does. Without a window
  // manager (Xvfb) nothing else gives it, and an app without the focus counts as inactive, which
  // holds back the screens' refreshes and failure notices.
  QObject::connect(
      view, &QWindow::visibleChanged, view,
      [view](bool visible) {
        if (visible) view->requestActivate();
      },
      Qt::SingleShotConnection);
  // The root lives as long as the window.
  auto* root = new kv::ui::AppRoot(*channel, view);
  return root->show(*view) ? 0 : 1;
}
