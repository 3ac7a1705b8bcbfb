import QtQuick
import QtQuick.Controls.Material
import Kestrova

// The connection screen's app-bar button to the support area: a badge with the number of tickets
// that have unread staff replies. Pressing it opens the support page even while the button may
// not ask the host (the connection screen turns `enabled` off then).
IconButton {
    id: button
    objectName: "support-button"
    // Whether the button may ask the host for the unread count.
    property bool canRefresh: true
    readonly property alias counter: counter

    iconName: "support_agent"
    tip: AppCopy.clientText(counter.tooltip)

    SupportButtonState {
        id: counter
        objectName: "support-button-state"
        enabled: button.canRefresh
    }

    // A press hides the tip until the pointer comes back: the page it opens covers the button.
    onHoveredChanged: tipAllowed = true

    Rectangle {
        objectName: "support-badge"
        visible: counter.unread > 0
        x: button.contentItem.x + button.contentItem.width - width / 2 - 2
        y: button.contentItem.y - 4
        height: 16
        width: Math.max(16, badgeLabel.implicitWidth + 8)
        radius: 8
        color: "#c62828"
        Label {
            id: badgeLabel
            objectName: "support-badge-label"
            anchors.centerIn: parent
            text: String(counter.unread)
            color: "white"
            font.pixelSize: 10
            font.bold: true
        }
    }

    onClicked: {
        tipAllowed = false
        SupportRoute.open(button, () => counter.pageClosed())
    }
}
