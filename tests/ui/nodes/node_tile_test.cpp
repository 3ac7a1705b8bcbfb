// The node list's tiles show the names the service sends as text: markup in a name is shown as
// it stands, never interpreted (an image tag would make the UI fetch what it names).

#include "shell/app_root.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QQuickItem>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

TEST(NodeTile, ShowsMarkupInANameAsText) {
  applyAppTheme();
  testing::QmlScene scene(R"(
import QtQuick
import Kestrova
Item {
    Column {
        width: 500
        NodeTile {
            width: parent.width
            tile: ({ id: "plain", node: { name: "Tokyo", region: "Japan" }, good: true, current: false,
                     canPick: true, label: { zh: "可以连通", en: "Reachable" }, latency: "", badge: null })
        }
        NodeTile {
            width: parent.width
            tile: ({ id: "marked", node: { name: "<b>Tokyo</b>", region: "<i>Japan</i>" }, good: true,
                     current: false, canPick: true, label: { zh: "可以连通", en: "Reachable" }, latency: "",
                     badge: null })
        }
    }
}
)");
  ASSERT_TRUE(scene.ok());
  testing::settle(5);
  QQuickItem* plain = testing::findItem(scene.window(), "node-title-plain");
  QQuickItem* marked = testing::findItem(scene.window(), "node-title-marked");
  ASSERT_TRUE(plain && marked);
  EXPECT_EQ(marked->property("text").toString(), "<b>Tokyo</b>");
  // As text the seven characters of the tags take room of their own.
  EXPECT_GT(marked->implicitWidth(), plain->implicitWidth() * 1.5);
}

}  // namespace
}  // namespace kv::ui
