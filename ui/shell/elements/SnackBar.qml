import QtQuick
import QtQuick.Controls
import Kestrova

// A short confirmation at the bottom of the window, over every page. Whoever owns it decides how
// long it stays through `shown`.
Popup {
    id: bar
    property string text
    property bool shown: false

    parent: Overlay.overlay
    visible: shown
    closePolicy: Popup.NoAutoClose
    focus: false
    modal: false
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? parent.height - height - 24 : 0
    padding: 14
    leftPadding: 20
    rightPadding: 20
    background: Rectangle {
        color: Design.snackBar
        radius: 6
    }
    contentItem: Label {
        objectName: "snack-bar-text"
        text: bar.text
        color: "white"
    }
}
