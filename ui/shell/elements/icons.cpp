#include "shell/elements/icons.h"

#include <QFontDatabase>
#include <QtGlobal>

#include <array>
#include <utility>

namespace kv::ui {
namespace {

// The font's own code points for the names the screens use (the font also answers each name as a
// ligature; a code point draws the same glyph without depending on text shaping).
constexpr std::array<std::pair<const char*, char16_t>, 31> kIcons{{
    {"add", 0xe145},
    {"alt_route", 0xf184},
    {"arrow_back", 0xe5c4},
    {"arrow_downward", 0xe5db},
    {"arrow_forward", 0xe5c8},
    {"arrow_upward", 0xe5d8},
    {"block", 0xe14b},
    {"chat_bubble_outline", 0xe0cb},
    {"check", 0xe5ca},
    {"check_circle", 0xe86c},
    {"chevron_right", 0xe5cc},
    {"cloud_off", 0xe2c1},
    {"content_copy", 0xe14d},
    {"delete_outline", 0xe92e},
    {"error_outline", 0xe001},
    {"expand_less", 0xe5ce},
    {"expand_more", 0xe5cf},
    {"image", 0xe3f4},
    {"language", 0xe894},
    {"mark_email_unread", 0xf18a},
    {"notifications_none", 0xe7f5},
    {"power_settings_new", 0xe8ac},
    {"public", 0xe80b},
    {"refresh", 0xe5d5},
    {"route", 0xeacd},
    {"shield", 0xe9e0},
    {"stop", 0xe047},
    {"support_agent", 0xf0e2},
    {"swap_horiz", 0xe8d4},
    {"system_update_alt", 0xe8d7},
    {"tune", 0xe429},
}};

}  // namespace

QString iconFontFamily() {
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/kestrova/fonts/MaterialIcons-Regular.ttf"));
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) qWarning("the icon font could not be loaded");
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}

QString iconGlyph(const QString& name) {
  for (const auto& [known, codePoint] : kIcons) {
    if (name == QLatin1String(known)) return QString(QChar(codePoint));
  }
  if (!name.isEmpty()) qWarning("no icon named %s", qUtf8Printable(name));
  return {};
}

QStringList iconNames() {
  QStringList names;
  for (const auto& icon : kIcons) names.append(QString::fromLatin1(icon.first));
  return names;
}

}  // namespace kv::ui
