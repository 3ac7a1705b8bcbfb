import QtQuick
import QtQuick.Controls.Material
import Kestrova

// The tip of the button it is declared in, shown below it while `shown` (the style's place above
// an app-bar button lies outside the window).
ToolTip {
    id: tip
    property bool shown: false

    visible: shown && text !== ""
    y: parent ? parent.height + 4 : 0

    contentItem: Text {
        objectName: "tip-text"
        text: tip.text
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.Material.foreground
    }
}
