import QtQuick
import Kestrova

// The bypass page's line icons, drawn on the spot like LineIcon: "route", "globe", "tuning",
// "shield", "plus", "check", "delete".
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
        case "route":
            // two stops joined by a winding path
            ctx.arc(6, 19, 2.5, 0, 2 * Math.PI)
            ctx.moveTo(20.5, 5)
            ctx.arc(18, 5, 2.5, 0, 2 * Math.PI)
            ctx.moveTo(8.5, 19)
            ctx.lineTo(15, 19)
            ctx.arc(15, 15.5, 3.5, Math.PI / 2, -Math.PI / 2, true)
            ctx.lineTo(9, 12)
            ctx.arc(9, 8.5, 3.5, Math.PI / 2, -Math.PI / 2, false)
            ctx.lineTo(15.5, 5)
            ctx.stroke()
            break
        case "globe":
            ctx.arc(12, 12, 9, 0, 2 * Math.PI)
            ctx.moveTo(3, 12)
            ctx.lineTo(21, 12)
            ctx.moveTo(12, 3)
            ctx.bezierCurveTo(7, 8, 7, 16, 12, 21)
            ctx.moveTo(12, 3)
            ctx.bezierCurveTo(17, 8, 17, 16, 12, 21)
            ctx.stroke()
            break
        case "tuning":
            // three sliders
            ctx.moveTo(4, 6); ctx.lineTo(20, 6)
            ctx.moveTo(4, 12); ctx.lineTo(20, 12)
            ctx.moveTo(4, 18); ctx.lineTo(20, 18)
            ctx.stroke()
            ctx.beginPath()
            ctx.arc(9, 6, 2.2, 0, 2 * Math.PI)
            ctx.moveTo(17.2, 12)
            ctx.arc(15, 12, 2.2, 0, 2 * Math.PI)
            ctx.moveTo(9.2, 18)
            ctx.arc(7, 18, 2.2, 0, 2 * Math.PI)
            ctx.fill()
            break
        case "shield":
            ctx.moveTo(12, 3)
            ctx.lineTo(19, 6)
            ctx.lineTo(19, 11)
            ctx.bezierCurveTo(19, 16, 16, 19.5, 12, 21)
            ctx.bezierCurveTo(8, 19.5, 5, 16, 5, 11)
            ctx.lineTo(5, 6)
            ctx.closePath()
            ctx.stroke()
            break
        case "plus":
            ctx.moveTo(12, 5); ctx.lineTo(12, 19)
            ctx.moveTo(5, 12); ctx.lineTo(19, 12)
            ctx.stroke()
            break
        case "check":
            ctx.moveTo(5, 12.5)
            ctx.lineTo(10, 17.5)
            ctx.lineTo(19, 7)
            ctx.stroke()
            break
        case "delete":
            // a bin with its lid
            ctx.moveTo(4, 7); ctx.lineTo(20, 7)
            ctx.moveTo(9, 7); ctx.lineTo(9, 4.5); ctx.lineTo(15, 4.5); ctx.lineTo(15, 7)
            ctx.moveTo(6.5, 7); ctx.lineTo(7.5, 20); ctx.lineTo(16.5, 20); ctx.lineTo(17.5, 7)
            ctx.moveTo(10.5, 11); ctx.lineTo(10.5, 16)
            ctx.moveTo(13.5, 11); ctx.lineTo(13.5, 16)
            ctx.stroke()
            break
        }
    }
}
