#include <gtest/gtest.h>

#include "host/desktop/store/bypass.h"

namespace kv::desktop {
namespace {

TEST(BypassPrefix, AcceptsOnlyPlainRoutableSubnets) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"11.0.0.0/8", "11.0.0.0/8"},
      {"198.51.100.7", "198.51.100.7/32"},
      {"11.1.2.3/8", "11.0.0.0/8"},
      {"10.1.2.3/8", nullptr},      // contains the tunnel subnet
      {"2001:db8::/16", "2001::/16"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"203.0.113.0/24", "203.0.113.0/24"},
      {"10.77.0.5", nullptr},       // the tunnel subnet
      {"10.77.0.0/16", nullptr},    // overlaps the tunnel subnet
      {"127.0.0.1", nullptr},
      {"224.0.0.1", nullptr},
      {"0.0.0.0/0", nullptr},
      {"1.0.0.0/7", nullptr},       // shorter than /8
      {"::1", nullptr},
      {"fe80::1", nullptr},
      {"ff02::1", nullptr},
      {"fd77:7674::9", nullptr},
      {"2000::/15", nullptr},       // shorter than /16
      {"::ffff:1.2.3.4", nullptr},  // IPv4-mapped
      {"::ffff:1.2.3.0/120", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4\t", nullptr},
      {"", nullptr},
      {"1.2.3.4/33", nullptr},
      {"1.2.3", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseBypassPrefix(c.text);
    if (c.canonical) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got->toString(), c.canonical) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(is(got.error(), errInvalidBypassRules)) << c.text;
    }
  }
  EXPECT_FALSE(parseBypassPrefix(std::string(65, '1')).ok());
}

TEST(BypassSettings, ValidateCanonicalisesAndRefusesDuplicatesAndProtectedAddresses) {
  BypassSettings s{true, {{"203.0.113.0/24", true}, {"203.0.113.9", false}, {"2001:DB8::/32", true}}, true};
  auto v = s.Validate();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Rules, (std::vector<BypassRule>{{"203.0.113.0/24", true}, {"203.0.113.9/32", false}, {"2001:db8::/32", true}}));
  EXPECT_TRUE(v->ChinaMainland);

  EXPECT_FALSE((BypassSettings{true, {{"203.0.113.9", true}, {"203.0.113.9/32", false}}, false}.Validate().ok()))
      << "two rules naming one subnet";

  const IpAddr dns = *IpAddr::parse("198.51.100.53");
  EXPECT_FALSE((BypassSettings{true, {{"198.51.100.0/24", true}}, false}.Validate({&dns, 1}).ok()));
  EXPECT_TRUE((BypassSettings{true, {{"198.51.100.0/24", false}}, false}.Validate({&dns, 1}).ok()))
      << "a disabled rule may cover a protected address";
  EXPECT_TRUE((BypassSettings{false, {{"198.51.100.0/24", true}}, false}.Validate({&dns, 1}).ok()))
      << "so may any rule while bypass is off";

  BypassSettings many;
  for (int i = 0; i < 32; ++i) many.Rules.push_back({"198.51." + std::to_string(i) + ".0/24", true});
  EXPECT_TRUE(many.Validate().ok());
  many.Rules.push_back({"198.51.99.0/24", true});
  EXPECT_FALSE(many.Validate().ok());
}

TEST(DecodeBypass, IsStrictAboutShape) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {R"({"enabled":true,"rules":[{"prefix":"11.0.0.0/8","enabled":true}],"chinaMainland":true})", true, "all keys"},
      {R"({"rules":[],"enabled":false})", true, "without chinaMainland"},
      {R"({"enabled":true,"rules":[],"version":1})", false, "an extra member"},
      {R"({"enabled":true,"rules":[],"chinaMainland":false,"version":1})", false, "four members"},
      {R"({"enabled":true})", false, "no rules"},
      {R"({"enabled":null,"rules":[]})", false, "null switch"},
      {R"({"enabled":true,"rules":null})", false, "null rules"},
      {R"({"enabled":true,"rules":[],"chinaMainland":null})", false, "null mainland switch"},
      {R"({"enabled":"yes","rules":[]})", false, "text switch"},
      {R"({"enabled":true,"rules":[{"prefix":"11.0.0.0/8","enabled":null}]})", false, "null rule flag"},
      {R"({"enabled":true,"rules":[{"prefix":"11.0.0.0/8","enabled":true,"note":"x"}]})", false, "third rule member"},
      {R"({"enabled":true,"rules":[{"prefix":"11.0.0.0/8"}]})", false, "rule without flag"},
      {R"({"enabled":true,"rules":[{"prefix":11,"enabled":true}]})", false, "number prefix"},
      {R"({"enabled":true,"rules":["11.0.0.0/8"]})", false, "rule not an object"},
      {R"([true])", false, "not an object"},
      {"{\"enabled\":true,\"rules\":[{\"prefix\":\"\xff\",\"enabled\":true}]}", false, "invalid UTF-8"},
      {R"({"enabled":true,"rules":[]} x)", false, "trailing text"},
      {std::string(16'385, ' '), false, "over the size limit"},
  };
  for (const auto& c : cases) {
    auto r = decodeBypass(c.text);
    EXPECT_EQ(!r.error, c.ok) << c.why;
    if (r.error) {
      EXPECT_EQ(r.error.message(), errInvalidBypassRules.text) << c.why;
    }
  }
}

TEST(DecodeBypass, ReturnsWhatItReadBesideAnInvalidRuleAndWritesCanonicalJson) {
  auto bad = decodeBypass(R"({"enabled":true,"rules":[{"prefix":"11.0.0.1/8","enabled":true},{"prefix":"127.0.0.1","enabled":false}]})");
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.settings.Enabled);
  EXPECT_EQ(bad.settings.Rules.size(), 2u);

  auto good = decodeBypass(R"({"rules":[{"enabled":false,"prefix":"2001:DB8::1"}],"enabled":true})");
  ASSERT_FALSE(good.error);
  EXPECT_EQ(dumpJson(bypassJson(good.settings)),
            R"({"enabled":true,"rules":[{"prefix":"2001:db8::1/128","enabled":false}],"chinaMainland":false})");
  EXPECT_EQ(dumpJson(bypassJson({})), R"({"enabled":false,"rules":[],"chinaMainland":false})");
}

}  // namespace
}  // namespace kv::desktop
