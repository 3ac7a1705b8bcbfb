#pragma once
// A first page on a navigator, over which the bypass tests open the rules page (as the connection
// screen does) or the add dialog.

namespace kv::ui::testing {

inline constexpr char kBypassScene[] = R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
    Rectangle { anchors.fill: parent; color: Design.pageBackground }
    NavigatorView {
        id: view
        anchors.fill: parent
        initialPage: Component { Page { objectName: "first-page" } }
    }
    function openBypass() { return BypassRoute.open(view) }
}
)";

}  // namespace kv::ui::testing
