import QtQuick
import Kestrova

// The two icons of the update card and dialogs, drawn on the spot: "refresh" (a circling arrow)
// and "update" (an arrow down into a tray).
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

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.strokeStyle = icon.color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        if (icon.name === "refresh") {
            ctx.arc(12, 12, 7.5, -Math.PI * 0.35, Math.PI * 1.45, false)
            ctx.moveTo(19.5, 3.5)
            ctx.lineTo(19.2, 8.4)
            ctx.lineTo(14.4, 7.6)
        } else if (icon.name === "update") {
            ctx.moveTo(12, 3)
            ctx.lineTo(12, 15)
            ctx.moveTo(7, 10)
            ctx.lineTo(12, 15)
            ctx.lineTo(17, 10)
            ctx.moveTo(4, 15)
            ctx.lineTo(4, 20)
            ctx.lineTo(20, 20)
            ctx.lineTo(20, 15)
        }
        ctx.stroke()
    }
}
