import QtQuick
import Kestrova

// A light action or a link: accent text on nothing (AppButton).
AppButton {
    kind: "text"
}
