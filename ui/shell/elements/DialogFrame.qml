import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The frame of every dialog: white with rounded corners, at most `maxWidth` wide, scrolling as a
// whole when taller than the window; from the top an optional icon on the accent tint, the title,
// the content and the actions, each action as wide as the frame (the main one first). Everything
// it shows lies in its content item, which is the dialog's route on the navigator.
Dialog {
    id: frame
    property string heading
    property string iconName
    property real maxWidth: 440
    property string titleObjectName: "dialog-title"
    default property alias content: body.data
    property alias actions: actionColumn.data

    modal: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : maxWidth, maxWidth)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 0
    topPadding: 0
    bottomPadding: 0
    header: null
    footer: null
    background: Rectangle {
        color: Design.surface
        radius: Design.dialogRadius
    }

    contentItem: Flickable {
        id: scroller
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * column.y
        implicitHeight: contentHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: scroller.width - 2 * x
            spacing: 16

            Rectangle {
                visible: frame.iconName !== ""
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                radius: 24
                color: Design.accentTint

                Icon {
                    anchors.centerIn: parent
                    name: frame.iconName
                    color: Design.accent
                    size: 24
                }
            }

            Label {
                objectName: frame.titleObjectName
                visible: frame.heading !== ""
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

            // Each action as wide as the frame.
            ColumnLayout {
                id: actionColumn
                onChildrenChanged: {
                    for (let i = 0; i < children.length; ++i)
                        children[i].Layout.fillWidth = true
                }
                visible: children.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 0
            }
        }
    }
}
