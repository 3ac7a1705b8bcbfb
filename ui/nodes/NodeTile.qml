import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// One node of the node list: its name and region, its reachability with the latency, a badge for
// the chosen or recommended node. Only a node that can be picked takes a tap.
Item {
    id: tileItem
    // The tile as the page's state describes it (NodesPageState.tiles).
    property var tile
    signal picked()

    function say(pair) { return pair ? AppCopy.choose(pair.zh, pair.en) : "" }

    objectName: "node-card-" + tile.id
    enabled: tile.canPick
    implicitHeight: panel.implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: AppCopy.nodeText(tile.node, "name", tile.id) + ", " + say(tile.label) + tile.latency

    Panel {
        id: panel
        width: parent.width
        highlighted: tileItem.tile.current

        RowLayout {
            width: parent.width
            spacing: Design.spacing

            Icon {
                name: tileItem.tile.good ? "public" : "cloud_off"
                size: 24
                color: tileItem.tile.good ? Design.accent : Design.mutedText
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                StatusPill {
                    objectName: "node-badge-" + tileItem.tile.id
                    visible: tileItem.tile.badge !== null
                    label: tileItem.say(tileItem.tile.badge)
                    active: true
                    Layout.bottomMargin: 2
                }
                Label {
                    objectName: "node-title-" + tileItem.tile.id
                    // Names come from the service: shown as they are, never as markup.
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: AppCopy.nodeText(tileItem.tile.node, "name", tileItem.tile.id)
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: Design.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    Layout.fillWidth: true
                    readonly property string region: AppCopy.nodeText(tileItem.tile.node, "region")
                    // Names come from the service: shown as they are, never as markup.
                    textFormat: Text.PlainText
                    visible: region !== ""
                    text: region
                    color: Design.mutedText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    objectName: "node-status-" + tileItem.tile.id
                    Layout.fillWidth: true
                    text: tileItem.say(tileItem.tile.label) + tileItem.tile.latency
                    color: tileItem.tile.good ? Design.accent : Design.mutedText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Icon {
                name: tileItem.tile.current ? "check" : tileItem.tile.good ? "arrow_forward" : "block"
                size: 22
                color: tileItem.tile.current || tileItem.tile.good ? Design.accent : Design.mutedText
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: tileItem.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: tileItem.picked()
    }
}
