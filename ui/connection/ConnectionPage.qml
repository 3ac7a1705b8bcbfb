import QtQuick
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts
import Kestrova

// The connection screen, the app's home page: the status, the main button that connects or
// disconnects, the traffic while connected, device setup and its failures, the node card, the
// update card and the device card. Its app bar leads to the bypass rules and the support pages,
// its footer to the privacy page. What it shows is decided by its state (ConnectionPageState).
Page {
    id: page
    objectName: "connection-page"
    background: Rectangle { color: Design.pageBackground }

    readonly property ClientUpdateController updates: ClientUpdateScope.controller
    readonly property alias connection: connection

    // A text pair {zh, en} of the state in the interface language.
    function say(pair) { return pair ? AppCopy.choose(pair.zh, pair.en) : "" }

    ConnectionPageState {
        id: connection
        objectName: "connection-state"
        place: page
        updates: page.updates
        languageTag: AppCopy.languageTag
        onNodeListRequested: currentNodeId => {
            const navigator = Navigation.of(page)
            if (!navigator) {
                connection.nodeListClosed(null)
                return
            }
            navigator.push(Qt.resolvedUrl("NodesPage.qml"), {
                currentNodeId: currentNodeId,
                closed: answer => connection.nodeListClosed(answer === undefined ? null : answer)
            })
        }
    }

    header: ToolBar {
        objectName: "connection-app-bar"
        background: Rectangle { color: Design.pageBackground }
        height: 56

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 4

            Icon {
                name: "shield"
                size: 24
                color: Design.accent
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 6
                text: "Kestrova"
                font.bold: true
                font.pixelSize: 20
                color: Design.text
                elide: Text.ElideRight
            }
            IconButton {
                objectName: "bypass-button"
                iconName: "alt_route"
                tip: AppCopy.choose("绕过 VPN", "Bypass VPN")
                onClicked: {
                    tipAllowed = false
                    BypassRoute.open(page)
                }
                onHoveredChanged: tipAllowed = true
            }
            LanguageButton {}
            SupportButton {
                canRefresh: connection.ready
            }
        }
    }

    PageBody {
        objectName: "connection-body"
        anchors.fill: parent

        StableStatusText {
            objectName: "connection-headline"
            text: page.say(connection.headline)
            candidates: connection.headlineCandidates.map(pair => page.say(pair))
            font.pixelSize: 24
            font.weight: Font.DemiBold
            color: Design.text
            // Announced when it changes, as a notice is.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        StableStatusText {
            objectName: "connection-subtitle"
            text: page.say(connection.subtitle)
            candidates: connection.subtitleCandidates.map(pair => page.say(pair))
            color: Design.mutedText
        }
        TrafficPanel {
            objectName: "connection-traffic"
            visible: connection.connected
            uploadRate: connection.traffic.uploadRate
            downloadRate: connection.traffic.downloadRate
        }
        FilledButton {
            id: mainButton
            objectName: "main-connection-button"
            text: page.say(connection.mainLabel)
            iconName: connection.mainIcon === "stop" ? "stop" : "power_settings_new"
            busy: connection.mainIcon === "spinner"
            progressName: "main-connection-progress"
            enabled: connection.mainEnabled
            onClicked: connection.pressMain()
            // Dark while connected, so the button reads as the way out.
            background: Rectangle {
                implicitWidth: 64
                implicitHeight: 48
                radius: 24
                color: !mainButton.enabled ? Design.disabledFill : connection.connected ? Design.text : Design.accent
                Ripple {
                    width: parent.width
                    height: parent.height
                    clipRadius: parent.radius
                    pressed: mainButton.pressed
                    anchor: mainButton
                    active: mainButton.enabled && (mainButton.down || mainButton.visualFocus || mainButton.hovered)
                    color: Design.rippleOnAccent
                }
            }
        }
        OutlinedButton {
            objectName: "setup-button"
            visible: connection.setupButtonShown
            text: page.say(connection.setupLabel)
            busy: connection.preparing
            enabled: connection.setupEnabled
            onClicked: connection.retrySetup()
        }
        FailureNotice {
            objectName: "connection-failure-notice"
            message: connection.failure !== "" ? AppCopy.text(connection.failure) : ""
            busy: connection.failureBusy
            token: connection.failureToken
        }
        TextButton {
            objectName: "connection-contact-support"
            visible: connection.failure !== ""
            text: AppCopy.choose("联系客服", "Contact support")
            iconName: "support_agent"
            onClicked: SupportRoute.open(page)
        }
        NodeCard {
            objectName: "node-card"
            connection: page.connection
        }
        Loader {
            objectName: "connection-update-card"
            active: page.updates !== null
            sourceComponent: ClientUpdateCard {
                controller: page.updates
                enabled: connection.updateCardEnabled
            }
        }
        DeviceInfoCard {
            visible: connection.deviceId !== ""
            deviceId: connection.deviceId
            supportReference: connection.identityId
        }
        ColumnLayout {
            spacing: 0
            Label {
                objectName: "connection-footer"
                Layout.fillWidth: true
                Layout.topMargin: Design.smallSpacing
                text: AppCopy.text("配置自动下发 · 主动断开后恢复普通网络")
                color: Design.mutedText
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            TextButton {
                id: privacyButton
                objectName: "privacy-and-support-button"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: parent.width
                text: AppCopy.choose("隐私与支持", "Privacy and support")
                onClicked: Navigation.of(privacyButton).push(Qt.resolvedUrl("PrivacyPage.qml"), {})
            }
        }
    }
}
