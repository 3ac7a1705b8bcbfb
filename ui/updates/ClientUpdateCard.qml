import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The update card of the connection screen: the installed version and "Check for updates". The
// screen sets `enabled`; while it is off, or a check runs, the button is off and nothing is offered.
Panel {
    id: card
    objectName: "client-update-card"
    required property ClientUpdateController controller
    // Read through these, so that the card going away with its controller reads nothing of null.
    readonly property bool busy: controller ? controller.busy : false
    readonly property string currentVersion: controller ? controller.currentVersion : "—"

    ClientUpdateCardState {
        id: cardState
        objectName: "client-update-card-state"
        controller: card.controller
        cardEnabled: card.enabled
    }

    // The card's height follows its lines (the state item beside them takes no room).
    contentHeight: lines.implicitHeight

    ColumnLayout {
        id: lines
        width: parent.width
        spacing: Design.smallSpacing

        Label {
            objectName: "client-update-current-version"
            Layout.fillWidth: true
            text: AppCopy.clientText("Current version") + ": " + card.currentVersion
            textFormat: Text.PlainText
            font.pixelSize: 16
            font.weight: Font.Medium
            color: Design.text
            wrapMode: Text.Wrap
        }

        TextButton {
            id: checkButton
            objectName: "client-update-check-button"
            Layout.maximumWidth: lines.width
            enabled: card.enabled && !card.busy
            iconName: "refresh"
            busy: card.busy
            progressName: "client-update-progress"
            text: card.busy ? AppCopy.clientText("Checking for updates…")
                            : AppCopy.clientText("Check for updates")
            onClicked: cardState.manualCheck()
        }
    }
}
