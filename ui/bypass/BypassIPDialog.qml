import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The dialog for a new bypass rule: one field for the address or subnet, three buttons for the
// characters that are awkward to type on a touch keyboard, and the reason under the field when the
// entry cannot be added. Cancel, Escape and a press outside close it without an answer.
DialogFrame {
    id: dialog
    objectName: "bypass-ip-dialog"
    titleObjectName: "bypass-ip-title"
    required property var existing
    readonly property BypassIPDialogState dialogState: ipState

    maxWidth: 480
    iconName: "add"
    heading: AppCopy.clientText("Add IP address or subnet")

    BypassIPDialogState {
        id: ipState
        existing: dialog.existing
    }

    function submit() {
        if (ipState.submit(field.text))
            dialog.close()
    }

    function insert(character) {
        const edit = ipState.insert(field.text, field.selectionStart, field.selectionEnd, character)
        if (edit) {
            field.text = edit.text
            field.cursorPosition = edit.caret
        }
        field.forceActiveFocus()
    }

    onOpened: field.forceActiveFocus()
    onClosed: ipState.closed()

    Label {
        Layout.fillWidth: true
        text: AppCopy.clientText("Enter a numeric IPv4 or IPv6 address, optionally followed by /prefix. Do not enter a website address or port.")
        wrapMode: Text.Wrap
        color: Design.mutedText
    }

    Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: AppCopy.clientText("IP address or subnet")
        font.pixelSize: 12
        wrapMode: Text.Wrap
        color: ipState.error !== "" ? Design.error : Design.accent
    }
    TextField {
        id: field
        objectName: "bypass-ip-input"
        Layout.fillWidth: true
        Accessible.name: AppCopy.clientText("IP address or subnet")
        placeholderText: "203.0.113.8"
        maximumLength: ipState.maxLength
        font.family: Design.monospaceFamily
        horizontalAlignment: TextInput.AlignLeft
        LayoutMirroring.enabled: false
        // Numbers and separators only: no correction, suggestions or learning of what is typed.
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                          | Qt.ImhSensitiveData | Qt.ImhPreferLatin
        EnterKey.type: Qt.EnterKeyDone
        // The insert buttons replace the selection even though a press moves the focus.
        persistentSelection: true
        selectByMouse: true
        onTextChanged: ipState.clearError()
        onAccepted: dialog.submit()
    }
    Label {
        objectName: "bypass-ip-error"
        Layout.fillWidth: true
        visible: ipState.error !== ""
        text: AppCopy.clientText(ipState.error)
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
        color: Design.error
        font.pixelSize: 12
    }

    RowLayout {
        spacing: 8
        Repeater {
            model: [".", ":", "/"]
            delegate: TextButton {
                id: insertButton
                required property string modelData
                objectName: "bypass-insert-" + modelData
                text: modelData
                focusPolicy: Qt.NoFocus
                font.family: Design.monospaceFamily
                font.pixelSize: 22
                Layout.preferredWidth: 56
                Accessible.name: insertTip.text
                onClicked: dialog.insert(modelData)
                Tip {
                    id: insertTip
                    shown: insertButton.hovered
                    text: AppCopy.clientText("Insert {p0}", { p0: insertButton.modelData })
                }
            }
        }
    }

    Label {
        Layout.fillWidth: true
        text: AppCopy.clientText("Examples: 203.0.113.8, 2001:db8::1, 203.0.113.0/24")
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Design.mutedText
    }

    actions: [
        FilledButton {
            objectName: "bypass-ip-confirm"
            text: AppCopy.clientText("Add")
            onClicked: dialog.submit()
        },
        TextButton {
            objectName: "bypass-ip-cancel"
            text: AppCopy.clientText("Cancel")
            onClicked: dialog.close()
        }
    ]
}
