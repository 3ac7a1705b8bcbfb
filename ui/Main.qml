import QtQuick
import QtQuick.Controls.Material

Rectangle {
    id: root
    objectName: "appRoot"
    color: "#f3f6f8"

    Text {
        anchors.centerIn: parent
        text: "Kestrova"
        font.pixelSize: 28
    }
}
