import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Kestrova

// An icon alone, for app bars and list rows: a round press area with the icon in its middle. Its
// tip (shown on hover while `tipAllowed`) is also its accessible name.
T.Button {
    id: control
    property string iconName
    property string tip
    property bool tipAllowed: true
    property real iconSize: 24
    property color iconColor: enabled ? Design.text : Design.disabledText

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 12

    Accessible.name: tip

    Tip {
        shown: control.tipAllowed && control.hovered
        text: control.tip
    }

    contentItem: Icon {
        name: control.iconName
        size: control.iconSize
        color: control.iconColor
    }

    background: Item {
        implicitWidth: 48
        implicitHeight: 48

        Ripple {
            anchors.centerIn: parent
            width: 40
            height: 40
            clipRadius: 20
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: Design.ripple
        }
    }
}
