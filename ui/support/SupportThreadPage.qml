import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// One ticket: its subject and status, one page of messages (marked read as they load), their
// pictures in a dialog, and the way to reply.
Page {
    id: page
    objectName: "support-thread-page"
    required property string ticketId
    property var closed: null
    StackView.onRemoved: if (typeof closed === "function") closed()

    background: Rectangle { color: Design.pageBackground }

    function failureText(failure) {
        return failure === "" ? "" : failure === SupportTexts.errorKey ? AppCopy.authored("supportError")
                                                                       : AppCopy.clientText(failure)
    }

    SupportThreadState {
        id: thread
        objectName: "support-thread-state"
        ticketId: page.ticketId
        onImageReady: url => {
            picture.source = url
            pictureDialog.open()
        }
    }

    // The picture of a message, as large as the window allows; it scrolls when taller. Close, a
    // press outside or Escape closes it.
    DialogFrame {
        id: pictureDialog
        objectName: "support-picture-dialog"
        parent: Overlay.overlay
        maxWidth: 720
        onClosed: picture.source = ""

        Image {
            id: picture
            objectName: "support-picture"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitWidth > 0 ? width * implicitHeight / implicitWidth : 0
            fillMode: Image.PreserveAspectFit
        }
        actions: [
            TextButton {
                objectName: "support-picture-close"
                text: AppCopy.choose("关闭", "Close")
                onClicked: pictureDialog.close()
            }
        ]
    }

    header: AppBar {
        name: "support-thread"
        title: AppCopy.choose("工单详情", "Ticket")
        IconButton {
            objectName: "support-thread-refresh-button"
            enabled: !thread.loading
            iconName: "refresh"
            tip: AppCopy.choose("刷新", "Refresh")
            onClicked: thread.load()
        }
    }

    PageBody {
        anchors.fill: parent

        ProgressBar {
            objectName: "support-thread-progress"
            visible: thread.loading
            indeterminate: true
        }
        FailureNotice {
            objectName: "support-thread-notice"
            message: page.failureText(thread.failure)
            busy: thread.loading
            token: thread.noticeToken
        }
        Label {
            objectName: "support-thread-subject"
            visible: thread.hasTicket
            text: thread.subject
            textFormat: Text.PlainText
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Design.text
            wrapMode: Text.Wrap
        }
        Item {
            visible: thread.hasTicket
            implicitHeight: pill.implicitHeight
            StatusPill {
                id: pill
                objectName: "support-thread-status"
                label: AppCopy.clientText(thread.status)
                active: false
            }
        }
        Column {
            objectName: "support-messages"
            visible: thread.hasTicket
            spacing: Design.smallSpacing
            Repeater {
                model: thread.messages
                // Staff replies sit at the start on the accent tint with the support icon; the
                // user's own messages at the end on white, as in a conversation.
                delegate: Item {
                    id: message
                    objectName: "support-message-" + index
                    required property var modelData
                    required property int index
                    readonly property bool staff: modelData.staff
                    width: parent.width
                    implicitHeight: bubble.implicitHeight

                    Panel {
                        id: bubble
                        objectName: "support-message-panel-" + message.index
                        width: parent.width - Design.largeSpacing * 2
                        x: message.staff ? 0 : parent.width - width
                        color: message.staff ? Design.accentTint : Design.surface
                        ColumnLayout {
                            width: parent.width
                            spacing: 4
                            RowLayout {
                                spacing: Design.smallSpacing
                                Icon {
                                    visible: message.staff
                                    name: "support_agent"
                                    color: Design.accent
                                    size: 18
                                }
                                Label {
                                    objectName: "support-message-author-" + message.index
                                    Layout.fillWidth: true
                                    text: (message.staff ? AppCopy.choose("客服", "Support") : AppCopy.choose("用户", "Customer"))
                                          + " · " + message.modelData.time
                                    font.weight: Font.Bold
                                    color: message.staff ? Design.accent : Design.text
                                    wrapMode: Text.Wrap
                                }
                            }
                            TextEdit {
                                Layout.fillWidth: true
                                text: message.modelData.text
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                textFormat: TextEdit.PlainText
                                color: Design.text
                                selectionColor: Design.accent
                                font.pixelSize: 14
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: message.modelData.device !== ""
                                text: AppCopy.choose("来源设备：", "From device: ") + message.modelData.device
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: Design.mutedText
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: message.modelData.diagnostics
                                text: AppCopy.choose("已附技术信息", "Technical details attached")
                                font.pixelSize: 12
                                color: Design.mutedText
                                wrapMode: Text.Wrap
                            }
                            TextButton {
                                objectName: "support-view-screenshot-" + message.index
                                Layout.maximumWidth: parent.width
                                visible: message.modelData.hasImage
                                iconName: "image"
                                text: AppCopy.choose("查看截图", "View screenshot")
                                onClicked: thread.image(message.modelData.seq)
                            }
                        }
                    }
                }
            }
        }
        Row {
            visible: thread.hasTicket
            spacing: Design.spacing
            TextButton {
                objectName: "support-thread-previous"
                enabled: thread.canPrevious
                text: AppCopy.choose("上一页", "Previous")
                onClicked: thread.previous()
            }
            TextButton {
                objectName: "support-thread-next"
                enabled: thread.canNext
                text: AppCopy.choose("下一页", "Next")
                onClicked: thread.next()
            }
        }
        Item {
            visible: thread.hasTicket
            implicitHeight: replyButton.implicitHeight
            FilledButton {
                id: replyButton
                objectName: "support-reply-button"
                width: Math.min(implicitWidth, parent.width)
                enabled: !thread.loading
                text: AppCopy.choose("补充信息／回复", "Reply or add details")
                onClicked: {
                    const navigator = Navigation.of(page)
                    if (!navigator) return
                    navigator.push(Qt.resolvedUrl("SupportComposePage.qml"), {
                        ticketId: page.ticketId,
                        closed: id => { if (id && thread) thread.replied() }
                    })
                }
            }
        }
        Label {
            objectName: "support-reopen-note"
            visible: thread.hasTicket && thread.resolved
            text: AppCopy.choose("回复后将重新进入待处理状态。", "Replying reopens this ticket.")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
    }
}
