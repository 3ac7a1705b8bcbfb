#pragma once
// The two links the privacy and support page offers, and the only ones the UI opens as legal links.

#include <QString>

namespace kv::ui {

inline const QString kPrivacyPolicyUrl = QStringLiteral("https://kestrova.example.net/privacy");
inline const QString kSupportMailLink = QStringLiteral("mailto:support@kestrova.example.net");

inline bool isAcceptedLegalLink(const QString& link) {
  return link == kPrivacyPolicyUrl || link == kSupportMailLink;
}

}  // namespace kv::ui
