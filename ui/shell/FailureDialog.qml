import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The failure dialog: modal, closed only by its button (not by a press outside nor by Escape).
// The message can be selected and copied; a long one scrolls with the frame.
DialogFrame {
    id: dialog
    objectName: "failure-dialog"
    titleObjectName: "failure-dialog-title"
    required property string message

    heading: AppCopy.text("操作未完成")
    iconName: "error_outline"
    closePolicy: Popup.NoAutoClose

    TextEdit {
        objectName: "failure-dialog-message"
        Layout.fillWidth: true
        text: dialog.message
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.pixelSize: 15
        color: Design.text
        selectionColor: Design.accent
    }

    actions: [
        FilledButton {
            objectName: "failure-dialog-ok"
            text: AppCopy.choose("知道了", "OK")
            onClicked: dialog.close()
        }
    ]
}
