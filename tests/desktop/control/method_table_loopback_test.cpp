// The UI methods that reach the control server, against the reference service: what each sends
// (methods, paths, queries, bodies) and what of the answer it passes on.

#include <gtest/gtest.h>

#include "host/desktop/control/method_table.h"
#include "testbed_client.h"

namespace kv::desktop {
namespace {

using fakes::failureOf;

struct MethodTableLoopback : ::testing::Test, fakes::TestbedClient {
  std::shared_ptr<Client> client;
  void SetUp() override {
    client = make(options());
    ASSERT_TRUE(client);
  }
  MethodResult call(const std::string& method, const std::string& arguments = "null") {
    return run([c = client, method, arguments]() -> boost::asio::awaitable<std::optional<MethodResult>> {
      co_return co_await c->Handle(Context(), method, *parseJson(arguments, 1 << 20));
    }).value();
  }
};

TEST_F(MethodTableLoopback, SupportRequestsAndTheReleaseQuery) {
  struct Case {
    const char* arguments;
    const char* method;
    const char* path;
    const char* query;
  };
  const Case kCases[] = {
      {R"({"path":"/v1/support/tickets?page=1234"})", "GET", "/v1/support/tickets", "page=1234"},
      {R"({"path":"/v1/support/tickets","body":null})", "GET", "/v1/support/tickets", ""},
      {R"({"path":"/v1/support/tickets","body":false})", "POST", "/v1/support/tickets", ""},
  };
  for (const auto& c : kCases) {
    tb().log().clear();
    (void)call("supportRequest", c.arguments);
    auto sent = requests(c.path);
    ASSERT_EQ(sent.size(), 1u) << c.arguments;
    EXPECT_EQ(sent[0].method, c.method) << c.arguments;
    EXPECT_EQ(sent[0].query, c.query) << c.arguments;
  }
  auto list = call("supportRequest", R"({"path":"/v1/support/tickets"})");
  ASSERT_FALSE(list.error) << list.error.message();
  EXPECT_TRUE(list.value.contains("items"));
  fault(R"({"target":"control","path":"/v1/support/tickets","status":200,"body":"[1,2]","count":1})");
  EXPECT_EQ(failureOf(call("supportRequest", R"({"path":"/v1/support/tickets"})").error).Code, "invalid_response");

  // The release query: every key, empty values included, without a bearer token.
  tb().log().clear();
  auto none = call("fetchClientRelease");
  ASSERT_FALSE(none.error) << none.error.message();
  EXPECT_TRUE(none.value.is_null());
  auto asked = requests("/v1/client-update");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "architecture=&channel=&os=&platform=");
  for (const auto& [name, value] : asked[0].headers) EXPECT_NE(name, "authorization");
  tb().setRelease(Json{{"version", "2.0.0"}, {"url", "https://example.net/k.exe"}});
  auto release = call("fetchClientRelease", R"({"platform":"windows","channel":"stable","architecture":"amd64","os":"10.0"})");
  ASSERT_FALSE(release.error);
  EXPECT_EQ(release.value["version"], "2.0.0");
  fault(R"({"target":"control","path":"/v1/client-update","status":200,"body":"{\"release\":\"2.0.0\"}","count":1})");
  EXPECT_EQ(failureOf(call("fetchClientRelease").error).Code, "invalid_response");
}

TEST_F(MethodTableLoopback, NodesAsTheUiListsThemAndProbeProgressByRequestId) {
  auto listed = call("listNodes", R"({"lang":7})");  // a number asks for the language in use: "en"
  ASSERT_FALSE(listed.error) << listed.error.message();
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(dumpJson(listed.value[0]),
            R"({"enabled":true,"id":"testbed-1","name":"Lakeside","nameI18n":)" + dumpJson(listed.value[0]["nameI18n"]) +
                R"(,"region":"North","regionI18n":)" + dumpJson(listed.value[0]["regionI18n"]) + "}");
  EXPECT_EQ(requests("/v1/nodes")[0].query, "lang=en");

  std::vector<std::string> reported;
  client->OnProbeProgress = [&](const std::string& requestId, const Json& record) {
    reported.push_back(requestId + " " + record["sampleStage"].get<std::string>());
  };
  for (const char* args : {R"({"id":"testbed-1","requestId":"p12_3"})", R"({"id":"testbed-1","requestId":"p12-3"})",
                           R"({"id":"testbed-1","requestId":"x12_3"})", R"({"id":"testbed-1","requestId":12})"}) {
    auto r = call("probeNode", args);
    ASSERT_FALSE(r.error) << args << ": " << r.error.message();
    EXPECT_EQ(r.value["sampleStage"], "stable") << args;
  }
  EXPECT_EQ(reported, std::vector<std::string>{"p12_3 preliminary"});

  // The selected node, probed by its empty id; the summary that selection gives.
  auto selected = call("selectNode", R"({"id":"testbed-2"})");
  ASSERT_FALSE(selected.error);
  EXPECT_EQ(selected.value["nodeId"], "testbed-2");
  EXPECT_EQ(call("probeNode", "{}").value["nodeId"], "testbed-2");
  auto meta = call("supportMetadata");
  EXPECT_EQ(dumpJson(meta.value),
            R"({"appVersion":"development","connectionState":"disconnected","errorCode":"","nodeId":"testbed-2","platform":"windows"})");
  EXPECT_EQ(dumpJson(call("connectionMigrationStatus").value), R"({"completed":false})");
  auto prepared = call("prepareDevice");
  ASSERT_FALSE(prepared.error);
  EXPECT_EQ(prepared.value["connectionMigrationPending"], false);
  EXPECT_EQ(dumpJson(call("connectionMigrationStatus").value), R"({"completed":true})");
}

}  // namespace
}  // namespace kv::desktop
