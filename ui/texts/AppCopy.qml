pragma Singleton
import QtQuick
import Kestrova

// The screens' texts for the interface language. The app root sets languageTag to the tag of the
// screens' locale ("zh-CN", "fr"). Every function reads languageTag, so a binding that calls one
// is evaluated again when the language changes.
QtObject {
    property string languageTag: "en"
    readonly property bool isChinese: CopyBackend.isChinese(languageTag)
    // The tag's language subtag in lower case ("zh", "fr"), as the translation table is keyed.
    readonly property string languageCode: CopyBackend.languageCode(languageTag)

    // The Chinese text unchanged for a Chinese interface (build it complete), else the English
    // text translated with the named values filled in.
    function choose(zh, en, values) {
        return CopyBackend.choose(languageTag, zh, en, values === undefined ? {} : values)
    }
    // A Chinese source text (a status label, a stored failure message) for the interface language.
    function text(source) {
        return CopyBackend.text(languageTag, source)
    }
    // A node row's "name" or "region" for the interface language.
    function nodeText(node, field, fallback) {
        return CopyBackend.nodeText(languageTag, node, field, fallback === undefined ? "" : fallback)
    }
    // An English text translated for the interface language, the Chinese column included.
    function clientText(en, values) {
        return CopyBackend.clientText(languageTag, en, values === undefined ? {} : values)
    }
    // A text whose wording is the app's own: "updateCheckPrivacy", "deviceRegistrationPrivacy",
    // "supportDataPrivacy", "supportError", "supportTicketNote".
    function authored(id) {
        return CopyBackend.authored(languageTag, id)
    }
}
