import QtQuick
import QtQuick.Controls.Material
import Kestrova

// The language button of the app bars: opens the language menu; disabled while a choice is being
// stored, and nothing at all where the app root publishes no interface language.
ToolButton {
    id: button
    objectName: "language-selector"
    readonly property AppLanguage language: AppLanguageScope.language

    visible: language !== null
    enabled: language !== null && !language.saving
    ToolTip.visible: hovered
    ToolTip.text: AppCopy.choose("语言", "Language")
    Accessible.name: ToolTip.text

    contentItem: Item {
        implicitWidth: 24
        implicitHeight: 24

        // A globe: outline, one meridian and the equator.
        Rectangle {
            anchors.centerIn: parent
            width: 20
            height: 20
            radius: 10
            color: "transparent"
            border.width: 2
            border.color: button.enabled ? button.Material.foreground : button.Material.hintTextColor

            Rectangle {
                anchors.centerIn: parent
                width: 9
                height: 20
                radius: 5
                color: "transparent"
                border.width: 2
                border.color: parent.border.color
            }
            Rectangle {
                anchors.centerIn: parent
                width: 18
                height: 2
                color: parent.border.color
            }
        }
    }

    onClicked: {
        menu.currentIndex = language ? language.codes.indexOf(language.language) : -1
        menu.open()
    }

    LanguageMenu {
        id: menu
        y: button.height
        language: button.language
        onChosen: code => button.language.chooseFromMenu(button, code)
    }
}
