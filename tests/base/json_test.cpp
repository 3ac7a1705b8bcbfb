#include "host/base/json.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Json, ParseLimitsAndStrictness) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {R"({"a":1})", true, "object"},
      {R"({"a":1} )", true, "trailing whitespace"},
      {R"({"a":1} x)", false, "trailing data"},
      {R"({"a":1}{"b":2})", false, "two values"},
      {"", false, "empty"},
      {"{\"a\":\"\xff\"}", false, "invalid UTF-8"},
      {"{\"a\":\"\xc3\xa9\"}", true, "valid UTF-8"},
      {std::string(256, '[') + std::string(256, ']'), true, "256 levels"},
      {std::string(257, '[') + std::string(257, ']'), false, "257 levels"},
      {R"({"k":"[[[[[[[["})", true, "brackets inside strings do not nest"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJson(c.text, 1 << 20).ok(), c.ok) << c.why;

  EXPECT_FALSE(parseJson(R"({"a":1})", 6));  // 7 bytes over a 6-byte limit
  EXPECT_TRUE(parseJson(R"({"a":1})", 7));
}

TEST(Json, RepeatedKeyKeepsTheLast) {
  auto v = parseJson(R"({"a":1,"a":2})", 100);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

TEST(Json, IntegersAreStrict) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"5", true, 5},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"5.0", false, 0},
      {"5e0", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text, 100);
    ASSERT_TRUE(v) << c.text;
    std::int64_t out = 0;
    EXPECT_EQ(readInt64(*v, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST(Json, TablesSortRecordsKeepOrderDumpNeverThrows) {
  Json table;
  table["zeta"] = 1;
  table["Alpha"] = 2;
  table["alpha"] = 3;
  EXPECT_EQ(dumpJson(table), R"({"Alpha":2,"alpha":3,"zeta":1})");
  OrderedJson record;
  record["id"] = 1;
  record["result"] = nullptr;
  EXPECT_EQ(dumpJson(record), R"({"id":1,"result":null})");
  Json bad = std::string("a\xff");
  EXPECT_EQ(dumpJson(bad), "\"a\xef\xbf\xbd\"");
}

TEST(Json, TypedMembers) {
  auto v = *parseJson(R"({"n":3,"s":"x","b":true,"z":null,"f":1.5})", 100);
  EXPECT_EQ(*getInt64(v, "n").value(), 3);
  EXPECT_FALSE(getInt64(v, "missing").value());
  EXPECT_FALSE(getInt64(v, "z").value());
  EXPECT_FALSE(getInt64(v, "f"));
  EXPECT_EQ(getInt64(v, "s").error().message(), "json: field \"s\" is not an integer");
  EXPECT_EQ(*getString(v, "s").value(), "x");
  EXPECT_EQ(*getBool(v, "b").value(), true);
  EXPECT_EQ(stringOr(v, "n", "en"), "en");
  EXPECT_EQ(stringOr(v, "s"), "x");
}

}  // namespace
}  // namespace kv
