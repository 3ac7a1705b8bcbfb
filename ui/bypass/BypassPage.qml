import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The bypass rules page: the master switch, the mainland-China switch, the manual rules and what
// direct connections mean, with Add and Save at the bottom. Nothing reaches the host before Save;
// leaving the page drops unsaved changes.
Page {
    id: page
    objectName: "bypass-page"

    readonly property int columnWidth: Math.max(0, Math.min(720, width - 2 * Design.largeSpacing))

    background: Rectangle { color: Design.pageBackground }

    BypassPageState {
        id: bypass
        objectName: "bypass-state"
        place: page
    }

    // Every failure goes to the failure dialog, once per message and attempt.
    FailureNotice {
        objectName: "bypass-failure-notice"
        message: bypass.feedback !== "" && !bypass.saved ? AppCopy.clientText(bypass.feedback) : ""
        busy: bypass.loading || bypass.saving
        token: bypass.feedbackGeneration
    }

    // A switch that shows the state's value and reports the user's flips, without keeping a
    // value of its own once the state answers (a save brings the host's values back).
    component StateSwitch: Switch {
        id: stateSwitch
        property bool value
        signal flipped(bool on)
        checked: value
        enabled: bypass.canEdit
        onToggled: {
            flipped(checked)
            checked = Qt.binding(() => stateSwitch.value)
        }
    }

    component Heading: RowLayout {
        property alias icon: headingIcon.name
        property alias text: headingText.text
        spacing: 10
        Icon {
            id: headingIcon
            color: Design.accent
            size: 22
        }
        Label {
            id: headingText
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Design.text
        }
    }

    component Paragraph: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Design.mutedText
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Design.border
    }

    // The bar's two buttons: 220 wide on a bar of 480 or more, else as wide as the bar; a label
    // longer than that wraps inside its button.
    readonly property real actionWidth: footer.availableWidth >= 480 ? 220 : columnWidth

    header: AppBar {
        objectName: "bypass-app-bar"
        name: "bypass"
        title: AppCopy.choose("绕过 VPN", "Bypass VPN")
    }

    BusyIndicator {
        objectName: "bypass-loading"
        anchors.centerIn: parent
        visible: bypass.loading
        running: visible
    }

    Flickable {
        id: scroller
        objectName: "bypass-scroll"
        anchors.fill: parent
        visible: !bypass.loading
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: cards.height + 2 * Design.largeSpacing
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: cards
            y: Design.largeSpacing
            x: Math.round((scroller.width - width) / 2)
            width: page.columnWidth
            spacing: Design.spacing

            // A failed load says so here, in place of settings the page does not know: the
            // switches below stay off and disabled, and no rule count or empty list is shown.
            Rectangle {
                objectName: "bypass-load-failure"
                visible: !bypass.loaded && !bypass.loading
                width: parent.width
                implicitHeight: failureRow.implicitHeight + 2 * Design.spacing
                radius: Design.panelRadius
                color: Design.errorTint
                Accessible.role: Accessible.AlertMessage
                Accessible.name: failureText.text
                RowLayout {
                    id: failureRow
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.margins: Design.panelPadding
                    spacing: 10
                    Icon {
                        Layout.alignment: Qt.AlignTop
                        name: "error_outline"
                        color: Design.error
                        size: 22
                    }
                    Label {
                        id: failureText
                        objectName: "bypass-load-failure-text"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: AppCopy.clientText("Could not load bypass rules. Retry before making changes.")
                        color: Design.text
                    }
                }
            }

            Panel {
                objectName: "bypass-master-card"
                width: parent.width
                highlighted: bypass.enabled
                ColumnLayout {
                    width: parent.width
                    spacing: Design.smallSpacing
                    RowLayout {
                        Heading {
                            Layout.fillWidth: true
                            icon: "route"
                            text: AppCopy.choose("启用绕行规则", "Enable bypass rules")
                        }
                        StateSwitch {
                            objectName: "bypass-enabled-switch"
                            value: bypass.enabled
                            onFlipped: on => bypass.setEnabled(on)
                        }
                    }
                    Paragraph {
                        text: AppCopy.choose("指定目标使用当前网络直接连接，其余流量继续通过 VPN。",
                                             "Selected destinations connect directly through your current network. Other traffic continues through VPN.")
                    }
                }
            }

            Panel {
                objectName: "bypass-china-card"
                width: parent.width
                ColumnLayout {
                    width: parent.width
                    spacing: Design.smallSpacing
                    RowLayout {
                        Heading {
                            Layout.fillWidth: true
                            icon: "public"
                            text: AppCopy.choose("中国大陆 IP 直连", "Mainland China IPs connect directly")
                        }
                        StateSwitch {
                            objectName: "bypass-china-switch"
                            value: bypass.chinaMainland
                            onFlipped: on => bypass.setChinaMainland(on)
                        }
                    }
                    Paragraph {
                        text: AppCopy.choose("匹配中国大陆名单的目标直连，其余按现有规则通过 VPN。",
                                             "Destinations in the mainland China list connect directly; other traffic follows your existing VPN rules.")
                    }
                    Divider {}
                    Paragraph {
                        objectName: "bypass-updated-at"
                        text: AppCopy.choose("IP 数据更新于", "IP data updated") + ": " + bypass.updatedAt
                        color: Design.text
                    }
                    Paragraph {
                        text: AppCopy.choose("按 IP 地址分配记录分类，不等同于网站实际所在地。",
                                             "Classification follows IP allocation records, which may differ from a website’s actual location.")
                        font.pixelSize: 12
                    }
                }
            }

            Panel {
                objectName: "bypass-rules-card"
                width: parent.width
                ColumnLayout {
                    width: parent.width
                    spacing: Design.smallSpacing
                    RowLayout {
                        Heading {
                            Layout.fillWidth: true
                            icon: "tune"
                            text: AppCopy.choose("手动规则", "Manual rules")
                        }
                        Rectangle {
                            visible: bypass.loaded
                            implicitWidth: countLabel.implicitWidth + 16
                            implicitHeight: countLabel.implicitHeight + 6
                            radius: height / 2
                            color: Design.accentTint
                            Label {
                                id: countLabel
                                objectName: "bypass-rule-count"
                                anchors.centerIn: parent
                                text: bypass.ruleCount + " / " + bypass.maxRules
                                color: Design.accent
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                    Rectangle {
                        objectName: "bypass-no-rules"
                        visible: bypass.loaded && bypass.ruleCount === 0
                        Layout.fillWidth: true
                        implicitHeight: emptyText.implicitHeight + 24
                        radius: 10
                        color: Design.mutedFill
                        ColumnLayout {
                            id: emptyText
                            anchors.centerIn: parent
                            width: parent.width - 24
                            spacing: 4
                            Label {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                text: AppCopy.choose("尚未添加规则", "No custom rules yet")
                                font.weight: Font.DemiBold
                                color: Design.text
                            }
                            Label {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                text: AppCopy.choose("添加需要直连的 IP 地址或网段。",
                                                     "Add IP addresses or subnets that should connect directly.")
                                color: Design.mutedText
                            }
                        }
                    }
                    Repeater {
                        model: bypass.rules
                        delegate: ColumnLayout {
                            id: ruleRow
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            Divider { visible: ruleRow.index > 0 }
                            RowLayout {
                                spacing: 8
                                StateSwitch {
                                    objectName: "bypass-rule-switch-" + ruleRow.index
                                    value: ruleRow.modelData.enabled
                                    onFlipped: on => bypass.setRuleEnabled(ruleRow.index, on)
                                }
                                Label {
                                    objectName: "bypass-rule-prefix-" + ruleRow.index
                                    Layout.fillWidth: true
                                    text: ruleRow.modelData.prefix
                                    font.family: Design.monospaceFamily
                                    wrapMode: Text.WrapAnywhere
                                    color: Design.text
                                    LayoutMirroring.enabled: false
                                    horizontalAlignment: Text.AlignLeft
                                }
                                IconButton {
                                    objectName: "bypass-rule-delete-" + ruleRow.index
                                    enabled: bypass.canEdit
                                    iconName: "delete_outline"
                                    iconColor: enabled ? Design.mutedText : Design.disabledText
                                    tip: AppCopy.choose("删除", "Delete")
                                    onClicked: bypass.deleteRule(ruleRow.index)
                                }
                            }
                        }
                    }
                }
            }

            Panel {
                objectName: "bypass-about-card"
                width: parent.width
                ColumnLayout {
                    width: parent.width
                    spacing: Design.smallSpacing
                    Heading {
                        Layout.fillWidth: true
                        icon: "shield"
                        text: AppCopy.choose("直连说明", "About direct connections")
                    }
                    Paragraph {
                        text: AppCopy.choose("直连目标不受 VPN 隧道保护，仍会受到当前网络限制。系统 DNS 继续使用 VPN。保存前请断开 VPN，下次连接生效。",
                                             "Direct destinations are not protected by the VPN tunnel and remain subject to your network restrictions. System DNS continues to use VPN. Disconnect before saving; changes apply on the next connection.")
                    }
                }
            }
        }
    }

    footer: Pane {
        objectName: "bypass-bottom-bar"
        visible: !bypass.loading
        padding: Design.spacing
        background: Rectangle {
            color: Design.surface
            Rectangle {
                width: parent.width
                height: 1
                color: Design.border
            }
        }

        ColumnLayout {
            width: page.columnWidth
            x: Math.round((parent.width - width) / 2)
            spacing: Design.smallSpacing

            Rectangle {
                objectName: "bypass-feedback"
                visible: bypass.saved
                Layout.fillWidth: true
                implicitHeight: savedRow.implicitHeight + 16
                radius: 10
                color: Design.accentTint
                Accessible.role: Accessible.AlertMessage
                Accessible.name: savedText.text
                RowLayout {
                    id: savedRow
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.margins: 12
                    spacing: 8
                    Icon {
                        name: "check_circle"
                        color: Design.accent
                        size: 20
                    }
                    Label {
                        id: savedText
                        objectName: "bypass-feedback-text"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: bypass.saved ? AppCopy.clientText(bypass.feedback) : ""
                        color: Design.text
                    }
                }
            }

            TextButton {
                objectName: "bypass-retry"
                visible: !bypass.loaded
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: page.columnWidth
                iconName: "refresh"
                busy: bypass.retrying
                enabled: !bypass.retrying
                text: AppCopy.choose("重试", "Retry")
                onClicked: bypass.load()
            }

            Flow {
                objectName: "bypass-actions"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(page.columnWidth, 2 * page.actionWidth + spacing)
                spacing: Design.spacing
                layoutDirection: Qt.LeftToRight
                OutlinedButton {
                    objectName: "bypass-add"
                    width: page.actionWidth
                    iconName: "add"
                    text: AppCopy.choose("添加 IP／网段", "Add IP address or subnet")
                    enabled: bypass.canAdd
                    onClicked: bypass.add()
                }
                FilledButton {
                    objectName: "bypass-save"
                    width: page.actionWidth
                    iconName: "check"
                    busy: bypass.saving
                    busyHidesLabel: true
                    progressName: "bypass-save-progress"
                    text: AppCopy.choose("保存", "Save")
                    enabled: bypass.canEdit
                    onClicked: bypass.save()
                }
            }
        }
    }
}
