import QtQuick
import QtQuick.Controls.Material
import Kestrova

// The seven interface languages in menu order, the chosen one checked. Languages are named in
// their own script; only "Follow system" is translated.
Menu {
    id: menu
    property AppLanguage language
    signal chosen(string code)

    Repeater {
        model: menu.language ? menu.language.codes : []

        MenuItem {
            required property string modelData
            objectName: "language-option-" + modelData
            height: 48
            checkable: true
            checked: menu.language !== null && menu.language.language === modelData
            text: modelData === "system" ? AppCopy.choose("跟随系统", "Follow system")
                                          : menu.language.displayName(modelData)
            // The check follows the stored choice, not the press.
            onToggled: checked = Qt.binding(() => menu.language !== null && menu.language.language === modelData)
            onTriggered: menu.chosen(modelData)
        }
    }
}
