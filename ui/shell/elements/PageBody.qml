import QtQuick
import QtQuick.Controls
import Kestrova

// The body of a page: its elements one below the other, each as wide as the content (at most
// Design.maxContentWidth, centred), scrolling when they do not fit. Failure notices go on a layer
// above the content, where they take no room; elements that are not visible take no room either.
Item {
    id: body
    default property list<QtObject> elements
    // Both forms scroll; the screens that list many rows pass false, which changes nothing here
    // because the column positions only what is visible.
    property bool scrollable: true
    property real spacing: Design.spacing
    property real padding: Design.largeSpacing
    // The scroll position, for screens that move it themselves.
    readonly property alias flickable: scroller
    property bool completed: false

    function placeElements() {
        for (let i = 0; i < elements.length; ++i) {
            const element = elements[i]
            if (!(element instanceof Item)) continue
            if (element instanceof FailureNotice) {
                if (element.parent !== overlay) element.parent = overlay
            } else if (element.parent !== column) {
                element.parent = column
                element.width = Qt.binding(() => column.width)
            }
        }
    }
    onElementsChanged: if (completed) placeElements()
    Component.onCompleted: {
        completed = true
        placeElements()
    }

    Flickable {
        id: scroller
        objectName: "page-body-scroller"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: column.height + 2 * body.padding
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            objectName: "page-body-column"
            y: body.padding
            width: Math.max(0, Math.min(Design.maxContentWidth, scroller.width - 2 * body.padding))
            x: Math.round((scroller.width - width) / 2)
            spacing: body.spacing
        }
    }

    Item {
        id: overlay
        objectName: "page-body-overlay"
        anchors.fill: parent
        z: 1
    }
}
