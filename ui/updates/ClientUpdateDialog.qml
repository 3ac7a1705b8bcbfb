import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The offer of a release: its version, its note in the interface language, and "Update now" or
// "Later". Neither a press outside nor the back action closes it; only its two buttons do.
DialogFrame {
    id: dialog
    objectName: "client-update-dialog"
    required property ClientUpdateOffer offer

    titleObjectName: "update-dialog-title"
    iconName: "system_update_alt"
    heading: AppCopy.clientText("Update available")
    closePolicy: Popup.NoAutoClose

    Connections {
        target: dialog.offer
        function onCloseRequested() { dialog.close() }
    }

    Label {
        objectName: "client-update-version"
        Layout.fillWidth: true
        text: dialog.offer.version
        textFormat: Text.PlainText
        color: Design.accent
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "client-update-notes"
        Layout.fillWidth: true
        text: dialog.offer.notes(AppCopy.languageCode)
        // The note comes from the server: shown as it is written, never as markup.
        textFormat: Text.PlainText
        color: Design.text
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "client-update-open-failed"
        Layout.fillWidth: true
        visible: dialog.offer.failed
        text: AppCopy.clientText("Could not open the update page. Please try again.")
        color: Design.error
        wrapMode: Text.Wrap
    }

    actions: [
        FilledButton {
            objectName: "client-update-now"
            enabled: !dialog.offer.opening
            text: AppCopy.clientText("Update now")
            onClicked: dialog.offer.updateNow()
        },
        TextButton {
            objectName: "client-update-later"
            enabled: !dialog.offer.opening
            text: AppCopy.clientText("Later")
            onClicked: dialog.offer.later()
        }
    ]
}
