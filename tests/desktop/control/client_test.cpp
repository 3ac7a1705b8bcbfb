#include "host/desktop/control/client.h"
#include "host/country/dataset.h"

#include <gtest/gtest.h>

#include "host/base/failure.h"
#include "host/desktop/store/device_key.h"
#include "support/test_loop.h"

namespace kv::desktop {
namespace {

struct ClientTest : ::testing::Test {
  test::TestLoop loop;
  std::shared_ptr<Client> client;
  std::optional<BypassSettings> stored;  // the fake store's file
  Err readError;

  void SetUp() override {
    auto key = NewState();
    ASSERT_TRUE(key);
    Client::Options options;
    options.origin = "https://api.kestrova.example.net";
    options.key = *key;
    options.save = [](const State&) { return Err(); };
    options.clock = &loop.clock;
    std::optional<Result<std::shared_ptr<Client>>> made;
    auto done = loop.start([&]() -> boost::asio::awaitable<void> {
      made.emplace(co_await Client::New(Context(), std::move(options)));
    });
    ASSERT_TRUE(loop.settleUntil(done));
    ASSERT_TRUE(*made);
    client = **made;
    client->LoadBypass = [this] { return BypassRead{stored.value_or(BypassSettings{}), readError}; };
    client->SaveBypass = [this](const BypassSettings& s) {
      auto v = s.Validate();
      if (!v) return v.error();
      stored = *v;
      return Err();
    };
  }

  MethodResult call(const std::string& method, const std::string& arguments = "null", Context ctx = {}) {
    MethodResult out;
    auto done = loop.start([&]() -> boost::asio::awaitable<void> {
      out = co_await client->Handle(ctx, method, *parseJson(arguments, 1 << 16));
    });
    EXPECT_TRUE(loop.settleUntil(done));
    return out;
  }
};

TEST_F(ClientTest, IdentityMethodsAndUnknownNames) {
  auto id = call("deviceID");
  ASSERT_TRUE(id.value.is_string());
  EXPECT_EQ(id.value.get<std::string>().size(), 64u);
  EXPECT_EQ(dumpJson(call("deviceIdentity").value),
            R"({"identityID":")" + id.value.get<std::string>() + R"(","recoveryRequired":false})");
  // The country list's facts, as the list built in has them.
  auto china = call("getChinaRouteInfo");
  EXPECT_FALSE(china.error);
  EXPECT_EQ(china.value["basis"], "rir-delegation");
  EXPECT_EQ(china.value["ipv4"].get<int>() + china.value["ipv6"].get<int>(),
            static_cast<int>((*country::Default())->prefixes().size()));
  EXPECT_EQ(findFailure(call("DeviceID").error)->Code, "unsupported_method");
  auto [ended, cancel] = withCancel(Context());
  cancel();
  EXPECT_EQ(call("deviceID", "null", ended).error.message(), "context canceled");
}

TEST_F(ClientTest, BypassRulesRoundTripInRecordOrder) {
  EXPECT_EQ(dumpJson(call("getBypassRules").value), R"({"enabled":false,"rules":[],"chinaMainland":false})");
  auto set = call("setBypassRules",
                  R"({"enabled":true,"rules":[{"prefix":"2001:db8::/16","enabled":true},{"prefix":"198.51.100.7","enabled":false}]})");
  EXPECT_FALSE(set.error);
  EXPECT_EQ(dumpJson(set.value),
            R"({"enabled":true,"rules":[{"prefix":"2001::/16","enabled":true},{"prefix":"198.51.100.7/32","enabled":false}],"chinaMainland":false})");
  EXPECT_EQ(dumpJson(call("getBypassRules").value), dumpJson(set.value));
}

TEST_F(ClientTest, BypassRefusalsLeaveTheStoredSettings) {
  call("setBypassRules", R"({"enabled":true,"rules":[{"prefix":"11.0.0.0/8","enabled":true}]})");
  const char* refused[] = {
      R"({"enabled":true,"rules":[{"prefix":"203.0.113.9","enabled":true},{"prefix":"203.0.113.9/32","enabled":true}]})",
      R"({"enabled":true,"rules":[],"version":2})",
      R"({"enabled":true,"rules":[{"prefix":"10.77.0.5","enabled":true}]})",
      R"({"enabled":true,"rules":[{"prefix":"11.0.0.0/8","enabled":null}]})",
      "null",
  };
  for (const char* args : refused) {
    auto r = call("setBypassRules", args);
    EXPECT_TRUE(is(r.error, errInvalidBypassRules)) << args;
    EXPECT_TRUE(r.value.is_null()) << args;
  }
  EXPECT_EQ(stored->Rules.size(), 1u);
  EXPECT_EQ(stored->Rules[0].Prefix, "11.0.0.0/8");
}

TEST_F(ClientTest, BypassReadFailureAndMissingStore) {
  readError = Err::make("bypass settings unreadable");
  auto got = call("getBypassRules");
  EXPECT_EQ(got.error.message(), "bypass settings unreadable");
  EXPECT_EQ(dumpJson(got.value), R"({"enabled":false,"rules":[],"chinaMainland":false})");

  client->LoadBypass = nullptr;
  client->SaveBypass = nullptr;
  EXPECT_EQ(call("setBypassRules", R"({"enabled":false,"rules":[]})").error.message(), "Could not save bypass rules.");
  got = call("getBypassRules");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(dumpJson(got.value), R"({"enabled":false,"rules":[],"chinaMainland":false})");
}

}  // namespace
}  // namespace kv::desktop
