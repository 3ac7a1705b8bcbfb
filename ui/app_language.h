#pragma once
// The interface language in effect, readable from anywhere in the UI. The app root sets it when
// the user's choice or the platform locale is resolved.

#include <QString>

namespace kv::ui {

// One of "en", "zh", "th", "ms", "ru", "fr": the language the screens show now.
QString appEffectiveLanguageCode();
// True when the screens show their Chinese texts.
bool appUsesChinese();
void setAppEffectiveLanguageCode(const QString& code);

}  // namespace kv::ui
