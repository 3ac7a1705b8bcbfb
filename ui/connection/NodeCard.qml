import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The node card of the connection screen: the node the next connection uses, its region, its
// latest probe result with the latency and when it was measured, and the two ways to act on it
// (probe it again, choose another). While a connection holds the node, both are off.
Panel {
    id: card
    required property ConnectionPageState connection

    function say(pair) { return pair ? AppCopy.choose(pair.zh, pair.en) : "" }

    ColumnLayout {
        width: parent.width
        spacing: Design.smallSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon {
                name: "public"
                size: 20
                color: Design.accent
            }
            Label {
                Layout.fillWidth: true
                text: AppCopy.text("当前节点")
                color: Design.mutedText
                elide: Text.ElideRight
            }
            BusyIndicator {
                objectName: "node-card-progress"
                visible: card.connection.probing
                running: visible
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                padding: 0
            }
        }
        Label {
            objectName: "node-card-name"
            // Names come from the service: shown as they are, never as markup.
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: card.connection.nodeId !== ""
                  ? AppCopy.nodeText(card.connection.displayNode, "name", AppCopy.text("当前节点"))
                  : AppCopy.text("选择一个节点，开始连接")
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Design.text
            // "Choose a location to get connected" stands here without a node: it wraps, as a
            // long name does, rather than being cut.
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "node-card-region"
            Layout.fillWidth: true
            readonly property string region: AppCopy.nodeText(card.connection.displayNode, "region")
            // Names come from the service: shown as they are, never as markup.
            textFormat: Text.PlainText
            visible: region !== ""
            text: region
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            Layout.topMargin: 2
            spacing: 10
            StatusPill {
                objectName: "node-card-pill"
                label: card.say(card.connection.pillLabel)
                active: card.connection.pillActive
            }
            Label {
                objectName: "node-card-latency"
                visible: card.connection.latencyShown
                height: implicitHeight
                text: AppCopy.choose("响应延迟：", "Latency: ") + card.connection.latency
                color: Design.text
                topPadding: 3
            }
        }
        Label {
            objectName: "node-card-checked"
            Layout.fillWidth: true
            visible: card.connection.measuredAt !== null
            text: AppCopy.choose("上次检测", "Last checked") + " "
                  + card.connection.timeOfDay(card.connection.measuredAt, AppCopy.languageTag)
            color: Design.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "node-card-probe-error"
            Layout.fillWidth: true
            visible: card.connection.probeError !== ""
            text: AppCopy.text(card.connection.probeError)
            color: Design.error
            wrapMode: Text.Wrap
        }
        Flow {
            Layout.fillWidth: true
            spacing: 4
            TextButton {
                objectName: "check-node-button"
                width: Math.min(implicitWidth, parent.width)
                text: AppCopy.text("检测节点")
                iconName: "refresh"
                enabled: card.connection.canCheckNode
                onClicked: card.connection.checkNode()
            }
            TextButton {
                objectName: "choose-location-button"
                width: Math.min(implicitWidth, parent.width)
                text: AppCopy.text("选择节点")
                iconName: "swap_horiz"
                enabled: card.connection.canChooseLocation
                onClicked: card.connection.chooseLocation()
            }
        }
        Label {
            objectName: "node-card-active-note"
            Layout.fillWidth: true
            visible: card.connection.active
            text: AppCopy.text("断开连接后可切换节点")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
    }
}
