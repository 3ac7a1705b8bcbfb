import QtQuick
import Kestrova

// A second action beside or below the main one: framed, in the accent colour (AppButton).
AppButton {
    kind: "outlined"
}
