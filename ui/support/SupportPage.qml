import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The ticket list: how to get help, the common question, the device ID and support address, and
// the user's tickets page by page. Opening a ticket or sending a new one reloads the list after.
Page {
    id: page
    objectName: "support-page"
    // Runs once when the page has left its navigator.
    property var closed: null
    StackView.onRemoved: if (typeof closed === "function") closed()

    background: Rectangle { color: Design.pageBackground }

    function failureText(failure) {
        return failure === "" ? "" : failure === SupportTexts.errorKey ? AppCopy.authored("supportError")
                                                                       : AppCopy.clientText(failure)
    }
    function openThread(id, then) {
        const navigator = Navigation.of(page)
        if (navigator) navigator.push(Qt.resolvedUrl("SupportThreadPage.qml"), { ticketId: id, closed: then })
    }
    function openCompose() {
        const navigator = Navigation.of(page)
        if (!navigator) return
        navigator.push(Qt.resolvedUrl("SupportComposePage.qml"), {
            closed: id => {
                // Nothing to do when the form was left without sending, or the list has gone.
                if (!id || !support) return
                openThread(id, () => { if (support) support.ticketCreated() })
            }
        })
    }

    SupportListState {
        id: support
        objectName: "support-list-state"
        onFailureDialog: message => FailureDialogs.showFailureDialog(page, AppCopy.clientText(message))
    }

    SnackBar {
        objectName: "support-snack-bar"
        shown: support.snack !== ""
        text: support.snack === "" ? "" : AppCopy.clientText(support.snack)
    }

    header: AppBar {
        name: "support"
        title: AppCopy.choose("帮助与客服", "Help and support")
        IconButton {
            objectName: "support-refresh-button"
            enabled: !support.loading
            iconName: "refresh"
            tip: AppCopy.choose("刷新", "Refresh")
            onClicked: support.load()
        }
    }

    PageBody {
        anchors.fill: parent

        Label {
            text: AppCopy.choose("需要帮助？", "How can we help?")
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Design.text
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "support-ticket-note"
            text: AppCopy.authored("supportTicketNote")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        Item {
            implicitHeight: newTicket.implicitHeight
            FilledButton {
                id: newTicket
                objectName: "support-new-ticket-button"
                width: Math.min(implicitWidth, parent.width)
                iconName: "add"
                text: AppCopy.choose("提交工单", "New ticket")
                onClicked: page.openCompose()
            }
        }
        Panel {
            id: faq
            objectName: "support-faq"
            property bool expanded: false
            ColumnLayout {
                width: parent.width
                ItemDelegate {
                    id: faqToggle
                    objectName: "support-faq-toggle"
                    Layout.fillWidth: true
                    // Its title lines up with the question and answer below it.
                    leftPadding: 0
                    rightPadding: 0
                    text: AppCopy.choose("常见问题", "Common questions")
                    font.weight: Font.DemiBold
                    contentItem: RowLayout {
                        spacing: Design.spacing
                        Label {
                            Layout.fillWidth: true
                            text: faqToggle.text
                            font: faqToggle.font
                            color: Design.text
                            wrapMode: Text.Wrap
                        }
                        Icon {
                            name: faq.expanded ? "expand_less" : "expand_more"
                            color: Design.mutedText
                        }
                    }
                    onClicked: faq.expanded = !faq.expanded
                }
                Label {
                    visible: faq.expanded
                    Layout.fillWidth: true
                    text: AppCopy.choose("连接失败", "Connection failed")
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Label {
                    objectName: "support-faq-answer"
                    visible: faq.expanded
                    Layout.fillWidth: true
                    text: AppCopy.choose("先确认普通网络可用，再刷新节点并选择可达节点。如仍失败，请提交连接问题工单。",
                                         "Check your regular connection, refresh locations and choose a reachable location. If it still fails, submit a connection ticket.")
                    color: Design.mutedText
                    wrapMode: Text.Wrap
                }
            }
        }
        Item {
            visible: support.deviceId !== ""
            implicitHeight: copyId.implicitHeight
            TextButton {
                id: copyId
                objectName: "support-copy-device-id"
                width: Math.min(implicitWidth, parent.width)
                iconName: "content_copy"
                text: AppCopy.choose("复制设备编号", "Copy device ID")
                onClicked: support.copyDeviceId()
            }
        }
        Item {
            implicitHeight: mail.implicitHeight
            TextButton {
                id: mail
                objectName: "support-mail-button"
                width: Math.min(implicitWidth, parent.width)
                text: support.supportEmail
                onClicked: support.openMail()
            }
        }
        Label {
            text: AppCopy.choose("我的工单", "Your tickets")
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Design.text
            wrapMode: Text.Wrap
        }
        ProgressBar {
            objectName: "support-list-progress"
            visible: support.loading
            indeterminate: true
        }
        FailureNotice {
            objectName: "support-list-notice"
            message: page.failureText(support.failure)
            busy: support.loading
            token: support.noticeToken
        }
        Label {
            objectName: "support-empty"
            visible: !support.loading && support.failure === "" && support.tickets.length === 0
            text: AppCopy.choose("暂无工单", "No tickets yet")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        Column {
            objectName: "support-ticket-rows"
            spacing: Design.smallSpacing
            Repeater {
                model: support.tickets
                delegate: ItemDelegate {
                    id: row
                    objectName: "support-ticket-" + index
                    required property var modelData
                    required property int index
                    width: parent.width
                    background: Rectangle { color: Design.surface; radius: Design.panelRadius; border.color: Design.border }
                    contentItem: RowLayout {
                        spacing: 12
                        Icon {
                            objectName: "support-ticket-icon-" + row.index
                            name: row.modelData.unread ? "mark_email_unread" : "chat_bubble_outline"
                            color: Design.accent
                            size: 22
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: row.modelData.subject
                                textFormat: Text.PlainText
                                font.weight: Font.DemiBold
                                color: Design.text
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: "support-ticket-subtitle-" + row.index
                                Layout.fillWidth: true
                                text: AppCopy.clientText(row.modelData.status) + " · " + row.modelData.time
                                textFormat: Text.PlainText
                                color: Design.mutedText
                                wrapMode: Text.Wrap
                            }
                        }
                        Icon { name: "chevron_right"; color: Design.mutedText; size: 20 }
                    }
                    onClicked: page.openThread(row.modelData.id, () => { if (support) support.load() })
                }
            }
        }
        Row {
            spacing: Design.spacing
            TextButton {
                objectName: "support-previous"
                enabled: support.canPrevious
                text: AppCopy.choose("上一页", "Previous")
                onClicked: support.previous()
            }
            Label {
                objectName: "support-page-number"
                anchors.verticalCenter: parent.verticalCenter
                text: String(support.page + 1)
                color: Design.text
            }
            TextButton {
                objectName: "support-next"
                enabled: support.canNext
                text: AppCopy.choose("下一页", "Next")
                onClicked: support.next()
            }
        }
    }
}
