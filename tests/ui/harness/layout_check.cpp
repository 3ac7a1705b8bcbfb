#include "layout_check.h"

#include "image_checks.h"
#include "shell/elements/icons.h"
#include "ui_test_support.h"

#include <QCursor>
#include <QScreen>

#include <gtest/gtest.h>

namespace kv::ui::testing {

QStringList textLayoutProblems(QQuickWindow& window) { return textLayoutProblems(window, iconFontFamily()); }

void expectTextFits(QQuickWindow& window, const QString& where) {
  for (const QString& problem : textLayoutProblems(window)) {
    ADD_FAILURE() << where.toStdString() << ": " << problem.toStdString();
  }
}

void checkInEveryLanguage(QQuickWindow& window, const QString& scene,
                          const std::function<void(const QString& tag, QSize size)>& show) {
  const QString dir = qEnvironmentVariable("KV_SCREENSHOT_DIR");
  SweepDriver driver;
  driver.show = show;
  driver.settleUntil = [](const std::function<bool()>& done) { return settleUntil(done); };
  driver.settle = [](int turns) { settle(turns); };
  // The display's own pointer counts too: it sits where the server put it, often over a dialog's
  // button.
  driver.pointerAway = [&] {
    QCursor::setPos(window.screen(), window.geometry().bottomRight() + QPoint(40, 40));
    QTest::mouseMove(&window, QPoint(-20, -20));
  };
  driver.look = [&](const QString& name, const QStringList& problems, const std::function<QImage()>& picture) {
    for (const QString& problem : problems) ADD_FAILURE() << name.toStdString() << ": " << problem.toStdString();
    if (!dir.isEmpty()) saveScreenshot(picture(), dir, name + QStringLiteral(".png"));
  };
  driver.fail = [](const QString& fault) { ADD_FAILURE() << fault.toStdString(); };
  sweepLanguages(window, scene, kSmallestWindowSize, iconFontFamily(), driver);
}

}  // namespace kv::ui::testing
