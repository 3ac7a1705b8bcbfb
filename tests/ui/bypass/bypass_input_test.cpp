// The bypass address input: which texts become which canonical rule, when an entry is refused as
// invalid or listed, how the insert buttons edit the field, and the dialog as the user meets it.

#include "bypass/bypass_dialog.h"
#include "bypass/bypass_input.h"
#include "shell/navigator.h"
#include "bypass_scene.h"
#include "qml_scene.h"
#include "ui_test_support.h"

#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::settle;
using testing::settleUntil;

std::optional<QString> canonical(const QString& text) {
  const std::optional<BypassIPInput> input = BypassIPInput::parse(text);
  return input ? std::optional(input->canonical()) : std::nullopt;
}

TEST(BypassIPInputTest, AcceptedEntriesBecomeTheirMaskedSubnet) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"198.51.100.7", "198.51.100.7/32"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"203.0.113.77/24", "203.0.113.0/24"},
      {"203.0.113.77/25", "203.0.113.0/25"},
      {"203.0.113.255/26", "203.0.113.192/26"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"255.255.255.255", "255.255.255.255/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1/128"},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"::", "::/128"},
      // A dotted tail is still IPv6: 128 bits, masked as such.
      {"::ffff:198.51.100.7", "::ffff:198.51.100.7/128"},
      {"::ffff:198.51.100.7/120", "::ffff:198.51.100.0/120"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(c.text), std::optional<QString>(c.canonical)) << c.text;
}

TEST(BypassIPInputTest, RefusesAnythingButOneNumericAddressOrSubnet) {
  const char* refused[] = {
      "",
      " 198.51.100.7",      // the page's stored rules are not trimmed for the user
      "198.51.100.7 ",
      "198.51.100.7\n",
      "1.2.3.4/24/1",
      "01.2.3.4",           // leading zero (octal to some readers)
      "1.2.3.004",
      "256.1.1.1",
      "1.2.3",
      "1.2.3.4.5",
      "1..3.4",
      "1.2.3.4/33",
      "1.2.3.4/024",
      "1.2.3.4/",
      "/24",
      "1.2.3.4/-1",
      "1.2.3.4/+8",
      "1.2.3.4/ 8",
      "2001:db8::/129",
      "::ffff:1.2.3.4/129",
      "2001:db8::1::2",
      "1:2:3:4:5:6:7:8:9",
      "[2001:db8::1]",
      "example.com",
      "face.b00c",          // hex letters and dots, but no IPv4
      "1.2.3.4:80",
      "fe80::1%3",
      "0x7f.0.0.1",
      "\xef\xbc\x91.2.3.4",  // a full-width digit
      "1.2.3.4; rm -rf /",
  };
  for (const char* text : refused) EXPECT_EQ(canonical(QString::fromUtf8(text)), std::nullopt) << text;
  EXPECT_EQ(canonical(QString(65, u'1')), std::nullopt);
  EXPECT_EQ(canonical(QString(100000, u':')), std::nullopt);
}

TEST(BypassIPInputTest, ErrorNamesAnInvalidOrAlreadyListedEntry) {
  struct Case {
    const char* text;
    QStringList existing;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"203.0.113.8", {}, std::nullopt},
      {"203.0.113.8", {"203.0.113.8/32"}, kBypassDuplicateEntryText},
      {"203.0.113.9/24", {"198.51.100.0/24", "203.0.113.0/24"}, kBypassDuplicateEntryText},
      {"2001:DB8::1", {"2001:db8::1/128"}, kBypassDuplicateEntryText},
      // Overlap is not equality.
      {"203.0.113.9", {"203.0.113.0/24"}, std::nullopt},
      // Entries that do not parse never match, even when the texts are equal.
      {"203.0.113.8", {" 203.0.113.8", "junk"}, std::nullopt},
      {"203.0.113.300", {"203.0.113.300"}, kBypassInvalidEntryText},
      {"", {}, kBypassInvalidEntryText},
  };
  for (const Case& c : cases) EXPECT_EQ(bypassInputError(c.text, c.existing), c.error) << c.text;
}

TEST(BypassIPInputTest, InsertReplacesTheSelectionWithinTheLimit) {
  struct Case {
    QString text;
    int start;
    int end;
    std::optional<QString> result;
    int caret;
  };
  const QString full(kBypassInputMaxLength, u'1');
  const Case cases[] = {
      {"10.0.0.0", -1, -1, "10.0.0.0/", 9},           // no selection: at the end
      {"10.0.0.0", 2, 2, "10/.0.0.0", 3},             // at the caret
      {"10.0.0.0", 3, 8, "10./", 4},                  // a range is replaced
      {"10.0.0.0", 8, 3, "10./", 4},                  // in either direction
      {"10.0.0.0", 3, 99, "10.0.0.0/", 9},            // a range outside the text
      {full, -1, -1, std::nullopt, 0},                // would be 65 characters
      {full, 10, 11, full.left(10) + "/" + full.mid(11), 11},  // stays at 64
  };
  for (const Case& c : cases) {
    const std::optional<BypassFieldEdit> edit = insertIntoBypassField(c.text, c.start, c.end, QStringLiteral("/"));
    ASSERT_EQ(edit.has_value(), c.result.has_value()) << c.text.toStdString() << " " << c.start;
    if (!edit) continue;
    EXPECT_EQ(edit->text, *c.result);
    EXPECT_EQ(edit->caret, c.caret);
  }
}

TEST(BypassIPDialogStateTest, AnswersTheCanonicalEntryOnceOrNone) {
  std::vector<std::optional<QString>> answers;
  {
    BypassIPDialogState state;
    state.setExisting({"203.0.113.8/32"});
    state.setOnClosed([&](std::optional<QString> answer) { answers.push_back(answer); });

    EXPECT_FALSE(state.submit("203.0.113.8"));
    EXPECT_EQ(state.error(), kBypassDuplicateEntryText);
    state.clearError();
    EXPECT_FALSE(state.submit("nope"));
    EXPECT_EQ(state.error(), kBypassInvalidEntryText);
    // An edit clears it, a character that does not fit leaves it.
    EXPECT_FALSE(state.insert(QString(kBypassInputMaxLength, u'1'), -1, -1, "/").isValid());
    EXPECT_EQ(state.error(), kBypassInvalidEntryText);
    EXPECT_TRUE(state.insert("10.0.0.0", -1, -1, "/").isValid());
    EXPECT_TRUE(state.error().isEmpty());

    // The dialog trims before it checks; a second submit while closing is ignored.
    EXPECT_TRUE(state.submit("  10.1.2.3/8 "));
    EXPECT_FALSE(state.submit("198.51.100.7"));
    EXPECT_TRUE(state.submitted());
    state.closed();
    state.closed();
  }
  {
    BypassIPDialogState state;
    state.setOnClosed([&](std::optional<QString> answer) { answers.push_back(answer); });
    state.closed();  // cancelled
  }
  {
    BypassIPDialogState state;
    state.setOnClosed([&](std::optional<QString> answer) { answers.push_back(answer); });
  }  // gone without closing
  EXPECT_EQ(answers, (std::vector<std::optional<QString>>{"10.0.0.0/8", std::nullopt, std::nullopt}));
}


class BypassIPDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scene_.ok());
    ASSERT_TRUE(settleUntil([&] { return page() != nullptr; }));
  }

  QQuickItem* item(const char* name) { return findItem(scene_.window(), name); }
  QQuickItem* page() { return item("first-page"); }
  Navigator* navigator() { return Navigator::of(page()); }
  QString text(const char* name) { return item(name)->property("text").toString(); }

  void open(const QStringList& existing) {
    openBypassIPDialog(page(), existing, [this](std::optional<QString> answer) {
      answers_.push_back(answer);
      // A dialog still open when the scene goes answers as well, with the page already gone.
      Navigator* pages = page() != nullptr ? navigator() : nullptr;
      pageCurrentAtAnswer_ = pages != nullptr && pages->isCurrent(Navigator::routeOf(page()));
    });
    ASSERT_TRUE(settleUntil([&] { return item("bypass-ip-input") != nullptr && item("bypass-ip-input")->hasActiveFocus(); }));
  }
  void type(const char* text) {
    for (const char* c = text; *c != 0; ++c) QTest::keyClick(&scene_.window(), *c);
  }

  // Before the scene, which answers an open dialog as it goes.
  std::vector<std::optional<QString>> answers_;
  bool pageCurrentAtAnswer_ = false;
  QmlScene scene_{testing::kBypassScene, QSize(800, 700)};
};

TEST_F(BypassIPDialogTest, TypedEntryIsCheckedAndAnsweredInCanonicalForm) {
  open({"203.0.113.0/24"});
  EXPECT_FALSE(navigator()->isCurrent(Navigator::routeOf(page()))) << "the dialog covers the page";
  EXPECT_EQ(text("bypass-ip-title"), "Add IP address or subnet");

  type("203.0.113.9");
  clickItem(item("bypass-insert-/"));
  type("24");
  EXPECT_EQ(text("bypass-ip-input"), "203.0.113.9/24");
  clickItem(item("bypass-ip-confirm"));
  settle();
  ASSERT_NE(item("bypass-ip-error"), nullptr) << "a listed subnet keeps the dialog open";
  EXPECT_EQ(text("bypass-ip-error"), kBypassDuplicateEntryText);
  EXPECT_TRUE(answers_.empty());

  // Any edit clears the reason; the selected "24" is replaced by the inserted character.
  QQuickItem* field = item("bypass-ip-input");
  QMetaObject::invokeMethod(field, "select", Q_ARG(int, 12), Q_ARG(int, 14));
  clickItem(item("bypass-insert-."));
  EXPECT_EQ(text("bypass-ip-input"), "203.0.113.9/.");
  EXPECT_EQ(item("bypass-ip-error"), nullptr);
  QTest::keyClick(&scene_.window(), Qt::Key_Backspace);
  type("32");
  QTest::keyClick(&scene_.window(), Qt::Key_Return);
  ASSERT_TRUE(settleUntil([&] { return !answers_.empty(); }));
  EXPECT_EQ(answers_, (std::vector<std::optional<QString>>{"203.0.113.9/32"}));
  EXPECT_TRUE(pageCurrentAtAnswer_) << "the page is current again when it hears the answer";
  EXPECT_TRUE(settleUntil([&] { return item("bypass-ip-dialog") == nullptr; }));
}

TEST_F(BypassIPDialogTest, CancelAndEscapeAnswerNone) {
  open({});
  type("198.51.100.7");
  clickItem(item("bypass-ip-cancel"));
  ASSERT_TRUE(settleUntil([&] { return answers_.size() == 1; }));
  open({});
  QTest::keyClick(&scene_.window(), Qt::Key_Escape);
  ASSERT_TRUE(settleUntil([&] { return answers_.size() == 2; }));
  EXPECT_EQ(answers_, (std::vector<std::optional<QString>>{std::nullopt, std::nullopt}));
}

TEST_F(BypassIPDialogTest, FieldStopsAtTheLimitAndInsertsChangeNothingThere) {
  open({});
  type(QString(kBypassInputMaxLength + 5, u'1').toUtf8().constData());
  EXPECT_EQ(text("bypass-ip-input").size(), kBypassInputMaxLength);
  clickItem(item("bypass-insert-/"));
  EXPECT_EQ(text("bypass-ip-input"), QString(kBypassInputMaxLength, u'1'));
  clickItem(item("bypass-ip-confirm"));
  settle();
  EXPECT_EQ(text("bypass-ip-error"), kBypassInvalidEntryText);
}

TEST_F(BypassIPDialogTest, TextsFollowTheInterfaceLanguage) {
  scene_.setLanguage("zh-CN");
  open({});
  EXPECT_EQ(text("bypass-ip-title"), "添加 IP／网段");
  EXPECT_EQ(text("bypass-ip-confirm"), "添加");
  clickItem(item("bypass-ip-confirm"));
  settle();
  EXPECT_EQ(text("bypass-ip-error"), "请输入有效的 IPv4 或 IPv6 地址或网段。");
  scene_.setLanguage("fr");
  EXPECT_EQ(text("bypass-ip-cancel"), "Annuler");
}

}  // namespace
}  // namespace kv::ui
