// The layout check against small scenes that hold each kind of fault it must find, and the same
// scenes laid out soundly, which it must pass.

#include "layout_check.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

struct Case {
  const char* why;
  const char* body;     // QML inside an Item of 400x300
  const char* finding;  // a part of the one expected problem, or nullptr for none
};

constexpr Case kCases[] = {
    {"a style button writes its label in capitals", R"(Button { text: "Later" })", "capitals"},
    {"our button keeps the case", R"(TextButton { text: "Later" })", nullptr},
    {"a style button narrower than its label",
     R"(Button { width: 120; font.capitalization: Font.MixedCase; text: "Ajouter une adresse IP ou un sous-réseau" })",
     "cut short"},
    {"a label of its own in that button",
     R"(Button { id: b; width: 120; font.capitalization: Font.MixedCase; text: "Ajouter une adresse IP ou un sous-réseau"
         contentItem: Item { Label { anchors.centerIn: parent; text: b.text } } })", "outside Button"},
    {"our button of that width wraps its label",
     R"(FilledButton { width: 120; text: "Ajouter une adresse IP ou un sous-réseau" })", nullptr},
    {"an elided label", R"(Label { width: 80; elide: Text.ElideRight; text: "Suivre le système" })", "cut short"},
    {"a label fixed narrower than its text", R"(Label { width: 40; text: "Suivre le système" })",
     "outside its own box"},
    {"a label wider than the panel that holds it",
     R"(Panel { width: 200; Label { text: "Destinations in the mainland China list connect directly" } })",
     "outside Panel"},
    {"a wrapping label in that panel", R"(Panel { width: 200; Label { width: parent.width; wrapMode: Text.Wrap
         text: "Destinations in the mainland China list connect directly" } })", nullptr},
    {"a wrapping label a fraction narrower than its one line",
     R"(Label { width: implicitWidth - 0.25; wrapMode: Text.Wrap; text: "Save" })", "wraps at"},
    {"two labels on one place", R"(Item { Label { text: "Upload" } Label { x: 10; text: "Download" } })", "overlap"},
    {"a label below the window", R"(Label { y: 290; text: "Privacy and support" })", "outside the window"},
    {"a long list scrolls below the window",
     R"(Flickable { width: 400; height: 300; contentHeight: 800
         Label { y: 700; text: "Privacy and support" } })", nullptr},
    {"but it is no wider than the scrolling area",
     R"(Flickable { width: 200; height: 300; contentHeight: 800
         Label { y: 10; text: "Privacy and support, Privacy and support" } })", "outside QQuickFlickable"},
    {"a clipped box cuts what lies outside it",
     R"(Item { width: 60; height: 20; clip: true; Label { text: "Privacy and support" } })", "outside QQuickItem"},
    {"an icon under a badge", R"(Item { Icon { name: "support_agent" } Label { x: 12; text: "2" } })", nullptr},
    {"a read-only text edit whose text just fits (its bounds keep room for a cursor)",
     R"(TextEdit { width: 304; readOnly: true; wrapMode: TextEdit.Wrap; font.pixelSize: 15
         text: "La connexion VPN a échoué. Réessayez." })", nullptr},
    {"but not one whose text is wider than it",
     R"(TextEdit { width: 30; readOnly: true; text: "Réessayez plus tard." })", "outside its own box"},
    {"text that is hidden or transparent is not on screen",
     R"(Item { Label { width: 20; text: "Hidden"; visible: false } Label { width: 20; opacity: 0; text: "Clear" } })",
     nullptr},
};

TEST(LayoutCheck, FindsCutOverflowingAndOverlappingTextOnly) {
  for (const Case& c : kCases) {
    const QByteArray qml = QByteArray(R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
)") + c.body + "\n}\n";
    testing::QmlScene scene(qml, QSize(400, 300));
    ASSERT_TRUE(scene.ok()) << c.why;
    testing::settle();
    const QStringList problems = testing::textLayoutProblems(scene.window());
    if (c.finding == nullptr) {
      EXPECT_TRUE(problems.isEmpty()) << c.why << ": " << problems.join('\n').toStdString();
    } else {
      ASSERT_EQ(problems.size(), 1) << c.why << ": " << problems.join('\n').toStdString();
      EXPECT_TRUE(problems.first().contains(QString::fromUtf8(c.finding)))
          << c.why << ": " << problems.first().toStdString();
    }
  }
}

}  // namespace
}  // namespace kv::ui
