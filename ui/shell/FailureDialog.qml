import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The failure dialog: modal, closed only by its button (not by a press outside nor by Escape).
// Everything it shows lies in its content item, which is its route on the navigator.
Dialog {
    id: dialog
    objectName: "failure-dialog"
    required property string message

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 480, 520)
    padding: 24

    contentItem: ColumnLayout {
        spacing: 16

        Label {
            objectName: "failure-dialog-title"
            Layout.fillWidth: true
            text: AppCopy.text("操作未完成")
            font.pixelSize: 20
            font.weight: Font.Medium
            wrapMode: Text.Wrap
        }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(messageText.implicitHeight,
                                             dialog.parent ? dialog.parent.height * 0.5 : 320)
            clip: true

            TextArea {
                id: messageText
                objectName: "failure-dialog-message"
                text: dialog.message
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                padding: 0
                background: null
            }
        }

        Button {
            objectName: "failure-dialog-ok"
            Layout.alignment: Qt.AlignRight
            text: AppCopy.choose("知道了", "OK")
            highlighted: true
            onClicked: dialog.close()
        }
    }
}
