import QtQuick
import QtQuick.Controls
import Kestrova

// A status line that keeps one height whichever of its candidate texts it shows, so the content
// below it does not jump when the status changes. Style it through `font` and `color`.
Item {
    id: line
    property string text
    property var candidates: []
    property alias font: label.font
    property alias color: label.color

    implicitWidth: label.implicitWidth
    // Measured at the width the line is given, with the font it is drawn in; the current text is
    // measured as well, in case it is none of the candidates.
    implicitHeight: Design.stableTextHeight(candidates, text, label.font, width)

    Label {
        id: label
        objectName: "stable-status-label"
        anchors.fill: parent
        text: line.text
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
