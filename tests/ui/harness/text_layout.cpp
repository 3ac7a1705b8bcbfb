#include "text_layout.h"

#include <QFont>
#include <QQuickItem>
#include <QRectF>
#include <QSet>
#include <QVariant>

#include <algorithm>
#include <vector>

namespace kv::ui::testing {
namespace {

// Layout rounds to whole pixels here and there; a pixel over is no fault.
constexpr qreal kTolerance = 1.0;

struct PlacedText {
  QQuickItem* item = nullptr;
  QString text;
  QRectF painted;   // in scene coordinates
  QRectF shown;     // the part not clipped away by the items above it
  const QQuickItem* layer = nullptr;  // the popup it is in, else the window
  bool icon = false;
};

bool isText(const QQuickItem* item) {
  if (item->inherits("QQuickText")) return true;
  // Read-only text edits show text (messages, IDs); editable ones scroll their own content.
  return item->inherits("QQuickTextEdit") && item->property("readOnly").toBool();
}

bool isControl(const QQuickItem* item) { return item->inherits("QQuickControl"); }
bool isFlickable(const QQuickItem* item) { return item->inherits("QQuickFlickable"); }
bool isPopupItem(const QQuickItem* item) { return item->inherits("QQuickPopupItem"); }

qreal effectiveOpacity(const QQuickItem* item) {
  qreal opacity = 1;
  for (; item != nullptr; item = item->parentItem()) opacity *= item->opacity();
  return opacity;
}

QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

QString describe(const QQuickItem* item) {
  const QString type = QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0);
  return item->objectName().isEmpty() ? type : QStringLiteral("%1 \"%2\"").arg(type, item->objectName());
}

// The nearest named items above the text, so that a line says where on the screen it is.
QString placeOf(const QQuickItem* item) {
  QStringList names;
  for (const QQuickItem* up = item->parentItem(); up != nullptr && names.size() < 3; up = up->parentItem()) {
    if (!up->objectName().isEmpty()) names.append(up->objectName());
  }
  return names.isEmpty() ? QString() : QStringLiteral(" in ") + names.join(QStringLiteral(" < "));
}

QString rectText(const QRectF& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x(), 0, 'f', 0).arg(r.y(), 0, 'f', 0).arg(r.width(), 0, 'f', 0).arg(
      r.height(), 0, 'f', 0);
}

QString quoted(const QString& text) {
  QString shown = text.simplified();
  if (shown.size() > 48) shown = shown.left(45) + QStringLiteral("...");
  return QLatin1Char('"') + shown + QLatin1Char('"');
}

// How far `inner` reaches out of `outer`, on the axes that count.
bool reachesOut(const QRectF& inner, const QRectF& outer, bool vertical) {
  if (inner.left() < outer.left() - kTolerance || inner.right() > outer.right() + kTolerance) return true;
  return vertical && (inner.top() < outer.top() - kTolerance || inner.bottom() > outer.bottom() + kTolerance);
}

void collect(QQuickItem* item, std::vector<QQuickItem*>& out) {
  if (!item->isVisible()) return;
  out.push_back(item);
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

// A button's tip (Tip.qml) is on screen, or still fading.
bool tipShown(QQuickWindow& window) {
  std::vector<QQuickItem*> items;
  collect(window.contentItem(), items);
  for (const QQuickItem* item : items) {
    if (item->objectName() == QLatin1String("tip-text") && effectiveOpacity(item) > 0.01) return true;
  }
  return false;
}

// Scrolls every area of the window that is taller than its view to its end; answers the areas
// with where they were, empty when nothing scrolls.
std::vector<std::pair<QQuickItem*, qreal>> scrollToEnds(QQuickWindow& window) {
  std::vector<QQuickItem*> items;
  collect(window.contentItem(), items);
  std::vector<std::pair<QQuickItem*, qreal>> moved;
  for (QQuickItem* item : items) {
    if (!isFlickable(item)) continue;
    const qreal end = item->property("contentHeight").toReal() + item->property("originY").toReal() - item->height();
    const qreal at = item->property("contentY").toReal();
    if (end <= at + kTolerance) continue;
    moved.emplace_back(item, at);
    item->setProperty("contentY", end);
  }
  return moved;
}

}  // namespace

QStringList textLayoutProblems(QQuickWindow& window, const QString& iconFamily) {
  QStringList problems;
  std::vector<QQuickItem*> items;
  collect(window.contentItem(), items);
  const QRectF windowRect(QPointF(0, 0), QSizeF(window.size()));

  std::vector<PlacedText> texts;
  for (QQuickItem* item : items) {
    if (!isText(item) || effectiveOpacity(item) <= 0.01) continue;
    const QString text = item->property("text").toString();
    if (text.trimmed().isEmpty()) continue;
    const QString name = quoted(text) + QStringLiteral(" (") + describe(item) + placeOf(item) + QLatin1Char(')');
    const QRectF box(0, 0, item->width(), item->height());
    QRectF painted = item->boundingRect();
    // A text edit's bounds keep room for its cursor past the end of the text; a read-only one
    // draws no cursor there, so only its text counts.
    if (item->inherits("QQuickTextEdit")) {
      painted.setWidth(std::min(painted.width(), item->property("contentWidth").toReal()));
    }

    if (item->property("truncated").toBool()) problems.append(name + QStringLiteral(": cut short"));
    // The style's buttons write their labels in capitals; the app's keep the case they are written in.
    const QFont::Capitalization capitals = item->property("font").value<QFont>().capitalization();
    if (capitals == QFont::AllUppercase || capitals == QFont::SmallCaps) {
      problems.append(name + QStringLiteral(": drawn in capitals (a button of the style, not the app's)"));
    }
    // A box a fraction narrower than its text (a layout's whole pixels) breaks off its last letters.
    const bool oneParagraph = !text.contains(QLatin1Char('\n')) && !text.contains(QChar::LineSeparator);
    if (oneParagraph && item->property("lineCount").toInt() > 1 && item->implicitWidth() <= item->width() + 0.5) {
      problems.append(name + QStringLiteral(": wraps at %1 though one line of %2 fits")
                                 .arg(item->width(), 0, 'f', 2)
                                 .arg(item->implicitWidth(), 0, 'f', 2));
    }
    if (reachesOut(painted, box, true)) {
      problems.append(name + QStringLiteral(": painted %1, outside its own box %2")
                                 .arg(rectText(painted), rectText(box)));
    }

    PlacedText placed;
    placed.item = item;
    placed.text = text;
    placed.painted = item->mapRectToScene(painted);
    placed.shown = placed.painted;
    placed.layer = window.contentItem();
    placed.icon = !iconFamily.isEmpty() && item->property("font").value<QFont>().family() == iconFamily;
    // Up to the window: every control and clipping item that holds the text must hold all of it.
    // Past a scrolling area only its width still counts.
    bool vertical = true;
    bool reported = false;
    for (const QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
      if (isPopupItem(up) && placed.layer == window.contentItem()) placed.layer = up;
      const bool flickable = isFlickable(up);
      if (!(flickable || isControl(up) || up->clip())) continue;
      const QRectF holder = sceneRect(up);
      if (up->clip() || flickable) placed.shown = placed.shown.intersected(holder);
      const bool scrollsAcross = flickable && up->property("contentWidth").toReal() > up->width() + kTolerance;
      if (!reported && !scrollsAcross && reachesOut(placed.painted, holder, vertical && !flickable)) {
        problems.append(name + QStringLiteral(": painted %1, outside %2 at %3")
                                   .arg(rectText(placed.painted), describe(up), rectText(holder)));
        reported = true;  // one holder is enough to find it; the others would say the same
      }
      if (flickable) vertical = false;
    }
    if (!reported && reachesOut(placed.painted, windowRect, vertical)) {
      problems.append(name + QStringLiteral(": painted %1, outside the window %2")
                                 .arg(rectText(placed.painted), rectText(windowRect)));
    }
    placed.shown = placed.shown.intersected(windowRect);
    if (!placed.shown.isEmpty()) texts.push_back(placed);
  }

  // Two texts of one layer (the window, or one popup) must not be drawn over each other.
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) {
      const PlacedText& a = texts[i];
      const PlacedText& b = texts[j];
      if (a.layer != b.layer || a.icon || b.icon) continue;
      const QRectF both = a.shown.intersected(b.shown);
      if (both.width() <= kTolerance || both.height() <= kTolerance) continue;
      problems.append(quoted(a.text) + QStringLiteral(" (") + describe(a.item) + placeOf(a.item) +
                      QStringLiteral(") and ") + quoted(b.text) + QStringLiteral(" (") + describe(b.item) +
                      placeOf(b.item) + QStringLiteral(") overlap at ") + rectText(both));
    }
  }
  return problems;
}

bool looksBlank(const QImage& image, QString* why) {
  if (image.isNull() || image.width() < 100 || image.height() < 100) {
    *why = QStringLiteral("no picture");
    return true;
  }
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  qint64 differing = 0;
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      const QRgb p = image.pixel(x, y);
      if (p != background) ++differing;
      if (colours.size() < 64) colours.insert(p);
    }
  }
  const qint64 sampled = qint64{(image.width() + 1) / 2} * ((image.height() + 1) / 2);
  *why = QStringLiteral("%1 of %2 sampled pixels differ from the background, %3 colours")
             .arg(differing)
             .arg(sampled)
             .arg(colours.size());
  // The root is mostly background (an app bar over an empty page still counts as drawn).
  return differing < 100 || colours.size() < 8;
}

void sweepLanguages(QQuickWindow& window, const QString& scene, QSize smallest, const QString& iconFamily,
                    const SweepDriver& driver) {
  const struct {
    QSize size;
    const char* name;
  } sizes[] = {{kDefaultWindowSize, "default"}, {smallest, "smallest"}};
  const std::function<QImage()> picture = [&] { return window.grabWindow(); };
  for (const InterfaceLanguage& language : kInterfaceLanguages) {
    for (const auto& size : sizes) {
      driver.show(QString::fromLatin1(language.tag), size.size);
      if (!driver.settleUntil([&] { return window.size() == size.size; })) {
        driver.fail(QStringLiteral("%1: the window did not take %2x%3")
                        .arg(scene)
                        .arg(size.size.width())
                        .arg(size.size.height()));
      }
      // No hover highlight or tip in the picture: the pointer leaves the window, and the tips
      // fade out.
      driver.pointerAway();
      driver.settleUntil([&] { return !tipShown(window); });
      // Layouts, transitions and text layout catch up over a few turns.
      driver.settle(20);
      const QString name = QStringLiteral("%1-%2-%3").arg(scene, QLatin1String(language.file), QLatin1String(size.name));
      driver.look(name, textLayoutProblems(window, iconFamily), picture);
      // What lies below the fold is looked at too, scrolled into view.
      const auto moved = scrollToEnds(window);
      if (moved.empty()) continue;
      driver.settle(10);
      driver.look(name + QStringLiteral("-end"), textLayoutProblems(window, iconFamily), picture);
      for (const auto& [area, at] : moved) area->setProperty("contentY", at);
    }
  }
  driver.show(QStringLiteral("en"), kDefaultWindowSize);
  driver.settleUntil([&] { return window.size() == kDefaultWindowSize; });
  driver.settle(20);
}

}  // namespace kv::ui::testing
