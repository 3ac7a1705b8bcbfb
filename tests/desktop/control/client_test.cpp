/*
 * Drives the desktop client by method name, the way its callers reach it, and checks the method
 * table's own argument rules. The fixture builds a client on a test loop and replaces its bypass
 * storage with members of the fixture; call() then parses the arguments, runs Handle on that loop
 * until it finishes and returns value and error together. No control server is set up, so these
 * cases stay with answers that need no network. The last tests call the table's functions
 * directly, without a client.
 */
#include "host/desktop/control/client.h"
#include "host/country/dataset.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/base/failure.h"
#include "host/desktop/control/method_table.h"
#include "fake_runtime.h"
#include "host/desktop/store/device_key.h"
#include "support/test_loop.h"

namespace kv::desktop {
namespace {

struct ClientTest : ::testing::Test {
  test::TestLoop loop;
  std::shared_ptr<Client> client;
  std::optional<BypassSettings> stored;  // the fake store's file
  // Returned with the settings by each LoadBypass; empty means that the read succeeded.
  Err readError;

  void SetUp() override {
    auto key = NewState();
    ASSERT_TRUE(key);
    Client::Options options;
    options.origin = "https://api.kestrova.example.net";
    options.key = *key;
    options.save = [](const State&) { return Err(); };
    options.clock = &loop.clock;
    // Starts empty and is filled inside the coroutine, so it may be dereferenced only after
    // settleUntil has succeeded.
    std::optional<Result<std::shared_ptr<Client>>> made;
    // The coroutine borrows made and options from this frame, so it has to finish before SetUp
    // returns.
    auto done = loop.start([&]() -> boost::asio::awaitable<void> {
      made.emplace(co_await Client::New(Context(), std::move(options)));
    });
    ASSERT_TRUE(loop.settleUntil(done));
    ASSERT_TRUE(*made);
    client = **made;
    // Settings and error travel together, so a failed read still hands over settings. Before the
    // first save these are the defaults.
    client->LoadBypass = [this] { return BypassRead{stored.value_or(BypassSettings{}), readError}; };
    client->SaveBypass = [this](const BypassSettings& s) {
      // Keeps what Validate returns rather than what came in, so later reads show the normalised
      // prefixes.
      auto v = s.Validate();
      if (!v) return v.error();
      stored = *v;
      return Err();
    };
  }

  // Arguments are JSON text of at most 65,536 bytes, with "null" standing for none. The parse
  // result is dereferenced unchecked, so a test must pass valid JSON, even where it expects a
  // refusal.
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
  // Method names are case-sensitive: "deviceID" exists and "DeviceID" does not.
  EXPECT_EQ(findFailure(call("DeviceID").error)->Code, "unsupported_method");
  // A context that has already ended refuses even a method that answers from local data.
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
  // Refusal has to come before the store is touched: the rule saved at the start is still the one
  // held.
  EXPECT_EQ(stored->Rules.size(), 1u);
  EXPECT_EQ(stored->Rules[0].Prefix, "11.0.0.0/8");
}

TEST_F(ClientTest, BypassReadFailureAndMissingStore) {
  readError = Err::make("bypass settings unreadable");
  auto got = call("getBypassRules");
  EXPECT_EQ(got.error.message(), "bypass settings unreadable");
  // Unlike a refused write, a failed read returns a usable value along with its error.
  EXPECT_EQ(dumpJson(got.value), R"({"enabled":false,"rules":[],"chinaMainland":false})");

  // Without storage hooks the two directions differ: writing reports a failure, since nothing
  // could be kept, while reading answers with the defaults and no error.
  client->LoadBypass = nullptr;
  client->SaveBypass = nullptr;
  EXPECT_EQ(call("setBypassRules", R"({"enabled":false,"rules":[]})").error.message(), "Could not save bypass rules.");
  got = call("getBypassRules");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(dumpJson(got.value), R"({"enabled":false,"rules":[],"chinaMainland":false})");
}

TEST_F(ClientTest, SetBypassRulesWaitsForTheManagerAndIsRefusedWhileASessionExists) {
  auto manager = std::make_shared<fakes::FakeRuntime>();
  client->Runtime = manager;
  // An existing session blocks the write before anything is stored. Once it is gone the same call
  // succeeds, with no new client needed.
  manager->session = true;
  auto busy = call("setBypassRules", R"({"enabled":false,"rules":[]})");
  EXPECT_EQ(findFailure(busy.error)->Code, "busy");
  EXPECT_FALSE(stored);
  EXPECT_FALSE(call("getBypassRules").error) << "reading stays possible";
  manager->session = false;
  EXPECT_FALSE(call("setBypassRules", R"({"enabled":false,"rules":[]})").error);
  EXPECT_TRUE(stored);
}

TEST_F(ClientTest, RefusalsTheTableMakesItself) {
  struct Case {
    const char* method;
    const char* arguments;
    const char* code;
  };
  // The refusal code depends on the method: an upper-case node id gives "node_unavailable" for
  // probeNode, whereas bad paths or overlong texts give "invalid_request". "cancelRequest" is not
  // in the table, so Handle treats it like an unknown name.
  const Case kCases[] = {
      {"Status", "null", "unsupported_method"},
      {"listnodes", "null", "unsupported_method"},
      {"cancelRequest", "null", "unsupported_method"},
      {"supportRequest", R"({"path":""})", "invalid_request"},
      {"supportRequest", R"({"path":7})", "invalid_request"},
      {"supportRequest", R"({"path":"/v1/support/tickets?page=12345"})", "invalid_request"},
      {"supportRequest", R"({"path":"/v1/support/../auth/token"})", "invalid_request"},
      {"fetchClientRelease", R"({"os":")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"("})", "invalid_request"},
      {"listNodes", R"({"lang":"abcdefghijklmnopqrstuvwxyz0123456789"})", "invalid_request"},
      {"probeNode", R"({"id":"Testbed-1"})", "node_unavailable"},
  };
  for (const auto& c : kCases) {
    auto r = call(c.method, c.arguments);
    // The pointer leads into r.error, so r has to stay alive while f is used.
    const Failure* f = findFailure(r.error);
    ASSERT_NE(f, nullptr) << c.method << " " << c.arguments << ": " << r.error.message();
    EXPECT_EQ(f->Code, c.code) << c.method << " " << c.arguments;
    EXPECT_TRUE(r.value.is_null());
  }
  // Nothing of that needed the network, and any argument of "setForceWSS" is as good as none.
  EXPECT_TRUE(call("setForceWSS", R"({"force":[1,2,3]})").value.is_null());
  // A null value would also fit a refusal, so the missing error is checked separately.
  EXPECT_FALSE(call("setForceWSS", R"({"force":[1,2,3]})").error);
}

TEST(MethodTable, EveryMethodOnceWithTheDispatchersLane) {
  // Status reads and "disconnect" have workers of their own; everything else runs with the jobs.
  const std::map<std::string_view, MethodLane> kOwnLanes = {{"status", MethodLane::Reads},
                                                            {"diagnostics", MethodLane::Reads},
                                                            {"trafficStats", MethodLane::Reads},
                                                            {"disconnect", MethodLane::Urgent}};
  std::set<std::string_view> names;
  // Iterating by reference matters: findMethod is expected to return the address of this very
  // entry, not of a copy.
  for (const auto& m : methodTable()) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    const auto own = kOwnLanes.find(m.name);
    EXPECT_EQ(m.lane, own == kOwnLanes.end() ? MethodLane::Jobs : own->second) << m.name;
    EXPECT_EQ(findMethod(m.name), &m);
  }
  // Adding or removing a method means changing this number, and a method with a lane other than
  // Jobs also needs an entry in kOwnLanes.
  EXPECT_EQ(names.size(), 19u);
  EXPECT_EQ(findMethod("cancelRequest"), nullptr);
}

TEST(MethodTable, SupportPathsAndProbeRequestIds) {
  const std::string id(64, 'a');
  // A ticket id is 64 lower-case characters, so 63 or upper-case ones fail. A page number has one
  // to four digits: 1234 passes, 12345 and an empty one do not. Trailing slashes are refused.
  const std::pair<std::string, bool> kPaths[] = {
      {"/v1/support/tickets", true},
      {"/v1/support/tickets?page=1234", true},
      {"/v1/support/tickets?page=12345", false},
      {"/v1/support/tickets?page=", false},
      {"/v1/support/tickets/" + id, true},
      {"/v1/support/tickets/" + id + "?page=2", true},
      {"/v1/support/tickets/" + id + "/messages", true},
      {"/v1/support/tickets/" + id + "/read", true},
      {"/v1/support/tickets/" + id + "/images/12", true},
      {"/v1/support/tickets/" + id + "/images/", false},
      {"/v1/support/tickets/" + id + "/images/1a", false},
      {"/v1/support/tickets/" + std::string(64, 'A'), false},
      {"/v1/support/tickets/" + std::string(63, 'a'), false},
      {"/v1/support/tickets/" + id + "/messages/", false},
      {"/v1/support/tickets/", false},
      {"/v1/support/ticket", false},
      {"/v1/support/ticketsx", false},
      {"", false},
  };
  for (const auto& [path, ok] : kPaths) EXPECT_EQ(validSupportPath(path), ok) << path;
  // The form is "p", digits, "_", digits, with a limit on the whole length: 1 + 61 + 2 makes 64
  // characters and passes, one more digit makes 65 and fails.
  const std::pair<std::string, bool> kIds[] = {
      {"p1_2", true},          {"p0123_456", true},   {"p1-2", false}, {"q1_2", false}, {"p_2", false},
      {"p1_", false},          {"p1_2_3", false},     {"P1_2", false}, {"", false},
      {"p" + std::string(61, '1') + "_2", true}, {"p" + std::string(62, '1') + "_2", false},
  };
  for (const auto& [rid, ok] : kIds) EXPECT_EQ(validProbeRequestId(rid), ok) << rid;
  // Empty values keep their keys. Values are form-encoded, so the "&x=1" inside the third argument
  // stays part of "os" instead of becoming a parameter of its own.
  EXPECT_EQ(clientReleaseQuery("", "", "", ""), "architecture=&channel=&os=&platform=");
  EXPECT_EQ(clientReleaseQuery("amd64", "a b", "10.0&x=1", "win/dows"),
            "architecture=amd64&channel=a+b&os=10.0%26x%3D1&platform=win%2Fdows");
}

}  // namespace
}  // namespace kv::desktop
