import QtQuick
import Kestrova

// The support area's line icons, drawn on the spot: "agent", "refresh", "add", "mail" (unread),
// "chat", "chevron", "picture", "copy".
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
        case "agent":
            // a head under a headset band, the two ear pads, the microphone arm and the shoulders
            ctx.arc(12, 10, 3.6, 0, 2 * Math.PI)
            ctx.moveTo(5, 11)
            ctx.arc(12, 11, 7, Math.PI, 0, false)
            ctx.stroke()
            ctx.beginPath()
            ctx.roundedRect(3.5, 10, 3, 5, 1, 1)
            ctx.roundedRect(17.5, 10, 3, 5, 1, 1)
            ctx.fill()
            ctx.beginPath()
            ctx.moveTo(19, 15)
            ctx.quadraticCurveTo(19, 17, 14, 17)
            ctx.moveTo(5, 22)
            ctx.quadraticCurveTo(12, 16.5, 19, 22)
            break
        case "refresh":
            ctx.arc(12, 12, 7, -Math.PI / 3, 1.5 * Math.PI, false)
            ctx.moveTo(15.5, 2.5)
            ctx.lineTo(15.5, 6)
            ctx.lineTo(19, 6)
            break
        case "add":
            ctx.moveTo(12, 5)
            ctx.lineTo(12, 19)
            ctx.moveTo(5, 12)
            ctx.lineTo(19, 12)
            break
        case "mail":
            ctx.rect(3, 6, 18, 13)
            ctx.moveTo(3, 7)
            ctx.lineTo(12, 13)
            ctx.lineTo(21, 7)
            ctx.stroke()
            ctx.beginPath()
            ctx.arc(20, 5, 3.5, 0, 2 * Math.PI)
            ctx.fill()
            return
        case "chat":
            ctx.moveTo(4, 5)
            ctx.lineTo(20, 5)
            ctx.lineTo(20, 16)
            ctx.lineTo(9, 16)
            ctx.lineTo(5, 20)
            ctx.lineTo(5, 16)
            ctx.lineTo(4, 16)
            ctx.closePath()
            break
        case "chevron":
            ctx.moveTo(9, 5)
            ctx.lineTo(16, 12)
            ctx.lineTo(9, 19)
            break
        case "picture":
            ctx.rect(3, 4, 18, 16)
            ctx.moveTo(3, 17)
            ctx.lineTo(9, 11)
            ctx.lineTo(14, 16)
            ctx.lineTo(17, 13)
            ctx.lineTo(21, 17)
            ctx.moveTo(17.5, 8)
            ctx.arc(16, 8, 1.5, 0, 2 * Math.PI)
            break
        case "copy":
            ctx.roundedRect(4, 3, 12, 13, 2, 2)
            ctx.stroke()
            ctx.clearRect(6.5, 6.5, 15, 16)
            ctx.beginPath()
            ctx.roundedRect(8, 8, 12, 13, 2, 2)
            break
        }
        ctx.stroke()
    }
}
