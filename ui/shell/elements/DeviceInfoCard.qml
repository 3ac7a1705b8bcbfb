import QtQuick
import QtQuick.Controls
import Kestrova

// The device's identity for support: the device ID to read out or copy, and the support
// reference when it differs from the ID. The connection screen fills both; the card asks the host
// nothing.
Panel {
    id: card
    objectName: "device-info-card"
    property string deviceId
    property string supportReference

    DeviceInfo {
        id: info
        objectName: "device-info"
        deviceId: card.deviceId
        supportReference: card.supportReference
        onCopyFailed: FailureDialogs.showFailureDialog(
                          card, AppCopy.choose("复制失败，请长按编号复制。",
                                               "Could not copy. Touch and hold the ID to copy it."))
    }

    Column {
        width: parent.width
        spacing: Design.smallSpacing

        Label {
            objectName: "device-id-title"
            width: parent.width
            text: AppCopy.choose("设备编号", "Device ID")
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Design.text
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "device-id-hint"
            width: parent.width
            text: AppCopy.choose("联系客服时，可提供此编号以便我们协助你。",
                                 "Share this ID with support when you need help.")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        TextEdit {
            objectName: "device-id-text"
            width: parent.width
            text: card.deviceId
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: Design.monospaceFamily
            font.pixelSize: 13
            color: Design.text
            selectionColor: Design.accent
        }
        Label {
            objectName: "support-reference-caption"
            width: parent.width
            visible: info.showsSupportReference
            topPadding: Design.smallSpacing
            text: AppCopy.choose("辅助核验编号", "Support reference")
            color: Design.mutedText
            wrapMode: Text.Wrap
        }
        TextEdit {
            objectName: "support-reference-text"
            width: parent.width
            visible: info.showsSupportReference
            text: card.supportReference
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: Design.monospaceFamily
            font.pixelSize: 13
            color: Design.text
            selectionColor: Design.accent
        }
        TextButton {
            objectName: "copy-device-id-button"
            iconName: "content_copy"
            text: AppCopy.choose("复制设备编号", "Copy device ID")
            onClicked: info.copyDeviceId()
        }
    }

    SnackBar {
        objectName: "device-id-copied"
        text: AppCopy.choose("设备编号已复制", "Device ID copied")
        shown: info.copiedNoticeShown
    }
}
