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

    // Stands for the connection screen until it is built: its app bar with the product name and
    // the language button, and the update card.
    Component {
        id: homePage

        Page {
            id: connectionPage
            objectName: "connection-page"
            background: Rectangle { color: Design.pageBackground }

            // The connection screen's automatic update check (the controller keeps it to once a day).
            readonly property ClientUpdateController updates: ClientUpdateScope.controller
            onUpdatesChanged: if (updates) updates.check(false)
            Component.onCompleted: if (updates) updates.check(false)

            header: ToolBar {
                background: Rectangle { color: Design.pageBackground }

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8

                    Label {
                        Layout.fillWidth: true
                        text: "Kestrova"
                        font.bold: true
                        font.pixelSize: 20
                        elide: Text.ElideRight
                    }
                    SupportButton {}
                    LanguageButton {}
                }
            }

            Loader {
                active: connectionPage.updates !== null
                anchors.top: parent.top
                anchors.topMargin: Design.largeSpacing
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 2 * Design.largeSpacing, Design.maxContentWidth)
                sourceComponent: ClientUpdateCard {
                    controller: connectionPage.updates
                }
            }

            // The connection screen's footer link to the privacy page.
            Button {
                id: privacyButton
                objectName: "privacy-and-support-button"
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                flat: true
                text: AppCopy.choose("隐私与支持", "Privacy and support")
                onClicked: Navigation.of(privacyButton).push(Qt.resolvedUrl("PrivacyPage.qml"), {})
            }
        }
    }
}
