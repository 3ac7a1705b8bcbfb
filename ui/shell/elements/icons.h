#pragma once
// The app's icons: glyphs of the Material Icons font that ships inside the library, named as the
// font names them ("content_copy", "add", "image"). A glyph is text, so an icon is laid out and
// drawn with the first frame that holds it, never a frame later.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace kv::ui {

// The family of the shipped icon font, registered with the application's fonts on first use;
// empty when the font could not be loaded.
QString iconFontFamily();

// The glyph of a named icon, as text in the icon font; empty for a name the app does not use.
QString iconGlyph(const QString& name);

// Every icon name the app uses, for tests that hold them against the font.
QStringList iconNames();

class Icons : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString family READ family CONSTANT)

 public:
  using QObject::QObject;
  QString family() const { return iconFontFamily(); }
  Q_INVOKABLE QString glyph(const QString& name) const { return iconGlyph(name); }
};

}  // namespace kv::ui
