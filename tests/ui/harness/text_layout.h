#pragma once
// The core of the layout check (layout_check.h), free of any test framework, so that the probe the
// Windows checks load into the runner under wine runs the very same check: what a window's texts
// do wrong, and the sweep that lays a screen out in every interface language at the window's
// default and smallest sizes, looking at each.

#include <QImage>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include <QQuickItem>

#include <functional>

namespace kv::ui::testing {

// One line per fault of the window's texts: cut, painted outside its own box, a control or clipping
// item that holds it, or the window, over another text, or in the style's capitals. Glyphs of
// `iconFamily` (the icon font) may sit under a badge, so only their own box and holders count.
QStringList textLayoutProblems(QQuickWindow& window, const QString& iconFamily);

// A picture is blank when nearly all of it is one colour: nothing was drawn over the background.
bool looksBlank(const QImage& image, QString* why);

// The window sizes every screen is laid out at: the runner's default, and the smallest the app
// lets the window become (kv::ui::kSmallestWindowSize, which this file cannot see).
inline constexpr QSize kDefaultWindowSize{1280, 720};

// The interface languages as locale tags, each with the short name its pictures take.
struct InterfaceLanguage {
  const char* tag;
  const char* file;
};
inline constexpr InterfaceLanguage kInterfaceLanguages[] = {
    {"en", "en"}, {"zh-CN", "zh"}, {"th", "th"}, {"ms", "ms"}, {"ru", "ru"}, {"fr", "fr"}};

// The visible item named `objectName` in the window's scene (popups included), else any object
// of that name below the root item.
inline QQuickItem* findItem(QQuickWindow& window, const QString& objectName) {
  std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* item) -> QQuickItem* {
    if (item->objectName() == objectName && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = search(child)) return found;
    }
    return nullptr;
  };
  if (QQuickItem* found = search(window.contentItem())) return found;
  return window.contentItem()->findChild<QQuickItem*>(objectName);
}

// What a sweep needs of the program it runs in.
struct SweepDriver {
  // Puts the screen into that language and size.
  std::function<void(const QString& tag, QSize size)> show;
  // Turns the event loop until the condition holds, a bounded number of times; whether it held.
  std::function<bool(const std::function<bool()>&)> settleUntil;
  // Turns the event loop a few times.
  std::function<void(int turns)> settle;
  // Moves the pointer off the window, so that no hover highlight or tip is in the picture.
  std::function<void()> pointerAway;
  // Receives each look: its name (<scene>-<language>-<default|smallest>[-end]), the faults found,
  // and what takes the picture, for a caller that keeps it.
  std::function<void(const QString& name, const QStringList& problems, const std::function<QImage()>& picture)> look;
  // A fault of the sweep itself (the window did not take a size).
  std::function<void(const QString& fault)> fail;
};

// For each interface language and both sizes: shows the screen, lets it settle, and hands the look
// on; where an area scrolls, once more scrolled to its end, then put back. The window is left in
// English at its default size.
void sweepLanguages(QQuickWindow& window, const QString& scene, QSize smallest, const QString& iconFamily,
                    const SweepDriver& driver);

}  // namespace kv::ui::testing
