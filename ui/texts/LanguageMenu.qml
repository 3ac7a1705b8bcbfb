import QtQuick
import QtQuick.Controls.Material
import Kestrova

// The seven interface languages in menu order, the chosen one checked. Languages are named in
// their own script; only "Follow system" is translated. The menu is as wide as its widest label
// (the style's fixed width cut "Suivre le système"); in a window narrower still, a label wraps.
Menu {
    id: menu
    property AppLanguage language
    signal chosen(string code)

    readonly property real widestItem: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (item) widest = Math.max(widest, item.implicitWidth)
        }
        return widest
    }
    width: Math.min(Math.max(implicitWidth, widestItem + leftPadding + rightPadding),
                    parent && parent.Window.window ? parent.Window.window.width - 2 * Math.max(0, margins) : Infinity)

    Repeater {
        model: menu.language ? menu.language.codes : []

        MenuItem {
            id: item
            required property string modelData
            objectName: "language-option-" + modelData
            implicitHeight: Math.max(48, implicitContentHeight + topPadding + bottomPadding)
            checkable: true
            checked: menu.language !== null && menu.language.language === modelData
            text: modelData === "system" ? AppCopy.choose("跟随系统", "Follow system")
                                          : menu.language.displayName(modelData)
            contentItem: Label {
                leftPadding: item.indicator ? item.indicator.width + item.spacing : 0
                text: item.text
                font: item.font
                color: item.enabled ? Design.text : Design.disabledText
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
            // The check follows the stored choice, not the press.
            onToggled: checked = Qt.binding(() => menu.language !== null && menu.language.language === modelData)
            onTriggered: menu.chosen(modelData)
        }
    }
}
