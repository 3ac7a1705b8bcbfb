import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The form for a new ticket or a reply. It closes with the ticket's id after a successful
// submission; leaving it any other way gives nothing back.
Page {
    id: page
    objectName: "support-compose-page"
    property string ticketId: ""
    property var closed: null
    property string result: ""
    StackView.onRemoved: if (typeof closed === "function") closed(result === "" ? undefined : result)

    background: Rectangle { color: Design.pageBackground }

    function failureText(failure) {
        return failure === "" ? "" : failure === SupportTexts.errorKey ? AppCopy.authored("supportError")
                                                                       : AppCopy.clientText(failure)
    }
    function submit() { form.send(subject.text, description.text, email.text) }

    SupportComposeState {
        id: form
        objectName: "support-compose-state"
        ticketId: page.ticketId
        onFinished: id => {
            page.result = id
            Navigation.of(page).pop()
        }
    }

    component Caption: Label {
        color: Design.mutedText
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    component FieldError: Label {
        property string error
        // The checks name their failure by its English text; the Chinese one is its own (the
        // description's check is not the field's label).
        readonly property var chinese: ({
            "Enter a subject": "请输入标题",
            "Enter a valid email": "请输入有效邮箱",
            "Describe the issue": "请填写问题描述"
        })
        visible: error !== ""
        text: error === "" ? "" : AppCopy.choose(chinese[error] || error, error)
        color: Design.error
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    header: AppBar {
        name: "support-compose"
        title: form.reply ? AppCopy.choose("回复工单", "Reply") : AppCopy.choose("提交工单", "New ticket")
    }

    PageBody {
        anchors.fill: parent

        Caption {
            visible: !form.reply
            text: AppCopy.choose("问题类型", "Category")
        }
        ComboBox {
            objectName: "support-category"
            visible: !form.reply
            enabled: !form.locked
            textRole: "text"
            valueRole: "value"
            model: [
                { text: AppCopy.choose("连接问题", "Connection"), value: "connection" },
                { text: AppCopy.choose("其他", "Other"), value: "other" }
            ]
            currentIndex: form.category === "other" ? 1 : 0
            onActivated: form.category = currentValue
        }
        Caption {
            visible: !form.reply
            text: AppCopy.choose("标题", "Subject")
        }
        TextField {
            id: subject
            objectName: "support-subject"
            visible: !form.reply
            enabled: !form.locked
            maximumLength: 80
            placeholderText: AppCopy.choose("标题", "Subject")
        }
        FieldError { objectName: "support-subject-error"; error: form.reply ? "" : form.subjectError }
        Caption {
            visible: !form.reply
            text: AppCopy.choose("联系邮箱（选填）", "Contact email (optional)")
        }
        TextField {
            id: email
            objectName: "support-email"
            visible: !form.reply
            enabled: !form.locked
            maximumLength: 254
            inputMethodHints: Qt.ImhEmailCharactersOnly
            placeholderText: AppCopy.choose("联系邮箱（选填）", "Contact email (optional)")
        }
        Label {
            visible: !form.reply
            text: AppCopy.choose("仅供联系，暂不自动发送邮件通知。", "For contact only. Automatic email notifications are not enabled.")
            color: Design.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        FieldError { objectName: "support-email-error"; error: form.reply ? "" : form.emailError }
        Caption { text: AppCopy.choose("问题描述", "Describe the issue") }
        ScrollView {
            implicitHeight: Math.min(Math.max(description.implicitHeight, 4 * 22 + 16), 8 * 22 + 16)
            TextArea {
                id: description
                objectName: "support-description"
                enabled: !form.locked
                wrapMode: TextArea.Wrap
                placeholderText: AppCopy.choose("问题描述", "Describe the issue")
                onTextChanged: if (length > 1800) remove(1800, length)
            }
        }
        FieldError { objectName: "support-description-error"; error: form.descriptionError }
        CheckDelegate {
            objectName: "support-include-details"
            enabled: !form.locked
            checked: form.includeDetails
            text: AppCopy.choose("附带技术信息", "Include technical details")
            onToggled: {
                const on = checked
                checked = Qt.binding(() => form.includeDetails)
                form.setDiagnostics(on)
            }
        }
        Label {
            text: AppCopy.choose("仅包含版本、系统、节点编号、连接状态和可用的错误分类，不含浏览记录或凭据。",
                                 "Includes versions, location ID, connection state and available error categories. No browsing history or credentials.")
            color: Design.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "support-details"
            visible: form.includeDetails && form.detailLines.length > 0
            text: form.detailLines.join("\n")
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        Item {
            visible: form.hasImage
            implicitHeight: 160
            Image {
                objectName: "support-attached-picture"
                height: 160
                width: parent.width
                fillMode: Image.PreserveAspectFit
                horizontalAlignment: Image.AlignLeft
                source: form.imageUrl
            }
        }
        Item {
            visible: form.hasImage
            implicitHeight: removePicture.implicitHeight
            TextButton {
                id: removePicture
                objectName: "support-remove-screenshot"
                width: Math.min(implicitWidth, parent.width)
                iconName: "delete_outline"
                enabled: !form.locked
                text: AppCopy.choose("移除截图", "Remove screenshot")
                onClicked: form.removeImage()
            }
        }
        Item {
            implicitHeight: addPicture.implicitHeight
            OutlinedButton {
                id: addPicture
                objectName: "support-add-screenshot"
                width: Math.min(implicitWidth, parent.width)
                iconName: "image"
                enabled: !form.locked
                text: AppCopy.choose("添加截图（选填）", "Add screenshot (optional)")
                onClicked: form.pick(text)
            }
        }
        Label {
            text: AppCopy.choose("请先遮挡截图中的账户、余额、密码等个人信息。",
                                 "Hide account details, balances, passwords and other personal information before attaching.")
            color: Design.mutedText
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        FailureNotice {
            objectName: "support-compose-notice"
            message: page.failureText(form.failure)
            busy: form.sending
            token: form.noticeToken
        }
        Item {
            implicitHeight: submitButton.implicitHeight
            FilledButton {
                id: submitButton
                objectName: "support-submit"
                width: Math.min(implicitWidth, parent.width)
                enabled: !form.sending
                busy: form.sending
                text: form.sending ? AppCopy.choose("正在提交…", "Submitting…")
                    : form.pending ? AppCopy.choose("重试提交", "Retry submission") : AppCopy.choose("提交", "Submit")
                onClicked: page.submit()
            }
        }
        Label {
            objectName: "support-retry-note"
            visible: form.pending
            text: AppCopy.choose("重试会发送同一份内容，不会重复创建。", "Retry sends the same content without creating duplicates.")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
    }
}
