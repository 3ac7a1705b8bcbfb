import QtQuick
import QtQuick.Controls
import Kestrova

// A card with rounded corners, white unless `color` tints it; a highlighted one is framed in the
// accent colour. The content sits straight on the card, so buttons inside keep their own press
// feedback. A single child takes its width from the panel (`width: parent.width`).
Pane {
    id: panel
    property bool highlighted: false
    property color color: Design.surface

    padding: Design.panelPadding
    background: Rectangle {
        color: panel.color
        radius: Design.panelRadius
        border.width: panel.highlighted ? 2 : 1
        border.color: panel.highlighted ? Design.accent : Design.border
    }
}
