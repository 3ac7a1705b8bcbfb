#pragma once
// Checks on screenshots taken under Xvfb.

#include "text_layout.h"

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

namespace kv::ui::testing {

// Stores a window's picture as `dir`/`name`; a blank picture fails the test.
inline void saveScreenshot(const QImage& image, const QString& dir, const QString& name) {
  QString why;
  EXPECT_FALSE(looksBlank(image, &why)) << name.toStdString() << ": " << why.toStdString();
  EXPECT_TRUE(image.save(dir + QLatin1Char('/') + name)) << name.toStdString();
}

}  // namespace kv::ui::testing
