#pragma once
// The look the screens share: the accent colour, greys, corner radii, spacing and the content
// width, as the QML singleton `Design`, and the height rule of a status line that must not move
// the content below it when its text changes.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace kv::ui {

// The smallest the main window may become: every screen is laid out to fit it in every language.
inline constexpr QSize kSmallestWindowSize{400, 600};

// The app's accent (the theme's seed colour): it marks highlighted panels and active states.
inline constexpr QRgb kAccentColour = 0xFF087F76;
// The page background, the same as the runner's window.
inline constexpr QRgb kPageBackgroundColour = 0xFFF3F6F8;

// The height a status line needs so that none of `candidates` nor `current` changes it: each text
// laid out as one centred, wrapping paragraph at `width` (no limit when `width` is not positive),
// the tallest of them, rounded up to a whole pixel.
int stableTextHeight(const QStringList& candidates, const QString& current, const QFont& font, qreal width);

class Design : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor accentTint READ accentTint CONSTANT)
  Q_PROPERTY(QColor pageBackground READ pageBackground CONSTANT)
  Q_PROPERTY(QColor surface READ surface CONSTANT)
  Q_PROPERTY(QColor border READ border CONSTANT)
  Q_PROPERTY(QColor text READ text CONSTANT)
  Q_PROPERTY(QColor mutedText READ mutedText CONSTANT)
  Q_PROPERTY(QColor mutedFill READ mutedFill CONSTANT)
  Q_PROPERTY(QColor snackBar READ snackBar CONSTANT)
  Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
  Q_PROPERTY(QColor outline READ outline CONSTANT)
  Q_PROPERTY(QColor disabledText READ disabledText CONSTANT)
  Q_PROPERTY(QColor disabledFill READ disabledFill CONSTANT)
  Q_PROPERTY(QColor error READ error CONSTANT)
  Q_PROPERTY(QColor errorTint READ errorTint CONSTANT)
  Q_PROPERTY(QColor ripple READ ripple CONSTANT)
  Q_PROPERTY(QColor rippleOnAccent READ rippleOnAccent CONSTANT)
  Q_PROPERTY(int dialogRadius READ dialogRadius CONSTANT)
  Q_PROPERTY(int panelRadius READ panelRadius CONSTANT)
  Q_PROPERTY(int panelPadding READ panelPadding CONSTANT)
  Q_PROPERTY(int spacing READ spacing CONSTANT)
  Q_PROPERTY(int smallSpacing READ smallSpacing CONSTANT)
  Q_PROPERTY(int largeSpacing READ largeSpacing CONSTANT)
  Q_PROPERTY(int maxContentWidth READ maxContentWidth CONSTANT)
  Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)

 public:
  using QObject::QObject;

  QColor accent() const { return QColor::fromRgba(kAccentColour); }
  QColor accentTint() const { return QColor::fromRgba(0xFFE0F2F0); }
  QColor pageBackground() const { return QColor::fromRgba(kPageBackgroundColour); }
  QColor surface() const { return QColor::fromRgba(0xFFFFFFFF); }
  QColor border() const { return QColor::fromRgba(0xFFDCE2E6); }
  QColor text() const { return QColor::fromRgba(0xFF1B2327); }
  QColor mutedText() const { return QColor::fromRgba(0xFF5F6B73); }
  QColor mutedFill() const { return QColor::fromRgba(0xFFECEFF1); }
  QColor snackBar() const { return QColor::fromRgba(0xFF2E3538); }
  // Text and icons on an accent fill.
  QColor onAccent() const { return QColor::fromRgba(0xFFFFFFFF); }
  // The frame of an outlined button.
  QColor outline() const { return QColor::fromRgba(0xFFAEBAC1); }
  // Controls that cannot be used: still readable, but plainly not the accent.
  QColor disabledText() const { return QColor::fromRgba(0xFF98A3A9); }
  QColor disabledFill() const { return QColor::fromRgba(0xFFE3E8EB); }
  QColor error() const { return QColor::fromRgba(0xFFB3261E); }
  QColor errorTint() const { return QColor::fromRgba(0xFFFCEEEE); }
  // Press and hover feedback over a light surface, and over the accent.
  QColor ripple() const { return QColor::fromRgba(0x1F087F76); }
  QColor rippleOnAccent() const { return QColor::fromRgba(0x33FFFFFF); }
  int dialogRadius() const { return 24; }
  int panelRadius() const { return 16; }
  int panelPadding() const { return 16; }
  int spacing() const { return 12; }
  int smallSpacing() const { return 6; }
  int largeSpacing() const { return 20; }
  // Pages stay readable on a wide window: the content is centred and never wider than this.
  int maxContentWidth() const { return 600; }
  QString monospaceFamily() const;

  Q_INVOKABLE int stableTextHeight(const QStringList& candidates, const QString& current, const QFont& font,
                                   qreal width) const {
    return kv::ui::stableTextHeight(candidates, current, font, width);
  }
};

}  // namespace kv::ui
