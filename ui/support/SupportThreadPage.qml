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

    Dialog {
        id: pictureDialog
        objectName: "support-picture-dialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: Math.min(parent ? parent.width - 48 : 600, 720)
        height: Math.min(parent ? parent.height - 48 : 500, contentColumn.implicitHeight + 48)
        onClosed: picture.source = ""
        contentItem: Flickable {
            clip: true
            contentHeight: contentColumn.implicitHeight
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: contentColumn
                width: parent.width
                spacing: Design.smallSpacing
                Image {
                    id: picture
                    objectName: "support-picture"
                    width: parent.width
                    fillMode: Image.PreserveAspectFit
                }
                Button {
                    objectName: "support-picture-close"
                    anchors.right: parent.right
                    flat: true
                    text: AppCopy.choose("关闭", "Close")
                    onClicked: pictureDialog.close()
                }
            }
        }
    }

    header: ToolBar {
        background: Rectangle { color: Design.pageBackground }
        height: 56
        ToolButton {
            id: back
            objectName: "support-thread-back-button"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            Accessible.name: AppCopy.choose("返回", "Back")
            contentItem: LineIcon { name: "back"; color: Design.text }
            onClicked: Navigation.of(page).pop()
        }
        Label {
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.right: refresh.left
            anchors.verticalCenter: parent.verticalCenter
            text: AppCopy.choose("工单详情", "Ticket")
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Design.text
            elide: Text.ElideRight
        }
        ToolButton {
            id: refresh
            objectName: "support-thread-refresh-button"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            enabled: !thread.loading
            contentItem: SupportIcon { name: "refresh"; color: refresh.enabled ? Design.text : Design.mutedText }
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
                delegate: Panel {
                    id: message
                    objectName: "support-message-" + index
                    required property var modelData
                    required property int index
                    width: parent.width
                    ColumnLayout {
                        width: parent.width
                        spacing: 4
                        Label {
                            objectName: "support-message-author-" + message.index
                            Layout.fillWidth: true
                            text: (message.modelData.staff ? AppCopy.choose("客服", "Support") : AppCopy.choose("用户", "Customer"))
                                  + " · " + message.modelData.time
                            font.weight: Font.Bold
                            color: Design.text
                        }
                        TextEdit {
                            Layout.fillWidth: true
                            text: message.modelData.text
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.PlainText
                            color: Design.text
                            font.pixelSize: 14
                        }
                        Label {
                            visible: message.modelData.device !== ""
                            text: AppCopy.choose("来源设备：", "From device: ") + message.modelData.device
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Design.mutedText
                        }
                        Label {
                            visible: message.modelData.diagnostics
                            text: AppCopy.choose("已附技术信息", "Technical details attached")
                            font.pixelSize: 12
                            color: Design.mutedText
                        }
                        Button {
                            objectName: "support-view-screenshot-" + message.index
                            visible: message.modelData.hasImage
                            flat: true
                            text: AppCopy.choose("查看截图", "View screenshot")
                            onClicked: thread.image(message.modelData.seq)
                        }
                    }
                }
            }
        }
        Row {
            visible: thread.hasTicket
            spacing: Design.spacing
            Button {
                objectName: "support-thread-previous"
                flat: true
                enabled: thread.canPrevious
                text: AppCopy.choose("上一页", "Previous")
                onClicked: thread.previous()
            }
            Button {
                objectName: "support-thread-next"
                flat: true
                enabled: thread.canNext
                text: AppCopy.choose("下一页", "Next")
                onClicked: thread.next()
            }
        }
        Item {
            visible: thread.hasTicket
            implicitHeight: replyButton.implicitHeight
            Button {
                id: replyButton
                objectName: "support-reply-button"
                highlighted: true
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
