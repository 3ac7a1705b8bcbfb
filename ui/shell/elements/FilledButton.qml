import QtQuick
import Kestrova

// The main action of a place: white on the accent (AppButton).
AppButton {
    kind: "filled"
}
