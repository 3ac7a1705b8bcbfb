import QtQuick
import Kestrova

// One icon of the app's icon font (Icons), `size` pixels square. The names are the font's own
// ("content_copy", "add", "image").
Item {
    id: icon
    property string name
    property real size: 24
    property alias color: glyph.color

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Text {
        id: glyph
        anchors.fill: parent
        text: Icons.glyph(icon.name)
        font.family: Icons.family
        font.pixelSize: Math.round(icon.size)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Design.text
    }
}
