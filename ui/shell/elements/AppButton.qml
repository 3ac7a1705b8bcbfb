import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Kestrova

// The app's one button, in three kinds: "filled" (the main action: white on the accent),
// "outlined" (a second action, framed) and "text" (accent text on nothing); the screens use it as
// FilledButton, OutlinedButton and TextButton. An optional icon (`iconName`) stands before the
// label. The label keeps its own case and wraps inside the button when the button is narrower than
// it, so a long translation makes the button taller, never wider than it was given. While `busy`
// a small spinner takes the icon's place (and the label's too with `busyHidesLabel`).
T.Button {
    id: control
    property string kind: "text"
    property string iconName
    property bool busy: false
    property bool busyHidesLabel: false
    // The spinner's objectName, for tests that look for it.
    property string progressName
    property real iconSize: 18
    readonly property color contentColor: !enabled ? Design.disabledText
                                        : kind === "filled" ? Design.onAccent : Design.accent

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    topInset: 4
    bottomInset: 4
    topPadding: 12
    bottomPadding: 12
    leftPadding: kind === "text" ? 12 : (iconSlot.visible ? 14 : 20)
    rightPadding: kind === "text" ? 12 : 20
    spacing: 8
    font.pixelSize: 14
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase

    // A layout (not bindings on the label's width) wraps the label, so that a button in a layout
    // settles in one pass; the row is centred and no wider than the button.
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: control.spacing

            Item {
                id: iconSlot
                visible: control.iconName !== "" || control.busy
                Layout.preferredWidth: control.iconSize
                Layout.preferredHeight: control.iconSize

                Icon {
                    anchors.fill: parent
                    visible: !control.busy
                    name: control.iconName
                    size: control.iconSize
                    color: control.contentColor
                }
                BusyIndicator {
                    objectName: control.progressName
                    anchors.fill: parent
                    visible: control.busy
                    running: visible
                    padding: 0
                    Material.accent: control.contentColor
                }
            }
            Label {
                id: label
                visible: control.text !== "" && !(control.busy && control.busyHidesLabel)
                Layout.fillWidth: true
                // Layouts give whole pixels: the label's own fraction would wrap its last letter.
                Layout.preferredWidth: Math.ceil(implicitWidth)
                Layout.maximumWidth: Math.ceil(implicitWidth)
                text: control.text
                font: control.font
                color: control.contentColor
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: 20
        color: control.kind !== "filled" ? "transparent" : control.enabled ? Design.accent : Design.disabledFill
        border.width: control.kind === "outlined" ? 1 : 0
        border.color: control.enabled ? Design.outline : Design.disabledFill

        Ripple {
            width: parent.width
            height: parent.height
            clipRadius: parent.radius
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.kind === "filled" ? Design.rippleOnAccent : Design.ripple
        }
    }
}
