import QtQuick
import QtQuick.Controls.Material
import Kestrova

// One navigator: its pages on a stack, each a route from the push until the pop. Pages reach it
// with Navigation.of(item).push(url or component, properties) and .pop().
Item {
    id: view
    property Component initialPage
    readonly property Navigator navigator: navigator

    Navigator {
        id: navigator
        host: view
    }

    StackView {
        id: stack
        anchors.fill: parent
    }

    function push(target, properties) {
        const page = stack.push(target, properties || {})
        if (page)
            navigator.pushPage(page)
        return page
    }

    function pop() {
        if (stack.depth <= 1)
            return false
        // The page below is current again before the transition ends.
        navigator.removeRoute(stack.currentItem)
        stack.pop()
        return true
    }

    Component.onCompleted: {
        if (initialPage)
            push(initialPage, {})
    }
}
