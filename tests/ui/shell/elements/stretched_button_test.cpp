// A button stretched by its page (the connection screen's main button, as wide as the content)
// keeps a label that fits on one line: the layout hands out whole pixels, and a label given the
// whole pixels below its fractional width would wrap its last letter.

#include "shell/app_root.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

TEST(StretchedButton, KeepsALabelThatFitsOnOneLine) {
  applyAppTheme();
  testing::QmlScene scene(R"(
import QtQuick
import QtQuick.Controls.Material
import Kestrova
Item {
    Column {
        width: 600
        FilledButton { id: withIcon; width: 600; text: "Connect"; iconName: "power_settings_new" }
        OutlinedButton { id: plain; width: 417; text: "Retry setup" }
        TextButton { id: natural; text: "Se connecter" }
    }
    // The line count of the text inside the button that shows its label.
    function lines(button) {
        const find = item => {
            if (item.lineCount !== undefined && item.text === button.text) return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find(item.children[i])
                if (found) return found
            }
            return null
        }
        return find(button.contentItem).lineCount
    }
}
)");
  ASSERT_TRUE(scene.ok());
  testing::settle(10);
  for (const char* button : {"withIcon", "plain", "natural"}) {
    EXPECT_EQ(scene.eval(QStringLiteral("lines(%1)").arg(button)).toInt(), 1) << button;
  }
}

}  // namespace
}  // namespace kv::ui
