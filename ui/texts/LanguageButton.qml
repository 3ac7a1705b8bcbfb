import QtQuick
import QtQuick.Controls.Material
import Kestrova

// The language button of the app bars: opens the language menu; disabled while a choice is being
// stored, and nothing at all where the app root publishes no interface language.
IconButton {
    id: button
    objectName: "language-selector"
    readonly property AppLanguage language: AppLanguageScope.language

    visible: language !== null
    enabled: language !== null && !language.saving
    iconName: "language"
    tip: AppCopy.choose("语言", "Language")

    onClicked: {
        menu.currentIndex = language ? language.codes.indexOf(language.language) : -1
        menu.open()
    }

    LanguageMenu {
        id: menu
        // Under the button, its right edge on the button's: the button sits at the end of a bar.
        x: button.width - width
        y: button.height
        language: button.language
        onChosen: code => button.language.chooseFromMenu(button, code)
    }
}
