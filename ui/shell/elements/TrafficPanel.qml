import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrova

// Upload and download rates side by side, in two equal columns. A rate is bytes per second, or
// null/undefined while none is known (TrafficMeter's uploadRate and downloadRate fit as they are).
Panel {
    id: panel
    property var uploadRate
    property var downloadRate

    component RateColumn: ColumnLayout {
        id: rateColumn
        property string icon
        property string caption
        property var rate
        property string kind
        spacing: Design.smallSpacing
        Layout.fillWidth: true
        Layout.preferredWidth: 1

        RowLayout {
            spacing: Design.smallSpacing
            Icon {
                name: rateColumn.icon
                color: Design.accent
                size: 18
            }
            Label {
                objectName: rateColumn.kind + "-caption"
                text: rateColumn.caption
                color: Design.mutedText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }
        Label {
            objectName: rateColumn.kind + "-rate"
            text: Traffic.formatRate(rateColumn.rate)
            font.pixelSize: 24
            font.weight: Font.DemiBold
            color: Design.text
            // A long rate shrinks to fit its column rather than running into the other one.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 10
            Layout.fillWidth: true
        }
    }

    RowLayout {
        width: parent.width
        spacing: Design.spacing
        RateColumn {
            kind: "upload"
            icon: "arrow_upward"
            caption: AppCopy.choose("上传", "Upload")
            rate: panel.uploadRate
        }
        RateColumn {
            kind: "download"
            icon: "arrow_downward"
            caption: AppCopy.choose("下载", "Download")
            rate: panel.downloadRate
        }
    }
}
