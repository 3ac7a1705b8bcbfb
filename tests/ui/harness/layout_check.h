#pragma once
// The layout check every screen's tests run, in every interface language and at the window's
// default and smallest sizes: no text of the window (its pages, menus, tips and dialogs) is cut,
// painted outside its own box, outside a control or clipping item that holds it, outside the
// window, or over another text, and none is in the style's capitals.
//
// A screenshot test brings its screen into the state to show, then
//
//   testing::checkInEveryLanguage(scene, QStringLiteral("bypass"));      // a QmlScene
//   testing::checkInEveryLanguage(view, QStringLiteral("root"), [&](const QString& tag, QSize size) {
//     ...put the window into that language and size...
//   });
//
// which lays it out in each language at both sizes, runs the check and saves each picture as
// bypass-<language>-<default|smallest>[-end].png. One look at one moment:
//
//   testing::expectTextFits(window, QStringLiteral("bypass fr 400x600"));
//
// Texts in a scrolling area are held against the area's width only: below its fold they are
// scrolled to, not cut. Icons (glyphs of the icon font) may sit under a badge, so only their own
// box and their holders count for them.

#include "qml_scene.h"
#include "shell/design.h"
#include "text_layout.h"

#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

namespace kv::ui::testing {

// One line per fault, naming the text, where it sits and what it crosses; empty when all fit.
QStringList textLayoutProblems(QQuickWindow& window);

// Fails the running test once per fault, each line prefixed with `where`.
void expectTextFits(QQuickWindow& window, const QString& where);

// The window sizes every screen is laid out at: the runner's default (kDefaultWindowSize, and the
// interface languages, in text_layout.h), and the smallest the app lets the window become.
inline constexpr QSize kSmallestWindowSize = kv::ui::kSmallestWindowSize;

// For each interface language and both window sizes: `show` puts the screen into that language
// and size, the window settles (at that size), the text check runs and, when KV_SCREENSHOT_DIR is
// set, the picture is saved as <scene>-<language>-<default|smallest>.png there; where an area
// scrolls, it is checked and pictured once more scrolled to its end (...-end.png), then put back.
// The window is left in English at its default size.
void checkInEveryLanguage(QQuickWindow& window, const QString& scene,
                          const std::function<void(const QString& tag, QSize size)>& show);

// The same for a scene: its AppCopy takes the language, its window the size.
inline void checkInEveryLanguage(QmlScene& scene, const QString& name) {
  checkInEveryLanguage(scene.window(), name, [&](const QString& tag, QSize size) {
    scene.setLanguage(tag);
    scene.resize(size);
  });
}

}  // namespace kv::ui::testing
