#pragma once
// Checks on screenshots taken under Xvfb.

#include <QImage>
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

namespace kv::ui::testing {

// A picture is blank when nearly all of it is one colour: nothing was drawn over the background.
inline bool looksBlank(const QImage& image, QString* why) {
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

// Stores a window's picture as `dir`/`name`; a blank picture fails the test.
inline void saveScreenshot(const QImage& image, const QString& dir, const QString& name) {
  QString why;
  EXPECT_FALSE(looksBlank(image, &why)) << name.toStdString() << ": " << why.toStdString();
  EXPECT_TRUE(image.save(dir + QLatin1Char('/') + name)) << name.toStdString();
}

}  // namespace kv::ui::testing
