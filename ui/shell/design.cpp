#include "shell/design.h"

#include <QFontDatabase>
#include <QTextLayout>

#include <cmath>
#include <limits>

namespace kv::ui {
namespace {

// Lays the text out the way a QML Text with `wrapMode: Text.Wrap` and centred alignment does, so
// the measured box matches what the screen draws.
qreal paragraphHeight(const QString& text, const QFont& font, qreal width) {
  QString laidOut = text;
  laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laidOut, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setUseDesignMetrics(true);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  const qreal lineWidth = width > 0 ? width : std::numeric_limits<qreal>::max() / 4;
  qreal height = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(lineWidth);
    line.setPosition(QPointF(0, height));
    height += line.height();
  }
  layout.endLayout();
  return height;
}

}  // namespace

int stableTextHeight(const QStringList& candidates, const QString& current, const QFont& font, qreal width) {
  QStringList texts = candidates;
  texts.append(current);
  texts.removeDuplicates();
  qreal tallest = 0;
  for (const QString& text : texts) tallest = std::max(tallest, paragraphHeight(text, font, width));
  return static_cast<int>(std::ceil(tallest));
}

QString Design::monospaceFamily() const {
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

}  // namespace kv::ui
