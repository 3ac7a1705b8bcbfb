#include "texts/client_text.h"
#include "privacy/legal.h"
#include "texts/localization.h"
#include "texts/node_localization.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui {
namespace {

TEST(AppCopy, ChineseLocalesShowTheChineseTextAsWritten) {
  for (const AppCopy& copy : {AppCopy(QLocale(QLocale::Chinese, QLocale::China)), AppCopy::fromLanguageTag("zh_Hant_TW"),
                              AppCopy::fromLanguageTag("ZH-cn")}) {
    EXPECT_TRUE(copy.isChinese()) << copy.languageTag().toStdString();
    // The Chinese text wins even where the English one has no translation, and no value is filled.
    EXPECT_EQ(copy.choose("无法打开链接：{p0}", "Not a key {p0}", {{"p0", "x"}}), "无法打开链接：{p0}");
    EXPECT_EQ(copy.text("不在表里的文字"), "不在表里的文字");
  }
  EXPECT_FALSE(AppCopy(QLocale("iw")).isChinese());
  EXPECT_EQ(AppCopy(QLocale("iw")).languageCode(), "he");
  EXPECT_EQ(AppCopy(QLocale(QLocale::Chinese, QLocale::Taiwan)).languageTag(), "zh-TW");
  EXPECT_EQ(AppCopy::fromLanguageTag("zh_Hans_CN").languageTag(), "zh-Hans-CN");
}

TEST(AppCopy, OtherLocalesTranslateTheEnglishTextWithItsValues) {
  const struct {
    const char* tag;
    const char* expected;
  } cases[] = {
      {"ru", "Вставить /"}, {"fr-FR", "Insérer /"}, {"en-US", "Insert /"}, {"de", "Insert /"}, {"", "Insert /"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppCopy::fromLanguageTag(c.tag).choose("插入 {p0}", "Insert {p0}", {{"p0", "/"}}), QString::fromUtf8(c.expected))
        << c.tag;
  }
  EXPECT_EQ(AppCopy(QLocale(QLocale::French, QLocale::Canada)).choose("好", "OK"), "OK");
  EXPECT_EQ(AppCopy(QLocale(QLocale::Thai)).choose("好", "OK"), "ตกลง");
}

TEST(AppCopy, TextTurnsChineseSourceTextsIntoTheInterfaceLanguage) {
  const struct {
    const char* tag;
    const char* source;
    const char* expected;
  } cases[] = {
      {"en", "操作未完成", "Unable to complete the request"},
      {"ru", "操作未完成", "Не удалось выполнить запрос"},
      {"fr", "未连接", "Déconnecté"},
      {"en", "正在检测节点…", "Checking location…"},
      // A text naming an HTTP status becomes the service sentence with that status.
      {"en", "HTTP 502 Bad Gateway", "Service temporarily unavailable (HTTP 502). Please try again."},
      {"en", "服务请求失败（HTTP 503），请稍后重试。", "Service temporarily unavailable (HTTP 503). Please try again."},
      {"ms", "Service request failed (HTTP 429). Please try again.",
       "Perkhidmatan tidak tersedia buat sementara (HTTP 429). Cuba lagi."},
      // "HTTP " without a number has no status to show: it is handled like any other text.
      {"en", "HTTP error", "HTTP error"},
      {"en", "HTTP 错误", "Unable to complete the request. Please try again."},
      // A Chinese text outside the source table becomes the general failure.
      {"en", "未知的失败", "Unable to complete the request. Please try again."},
      {"th", "未知的失败", "ไม่สามารถดำเนินการตามคำขอได้ โปรดลองอีกครั้ง"},
      // Host messages are English texts of their own: translated when the table has them.
      {"fr", "VPN connection failed. Please try again.", "La connexion VPN a échoué. Réessayez."},
      {"fr", "Some host wording", "Some host wording"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppCopy::fromLanguageTag(c.tag).text(QString::fromUtf8(c.source)), QString::fromUtf8(c.expected))
        << c.tag << " / " << c.source;
  }
}

TEST(AppCopy, SourceAndAuthoredTextsAreKeysOfTheTranslationTable) {
  const QStringList& keys = translationKeys();
  const QSet<QString> keySet(keys.begin(), keys.end());
  ASSERT_EQ(sourceTable().size(), 36u);
  QSet<QString> chinese;
  for (const auto& [zh, en] : sourceTable()) {
    chinese.insert(zh);
    EXPECT_TRUE(keySet.contains(en)) << en.toStdString();
  }
  EXPECT_EQ(chinese.size(), 36);
  for (const AuthoredText text : {AuthoredText::UpdateCheckPrivacy, AuthoredText::DeviceRegistrationPrivacy,
                                  AuthoredText::SupportDataPrivacy, AuthoredText::SupportError,
                                  AuthoredText::SupportTicketNote}) {
    EXPECT_TRUE(keySet.contains(QString::fromUtf8(authoredPair(text).en))) << authoredPair(text).en;
  }

  const QString address = QString(kSupportMailLink).remove(QStringLiteral("mailto:"));
  const QString en = AppCopy::fromLanguageTag("en").authored(AuthoredText::SupportError);
  const QString zh = AppCopy::fromLanguageTag("zh-CN").authored(AuthoredText::SupportError);
  const QString fr = AppCopy::fromLanguageTag("fr").authored(AuthoredText::SupportError);
  for (const QString& text : {en, zh, fr}) {
    EXPECT_TRUE(text.contains(address)) << text.toStdString();
    EXPECT_FALSE(text.contains('{')) << text.toStdString();
  }
  EXPECT_NE(en, fr);
  EXPECT_EQ(authoredTextById("supportError"), AuthoredText::SupportError);
  EXPECT_FALSE(authoredTextById("nothing").has_value());
}

TEST(LocalizedNodeText, PrefersTheNodesOwnTextForTheTagThenThePlainFieldTranslated) {
  const QVariantMap japan{{"region", "Japan"}, {"regionI18n", QVariantMap{{"zh_CN", "  日本  "}, {"fr", ""}, {"ru", 7}}}};
  const QVariantHash hashed{{"ZH-Hant", QString::fromUtf8("日本（繁）")}};
  const struct {
    QVariantMap node;
    const char* field;
    const char* tag;
    const char* fallback;
    const char* expected;
  } cases[] = {
      {japan, "region", "zh-CN", "", "日本"},
      {japan, "region", "zh_cn", "", "日本"},
      // zh-hans-cn, zh-hans and zh find nothing (the key became zh-cn): the plain field for zh.
      {japan, "region", "zh-Hans-CN", "", "Japan"},
      {japan, "region", "ms", "", "Jepun"},
      {japan, "region", "fr-FR", "", "Japon"},  // an empty localised value counts as missing
      {japan, "region", "ru", "", "Япония"},    // so does one that is not a text
      {{{"name", "  Japan "}}, "name", "th", "", "ญี่ปุ่น"},
      {{{"name", "Tokyo 2"}, {"nameI18n", hashed}}, "name", "zh_Hant_TW", "", "日本（繁）"},
      {{{"name", 12}}, "name", "fr", "Selected location", "Emplacement sélectionné"},
      {{}, "name", "fr", "Selected location", "Emplacement sélectionné"},
      {{}, "region", "en", "", ""},
      {{{"name", "Osaka"}, {"nameI18n", "not a map"}}, "name", "fr", "", "Osaka"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localizedNodeText(c.node, c.field, c.tag, c.fallback), QString::fromUtf8(c.expected))
        << c.field << " / " << c.tag;
  }
  EXPECT_EQ(AppCopy::fromLanguageTag("zh-CN").nodeText(japan, "region"), "日本");
  EXPECT_EQ(AppCopy(QLocale(QLocale::Malay, QLocale::Malaysia)).nodeText(japan, "region"), "Jepun");
}

// The screens' QML reaches the texts through the AppCopy singleton; its bindings must follow the
// interface language when the app root changes it.
TEST(AppCopyQml, BindingsFollowTheLanguageTag) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
import Kestrova
Item {
    Text { objectName: "status"; text: AppCopy.text("未连接") }
    Text { objectName: "button"; text: AppCopy.choose("断开连接", "Disconnect") }
    Text { objectName: "insert"; text: AppCopy.clientText("Insert {p0}", { p0: "/" }) }
    Text { objectName: "plain"; text: AppCopy.clientText("Connected") }
    Text { objectName: "region"; text: AppCopy.nodeText({ region: "Japan", regionI18n: { zh_CN: " 日本 " } }, "region") }
    Text { objectName: "fallback"; text: AppCopy.nodeText({}, "name", "Selected location") }
    Text { objectName: "chinese"; text: AppCopy.isChinese ? "yes" : "no" }
    Text { objectName: "note"; text: AppCopy.authored("supportTicketNote") }
    function setLanguage(tag) { AppCopy.languageTag = tag }
}
)",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();

  const auto shown = [&](const char* name) {
    QObject* item = root->findChild<QObject*>(QString::fromUtf8(name));
    return item == nullptr ? QStringLiteral("<missing>") : item->property("text").toString();
  };
  const struct {
    const char* tag;
    const char* status;
    const char* button;
    const char* insert;
    const char* plain;
    const char* region;
    const char* fallback;
    const char* chinese;
  } steps[] = {
      {"en", "Disconnected", "Disconnect", "Insert /", "Connected", "Japan", "Selected location", "no"},
      {"fr", "Déconnecté", "Se déconnecter", "Insérer /", "Connecté", "Japon", "Emplacement sélectionné", "no"},
      {"zh-CN", "未连接", "断开连接", "插入 /", "已连接", "日本", "当前节点", "yes"},
      {"th", "ไม่ได้เชื่อมต่อ", "ตัดการเชื่อมต่อ", "แทรก /", "เชื่อมต่อแล้ว", "ญี่ปุ่น", "ตำแหน่งที่เลือก", "no"},
  };
  for (const auto& step : steps) {
    QMetaObject::invokeMethod(root.get(), "setLanguage", Q_ARG(QVariant, QString::fromUtf8(step.tag)));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown("status"), QString::fromUtf8(step.status)) << step.tag;
    EXPECT_EQ(shown("button"), QString::fromUtf8(step.button)) << step.tag;
    EXPECT_EQ(shown("insert"), QString::fromUtf8(step.insert)) << step.tag;
    EXPECT_EQ(shown("plain"), QString::fromUtf8(step.plain)) << step.tag;
    EXPECT_EQ(shown("region"), QString::fromUtf8(step.region)) << step.tag;
    EXPECT_EQ(shown("fallback"), QString::fromUtf8(step.fallback)) << step.tag;
    EXPECT_EQ(shown("chinese"), QString::fromUtf8(step.chinese)) << step.tag;
    EXPECT_EQ(shown("note"), AppCopy::fromLanguageTag(step.tag).authored(AuthoredText::SupportTicketNote)) << step.tag;
  }
}

}  // namespace
}  // namespace kv::ui
