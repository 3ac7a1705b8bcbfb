import QtQuick
import Kestrova

// A small line icon drawn on the spot, so the elements need no image files or icon font:
// "copy", "bell", "arrow-up", "arrow-down", "back".
Canvas {
    id: icon
    property string name
    property color color: Design.text
    property real size: 20

    implicitWidth: size
    implicitHeight: size
    onColorChanged: requestPaint()
    onNameChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const s = Math.min(width, height) / 24
        ctx.scale(s, s)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        switch (icon.name) {
        case "copy":
            // the sheet behind, then the one in front over a cleared gap
            ctx.roundedRect(4, 3, 12, 13, 2, 2)
            ctx.stroke()
            ctx.clearRect(6.5, 6.5, 15, 16)
            ctx.beginPath()
            ctx.roundedRect(8, 8, 12, 13, 2, 2)
            ctx.stroke()
            break
        case "bell":
            ctx.moveTo(6, 17)
            ctx.lineTo(6, 11)
            ctx.arc(12, 11, 6, Math.PI, 0, false)
            ctx.lineTo(18, 17)
            ctx.lineTo(20, 19)
            ctx.lineTo(4, 19)
            ctx.lineTo(6, 17)
            ctx.moveTo(10, 21.5)
            ctx.lineTo(14, 21.5)
            ctx.moveTo(12, 3)
            ctx.lineTo(12, 5)
            ctx.stroke()
            break
        case "arrow-up":
            ctx.moveTo(12, 20)
            ctx.lineTo(12, 4)
            ctx.moveTo(5, 11)
            ctx.lineTo(12, 4)
            ctx.lineTo(19, 11)
            ctx.stroke()
            break
        case "arrow-down":
            ctx.moveTo(12, 4)
            ctx.lineTo(12, 20)
            ctx.moveTo(5, 13)
            ctx.lineTo(12, 20)
            ctx.lineTo(19, 13)
            ctx.stroke()
            break
        case "back":
            ctx.moveTo(20, 12)
            ctx.lineTo(4, 12)
            ctx.moveTo(11, 5)
            ctx.lineTo(4, 12)
            ctx.lineTo(11, 19)
            ctx.stroke()
            break
        }
    }
}
