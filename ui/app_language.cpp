#include "app_language.h"

namespace kv::ui {
namespace {
QString& effective() {
  static QString code = QStringLiteral("en");
  return code;
}
}  // namespace

QString appEffectiveLanguageCode() { return effective(); }
bool appUsesChinese() { return effective() == QLatin1String("zh"); }
void setAppEffectiveLanguageCode(const QString& code) { effective() = code; }

}  // namespace kv::ui
