import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The node list: every location of the catalog with its reachability and latency as measured now,
// the chosen and the recommended one marked. A tap on a node just measured as reachable closes the
// page with it; the back action closes it without a choice. Its answer goes to `closed`.
Page {
    id: page
    objectName: "nodes-page"
    // The node chosen on the connection screen.
    property string currentNodeId
    // Runs once when the page has left its navigator, with the picked node or null.
    property var closed: null
    property var answer: null
    StackView.onRemoved: if (typeof closed === "function") closed(answer)

    background: Rectangle { color: Design.pageBackground }

    function say(pair) { return pair ? AppCopy.choose(pair.zh, pair.en) : "" }
    function leave() {
        const navigator = Navigation.of(page)
        if (navigator) navigator.pop()
    }

    NodesPageState {
        id: nodes
        objectName: "nodes-state"
        currentNodeId: page.currentNodeId
        languageTag: AppCopy.languageTag
        onPicked: picked => {
            page.answer = picked
            page.leave()
        }
    }

    header: AppBar {
        objectName: "nodes-app-bar"
        name: "nodes"
        title: AppCopy.text("选择节点")

        IconButton {
            objectName: "nodes-refresh-button"
            iconName: "refresh"
            tip: AppCopy.text("刷新节点")
            enabled: nodes.canRefresh
            onClicked: nodes.load()
        }
    }

    PageBody {
        objectName: "nodes-body"
        anchors.fill: parent

        Label {
            objectName: "nodes-heading"
            text: AppCopy.text("选择你的连接位置")
            font.pixelSize: 26
            font.weight: Font.DemiBold
            color: Design.text
            wrapMode: Text.Wrap
        }
        Label {
            text: AppCopy.text("自动检测节点连通性，找到适合当前网络的连接。")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        RowLayout {
            spacing: Design.spacing
            Label {
                objectName: "nodes-count"
                Layout.fillWidth: true
                text: AppCopy.choose("节点列表", "Locations") + " · " + nodes.nodeCount
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Design.text
                wrapMode: Text.Wrap
            }
            StatusPill {
                objectName: "nodes-refreshing"
                visible: nodes.loading || nodes.probing
                label: AppCopy.choose("刷新中", "Refreshing")
                active: true
            }
        }
        ProgressBar {
            objectName: "nodes-progress"
            visible: nodes.loading || nodes.selecting
            indeterminate: true
        }
        FailureNotice {
            objectName: "nodes-failure-notice"
            message: nodes.error !== "" ? AppCopy.text(nodes.error) : ""
            busy: nodes.loading || nodes.selecting
            token: nodes.generation
        }
        Notice {
            objectName: "nodes-empty"
            visible: !nodes.loading && nodes.error === "" && nodes.nodeCount === 0
            message: AppCopy.text("暂无可用节点，请稍后刷新")
        }
        Column {
            objectName: "nodes-list"
            spacing: Design.spacing
            Repeater {
                model: nodes.tiles
                delegate: NodeTile {
                    required property var modelData
                    width: parent ? parent.width : 0
                    tile: modelData
                    onPicked: nodes.select(modelData.id)
                }
            }
        }
        Label {
            text: AppCopy.text("选择后返回首页，点击连接即可使用。")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        Label {
            text: AppCopy.choose("延迟取本次有效测速中的最低 HTTPS 响应时间。选择节点不会自动连接 VPN。",
                                 "Latency is the lowest valid HTTPS response time in this check. Choosing a location does not connect the VPN.")
            color: Design.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
}
