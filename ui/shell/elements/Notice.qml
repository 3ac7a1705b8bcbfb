import QtQuick
import QtQuick.Controls
import Kestrova

// An inline message on a plain panel. Assistive technology announces it when it changes.
Panel {
    id: notice
    property string message

    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    Label {
        objectName: "notice-message"
        width: parent.width
        text: notice.message
        wrapMode: Text.Wrap
        color: Design.text
    }
}
