import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The bar over a page: a back button that pops the page, the title, and the page's own buttons at
// the end (`actions`). A title too long for the bar takes a smaller type, then a second line,
// rather than being cut.
ToolBar {
    id: bar
    property string title
    // objectNames of the title and the back button, for the page's tests.
    property string name: "page"
    property bool backShown: true
    default property alias actions: trailing.data

    height: 56
    background: Rectangle { color: Design.pageBackground }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.backShown ? 4 : 16
        anchors.rightMargin: 8
        spacing: 4

        IconButton {
            objectName: bar.name + "-back-button"
            visible: bar.backShown
            iconName: "arrow_back"
            tip: AppCopy.choose("返回", "Back")
            onClicked: {
                const navigator = Navigation.of(bar)
                if (navigator) navigator.pop()
            }
        }
        Label {
            objectName: bar.name + "-title"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: bar.backShown ? 4 : 0
            text: bar.title
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: Design.text
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            fontSizeMode: Text.Fit
            minimumPixelSize: 14
        }
        Row {
            id: trailing
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
