import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The result of a manual check that offers nothing: up to date, or why the check failed. "OK",
// a press outside or the back action closes it.
DialogFrame {
    id: dialog
    objectName: "client-update-result-dialog"
    required property string message

    titleObjectName: "update-dialog-title"
    iconName: "system_update_alt"
    heading: AppCopy.clientText("Check for updates")
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Label {
        objectName: "client-update-result-message"
        Layout.fillWidth: true
        text: AppCopy.clientText(dialog.message)
        color: Design.text
        wrapMode: Text.Wrap
    }

    actions: [
        FilledButton {
            objectName: "client-update-result-ok"
            text: AppCopy.clientText("OK")
            onClicked: dialog.close()
        }
    ]
}
