import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Kestrova

// The app root: publishes the interface language, gives the texts the frame's locale, sets the
// page colour and shows the first page on the app's navigator.
Item {
    id: root
    objectName: "appRoot"
    required property AppRoot app

    // The theme itself is the process's (applyAppTheme), so that popups carry it as well.
    // Surfaces (dialogs, menus) stay white; pages and app bars paint the window's colour.

    Binding {
        target: AppLanguageScope
        property: "language"
        value: root.app.language
    }
    Binding {
        target: ClientUpdateScope
        property: "controller"
        value: root.app.updates
    }
    Binding {
        target: AppCopy
        property: "languageTag"
        value: root.app.language.localeTag
    }

    Rectangle {
        anchors.fill: parent
        color: Design.pageBackground
    }

    NavigatorView {
        objectName: "app-navigator"
        anchors.fill: parent
        initialPage: homePage
    }

    Component {
        id: homePage
        ConnectionPage {}
    }
}
