import QtQuick
import QtQuick.Controls
import Kestrova

// A short status label on a rounded fill: accent on a light tint of it while active, grey
// otherwise.
Rectangle {
    id: pill
    property string label
    property bool active: false

    implicitWidth: caption.implicitWidth + 20
    implicitHeight: caption.implicitHeight + 8
    radius: height / 2
    color: active ? Design.accentTint : Design.mutedFill

    Label {
        id: caption
        objectName: "status-pill-label"
        anchors.centerIn: parent
        text: pill.label
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: pill.active ? Design.accent : Design.mutedText
    }
}
