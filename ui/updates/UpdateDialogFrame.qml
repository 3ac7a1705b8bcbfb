import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The frame of the update dialogs: white with rounded corners, at most 440 wide, scrolling when
// taller than the window; from the top an update icon on the accent tint, the title, the content
// and the actions at full width. Everything lies in its content item, the dialog's route.
Dialog {
    id: frame
    property string heading
    default property alias content: body.data
    property alias actions: actionColumn.data

    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 440, 440)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 0
    background: Rectangle {
        color: Design.surface
        radius: 24
    }

    contentItem: Flickable {
        id: scroller
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        implicitHeight: contentHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: scroller.width - 48
            spacing: 16

            Rectangle {
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                radius: 24
                color: Design.accentTint

                UpdateIcon {
                    anchors.centerIn: parent
                    name: "update"
                    color: Design.accent
                    size: 24
                }
            }

            Label {
                objectName: "update-dialog-title"
                Layout.fillWidth: true
                text: frame.heading
                font.pixelSize: 22
                font.weight: Font.Medium
                color: Design.text
                wrapMode: Text.Wrap
            }

            ColumnLayout {
                id: body
                Layout.fillWidth: true
                spacing: 8
            }

            ColumnLayout {
                id: actionColumn
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 4
            }
        }
    }
}
