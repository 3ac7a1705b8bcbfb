// The components every screen is built from: icons of the shipped icon font, and the buttons that
// keep their label's case and wrap it inside their width.

#include "shell/elements/icons.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using testing::findItem;
using testing::QmlScene;

// The font draws each name as a ligature too: the glyph of the name and of the code point the app
// writes must be one, or the table names the wrong icon.
TEST(Icons, EveryNameIsTheShippedFontsOwnGlyph) {
  const QString family = iconFontFamily();
  ASSERT_FALSE(family.isEmpty()) << "the icon font is not in the library's resources";
  QFont font(family);
  font.setPixelSize(24);
  const QRawFont raw = QRawFont::fromFont(font);
  ASSERT_TRUE(raw.isValid());
  for (const QString& name : iconNames()) {
    const QString glyph = iconGlyph(name);
    ASSERT_EQ(glyph.size(), 1) << name.toStdString();
    EXPECT_TRUE(raw.supportsCharacter(glyph.at(0))) << name.toStdString();
    QTextLayout layout(name, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    ASSERT_EQ(runs.size(), 1) << name.toStdString();
    EXPECT_EQ(runs.first().glyphIndexes(), raw.glyphIndexesForString(glyph)) << name.toStdString();
  }
  EXPECT_TRUE(iconGlyph(QStringLiteral("no_such_icon")).isEmpty());
}

// The picture of the very first frame, taken before the event loop has turned once, already holds
// the icon: nothing is painted later.
TEST(Icons, AreDrawnInTheFirstFrame) {
  QmlScene scene(R"(
import QtQuick
import Kestrova
Item {
    Rectangle { anchors.fill: parent; color: "white" }
    Icon { x: 10; y: 10; name: "support_agent"; size: 96; color: "#ff0000" }
}
)", QSize(200, 200));
  ASSERT_TRUE(scene.ok());
  const QImage frame = scene.window().grabWindow();
  ASSERT_FALSE(frame.isNull());
  int red = 0;
  for (int y = 10; y < 106; ++y) {
    for (int x = 10; x < 106; ++x) {
      const QColor c = frame.pixelColor(x, y);
      red += c.red() > 200 && c.green() < 80 && c.blue() < 80 ? 1 : 0;
    }
  }
  EXPECT_GT(red, 500) << "the icon is missing from the first frame";
}

constexpr char kButtons[] = R"qml(
import QtQuick
import QtQuick.Controls
import Kestrova
Column {
    FilledButton { objectName: "filled"; text: "Update now"; iconName: "system_update_alt" }
    OutlinedButton { objectName: "outlined"; text: "Add screenshot (optional)"; iconName: "image" }
    TextButton { objectName: "text"; text: "Copy device ID"; iconName: "content_copy" }
    FilledButton { objectName: "narrow"; width: 220; iconName: "add"; text: "Ajouter une adresse IP ou un sous-réseau" }
    Label { objectName: "plain"; text: "Update now"; font.pixelSize: 14; font.weight: Font.Medium }
}
)qml";

QQuickItem* labelOf(QQuickItem* button) {
  for (QQuickItem* item : button->findChildren<QQuickItem*>()) {
    if (item->inherits("QQuickText") && item->property("text") == button->property("text")) return item;
  }
  return nullptr;
}

// The style writes button labels in capitals; ours keep the case they are written in, and a label
// wider than its button wraps inside it: the button grows taller, not wider.
TEST(Buttons, KeepTheirCaseAndWrapInsideTheirWidth) {
  QmlScene scene(kButtons, QSize(600, 600));
  ASSERT_TRUE(scene.ok());
  testing::settle();
  for (const char* name : {"filled", "outlined", "text", "narrow"}) {
    QQuickItem* label = labelOf(findItem(scene.window(), name));
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->property("font").value<QFont>().capitalization(), QFont::MixedCase) << name;
  }
  QQuickItem* filled = labelOf(findItem(scene.window(), "filled"));
  EXPECT_EQ(filled->property("contentWidth").toReal(),
            findItem(scene.window(), "plain")->property("contentWidth").toReal());

  QQuickItem* narrow = findItem(scene.window(), "narrow");
  QQuickItem* label = labelOf(narrow);
  EXPECT_EQ(narrow->width(), 220);
  EXPECT_GT(label->property("lineCount").toInt(), 1);
  EXPECT_GT(narrow->height(), findItem(scene.window(), "filled")->height());
  const QRectF painted = label->mapRectToItem(narrow, label->boundingRect());
  EXPECT_GE(painted.left(), 0);
  EXPECT_LE(painted.right(), narrow->width());
  EXPECT_LE(painted.bottom(), narrow->height());
}

constexpr char kDialog[] = R"qml(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrova
Item {
    property alias dialog: dialog
    DialogFrame {
        id: dialog
        objectName: "frame"
        titleObjectName: "frame-title"
        heading: "Update available"
        iconName: "system_update_alt"
        Label { objectName: "frame-body"; Layout.fillWidth: true; wrapMode: Text.Wrap; text: "A note" }
        actions: [
            FilledButton { objectName: "frame-main"; text: "Update now" },
            TextButton { objectName: "frame-other"; text: "Later" }
        ]
    }
}
)qml";

// What a dialog shows lies in its content item (the dialog's route: places in it belong to the
// dialog, not to the page below), and every action spans the frame, the main one first.
TEST(DialogFrame, HoldsEverythingInItsContentWithActionsAtFullWidth) {
  QmlScene scene(kDialog, QSize(1280, 720));
  ASSERT_TRUE(scene.ok());
  scene.eval("dialog.open()");
  ASSERT_TRUE(testing::settleUntil([&] { return scene.eval("dialog.opened").toBool(); }));
  auto* content = scene.eval("dialog.contentItem").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);
  QQuickItem* main = findItem(scene.window(), "frame-main");
  QQuickItem* other = findItem(scene.window(), "frame-other");
  for (QQuickItem* item : {findItem(scene.window(), "frame-title"), findItem(scene.window(), "frame-body"), main, other}) {
    ASSERT_NE(item, nullptr);
    bool inside = false;
    for (QQuickItem* up = item; up != nullptr && !inside; up = up->parentItem()) inside = up == content;
    EXPECT_TRUE(inside) << item->objectName().toStdString();
  }
  EXPECT_EQ(scene.eval("dialog.width").toReal(), 440);
  EXPECT_EQ(main->width(), other->width());
  EXPECT_EQ(main->width(), 440 - 2 * 24);
  EXPECT_LT(main->mapToScene(QPointF()).y(), other->mapToScene(QPointF()).y());
}

}  // namespace
}  // namespace kv::ui
