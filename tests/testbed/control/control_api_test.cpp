// The control server past login through real HTTPS: bearer tokens on every authenticated path,
// enrollment with and without a node, the node catalog in the languages the host asks for with
// its fault switches, node status, the client release, and the generic reply switches (headers,
// patches, bodies that break off or run long).
#include <future>

#include "testbed/gateway/endpoint.h"
#include "tests/testbed/service_fixture.h"

namespace kv::testbed {
namespace {

using namespace std::chrono_literals;

// Each group of requests differs from a passing one in a single respect, so a 401 can be put down
// to the token. The order of the steps matters: first the token d got at login is seen to work,
// then it runs out, then a new login is seen to work, then that one is revoked.
TEST_F(TestbedService, EveryAuthenticatedPathWantsAValidBearerToken) {
  Device d = newDevice();
  login(d);
  Device stranger = newDevice();
  // No login handed out this token, so the refusal must come from looking it up and not from a
  // missing header.
  stranger.token = std::string(43, 'A');
  const char* paths[] = {"/v1/nodes?lang=en", "/v1/node-status?id=testbed-1", "/v1/connection/status?nodeId=testbed-1",
                         "/v1/support/tickets"};
  // The 200 with a valid token comes first: it proves that path and query are right, so the two
  // 401s after it are about the token.
  for (const char* path : paths) {
    EXPECT_EQ(control("GET", path, "", &d).status, 200) << path;
    EXPECT_EQ(control("GET", path).status, 401) << "no token: " << path;
    FetchResult forged = control("GET", path, "", &stranger);
    EXPECT_EQ(forged.status, 401) << "unknown token: " << path;
    EXPECT_EQ(forged.body, R"({"error":"unauthorized"})");
  }
  // The body {} has none of the fields these operations need, yet the answer is 401 and not 400:
  // the token is judged before the body.
  for (const char* path : {"/v1/connection/migrate", "/v1/connection/reserve", "/v1/connection/renew",
                           "/v1/connection/end"}) {
    EXPECT_EQ(control("POST", path, "{}").status, 401) << path;
  }

  // A token past its 300 s, and every token after a revocation, is refused; a new login works.
  clock.advance(301s);
  // The same token was good for this path before the clock moved 301 s, one second past its life.
  EXPECT_EQ(control("GET", "/v1/nodes", "", &d).status, 401) << "expired";
  login(d);
  EXPECT_EQ(control("GET", "/v1/nodes", "", &d).status, 200);
  // No time passes between the login and this call, so the 401 after it comes from the revocation
  // and not from age.
  EXPECT_EQ(admin("DELETE", "/v1/admin/tokens").status, 200);
  EXPECT_EQ(control("GET", "/v1/nodes", "", &d).status, 401) << "revoked";
  // The release query is the one control path without a token.
  EXPECT_EQ(control("GET", "/v1/client-update?architecture=x64&channel=website&os=10.0&platform=windows").status, 200);
}

// Enrolls one device again and again, with no node, with unknown nodes, then with two real ones,
// and compares each configuration with what the testbed itself says of its gateways.
TEST_F(TestbedService, EnrollmentIssuesANodesConfigurationOnlyWhenANodeIsAsked) {
  Device d = newDevice();
  FetchResult bare = enroll(d, "");
  ASSERT_EQ(bare.status, 200) << bare.body;
  Json identity = Json::parse(bare.body);
  EXPECT_EQ(identity["deviceNumber"], d.id);
  EXPECT_FALSE(identity.contains("configuration")) << "no node asked: the device chooses one later";

  struct Case {
    const char* node;
    int status;
    const char* error;
  };
  // "Testbed-1" differs from a real id just by its capital T, so node ids are matched with regard
  // to case.
  for (const Case& c : {Case{"nowhere", 404, "node_unavailable"}, Case{"Testbed-1", 404, "node_unavailable"}}) {
    FetchResult r = enroll(d, c.node);
    EXPECT_EQ(r.status, c.status) << c.node;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.node;
  }

  // Kept from the enrollment without a node, to be compared further down with the outer root that
  // the direct node names.
  const std::string innerRootDer = Json::parse(bare.body)["innerRootDER"];
  const std::string gatewayName = tb->config().hosts.at("gateway").name;
  // testbed-1 is the cdn node: both server name and UDP host are the gateway's host name from the
  // testbed's configuration, while the URL is the one the running gateway reports.
  Json cdn = Json::parse(enroll(d, "testbed-1").body)["configuration"];
  EXPECT_EQ(cdn["url"], tb->gateway("testbed-1")->url());
  EXPECT_EQ(cdn["serverName"], gatewayName);
  EXPECT_EQ(cdn["udpHost"], gatewayName);
  EXPECT_EQ(cdn["nodeId"], "testbed-1");
  EXPECT_EQ(cdn["nodeName"], "Lakeside");
  EXPECT_EQ(cdn["nodeNameI18n"]["zh-CN"], "湖畔");
  EXPECT_EQ(cdn["nodeRegion"], "North");
  EXPECT_EQ(cdn["connectionProtocol"], "connection-lease-v1");
  EXPECT_EQ(cdn["connectionMode"], "cdn");
  // These two keys belong to other kinds of node: outerRootDER appears below for the direct node,
  // expectedIP once testbed-1 no longer uses leases.
  EXPECT_FALSE(cdn.contains("outerRootDER"));
  EXPECT_FALSE(cdn.contains("expectedIP"));
  EXPECT_EQ(cdn["billingURL"], tb->origin());
  EXPECT_EQ(cdn["routingMode"], "full-device-dual-stack");

  Json direct = Json::parse(enroll(d, "testbed-2").body)["configuration"];
  EXPECT_EQ(direct["connectionMode"], "direct");
  EXPECT_EQ(direct["outerRootDER"], innerRootDer) << "the gateway's outer TLS chains to the inner root";

  // A node without leases: a fixed tunnel address of the device's own, the same every time.
  ASSERT_TRUE(tb->changeNode("testbed-1", Json{{"connectionProtocol", ""}}));
  // The change reaches the next enrollment at once, with no restart. An empty protocol is left out
  // of the configuration altogether, not sent as an empty string.
  Json legacy = Json::parse(enroll(d, "testbed-1").body)["configuration"];
  EXPECT_FALSE(legacy.contains("connectionProtocol"));
  EXPECT_EQ(legacy["expectedIP"], "10.77.0.2");
  EXPECT_EQ(Json::parse(enroll(d, "testbed-1").body)["configuration"]["expectedIP"], "10.77.0.2");
  // The first device enrolled twice before this one, yet the next address is .3: a repeated
  // enrollment uses up no address.
  EXPECT_EQ(Json::parse(enroll(newDevice(), "testbed-1").body)["configuration"]["expectedIP"], "10.77.0.3");
  EXPECT_EQ(tb->leases().legacyAddress("testbed-1", d.id), "10.77.0.2") << "what the gateway reads";
}

// Checks the language choice on the first row, then the shape and order of the whole list, then
// the status of single nodes, which carries the connection mode that the rows leave out.
TEST_F(TestbedService, TheCatalogNamesNodesInTheAskedLanguage) {
  Device d = newDevice();
  login(d);
  struct Case {
    const char* lang;
    const char* name;
    const char* region;
  };
  // An empty language and "de", for which there is no translation, both get English. "fr-ca" gets
  // the French name and "zh-tw" the same text as "zh-cn", so a regional tag needs no translation
  // of its own.
  const Case cases[] = {
      {"en", "Lakeside", "North"},   {"", "Lakeside", "North"},       {"zh-cn", "湖畔", "北部"},
      {"zh-tw", "湖畔", "北部"},      {"fr-ca", "Bord du lac", "Nord"}, {"th", "ริมทะเลสาบ", "ภาคเหนือ"},
      {"de", "Lakeside", "North"},   {"ru", "Озёрный", "Север"},
  };
  for (const auto& c : cases) {
    Json doc = controlJson("GET", std::string("/v1/nodes?lang=") + c.lang, "", d);
    ASSERT_EQ(doc["nodes"].size(), 3u) << c.lang;
    const Json& row = doc["nodes"][0];
    EXPECT_EQ(row["name"], c.name) << c.lang;
    EXPECT_EQ(row["region"], c.region) << c.lang;
  }
  // Here the lang parameter is missing altogether, where the case above sent it empty.
  Json doc = controlJson("GET", "/v1/nodes", "", d);
  std::vector<std::string> ids;
  for (const auto& row : doc["nodes"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"testbed-1", "testbed-2", "testbed-3"}));
  const Json& first = doc["nodes"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The whole list of keys is compared, so a key added to or dropped from the catalog row fails
  // here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "id", "name", "nameI18n", "region", "regionI18n", "url"}));
  EXPECT_EQ(first["url"], tb->gateway("testbed-1")->url());
  EXPECT_EQ(first["nameI18n"]["fr"], "Bord du lac");
  // A disabled node stays in the catalog and is marked, so the count of three above includes it.
  EXPECT_EQ(doc["nodes"][2]["enabled"], false);

  Json status = controlJson("GET", "/v1/node-status?id=testbed-2", "", d);
  EXPECT_EQ(status["id"], "testbed-2");
  EXPECT_EQ(status["name"], "Harbour");
  EXPECT_EQ(status["regionI18n"]["zh-CN"], "南部");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["connectionMode"], "direct");
  EXPECT_EQ(controlJson("GET", "/v1/node-status?id=testbed-3", "", d)["enabled"], false);
  EXPECT_EQ(controlJson("GET", "/v1/node-status?id=nowhere", "", d, 404)["error"], "node_unavailable");
  // A missing id is answered like an unknown one, with 404 and not 400.
  EXPECT_EQ(controlJson("GET", "/v1/node-status", "", d, 404)["error"], "node_unavailable");
}

// Each switch is tried on the same three-node catalog, and the checks look at what it changed and,
// for the wrong types, at what it must leave alone.
TEST_F(TestbedService, CatalogSwitchesSpoilTheRowsTheWayABrokenServerWould) {
  Device d = newDevice();
  login(d);
  // Clears the faults before adding one, because these have no count and would stay in force for
  // the next call. spoiled("overflow") posts a fault for /v1/nodes with "catalog":"overflow" and
  // returns the rows of the next answer.
  auto spoiled = [&](const char* how) {
    tb->faults().clear();
    addFault(std::string(R"({"target":"control","path":"/v1/nodes","catalog":")") + how + "\"}");
    return controlJson("GET", "/v1/nodes?lang=en", "", d)["nodes"];
  };
  Json many = spoiled("overflow");
  // The 101 rows are the 3 real ones and 98 extra ones, so the last, at index 100, is extra-98.
  EXPECT_EQ(many.size(), 101u);
  EXPECT_EQ(many[100]["id"], "extra-98");
  Json twice = spoiled("duplicateId");
  // Asserted, since the next line reads index 3, which exists just when the repeated row was
  // added.
  ASSERT_EQ(twice.size(), 4u);
  EXPECT_EQ(twice[3]["id"], twice[0]["id"]);
  EXPECT_EQ(spoiled("malformedId")[0]["id"], "TESTBED-1");
  Json typed = spoiled("wrongTypes");
  // The booleans turn into strings of the same value: the enabled first node says "true", the
  // disabled third "false".
  EXPECT_EQ(typed[0]["enabled"], "true");
  EXPECT_EQ(typed[2]["enabled"], "false");
  EXPECT_TRUE(typed[0]["name"].is_number());
  EXPECT_TRUE(typed[0]["nameI18n"].is_string());
  EXPECT_EQ(typed[0]["id"], "testbed-1") << "ids stay valid, so only the types are wrong";
  // A switch name the service does not know is refused when the fault is set, so a misspelt one
  // cannot pass as a test without a fault.
  EXPECT_EQ(admin("POST", "/v1/admin/faults", R"({"catalog":"shuffled"})").status, 400);
}

// The faults with "count":1 are used up by the one request that follows, so the next step starts
// from normal replies. The stalling fault has no count and must be cleared by hand.
TEST_F(TestbedService, ReplySwitchesSetHeadersPatchBodiesAndBreakThemOff) {
  Device d = newDevice();
  login(d);
  addFault(R"({"target":"control","path":"/v1/node-status","status":429,"headers":{"Retry-After":"7"},"count":1})");
  FetchResult limited = control("GET", "/v1/node-status?id=testbed-1", "", &d);
  EXPECT_EQ(limited.status, 429);
  // The fetch result holds header names in lower case, so the lookup is too, though the fault
  // spells it Retry-After.
  EXPECT_EQ(limited.headers["retry-after"], "7");

  addFault(R"({"target":"control","path":"/v1/node-status","patch":{"enabled":"yes","extra":[1],"name":null},"count":1})");
  // One patch shows all three effects: enabled is replaced, extra is added, and name, patched with
  // null, is taken out.
  Json patched = controlJson("GET", "/v1/node-status?id=testbed-1", "", d);
  EXPECT_EQ(patched["enabled"], "yes");
  EXPECT_EQ(patched["extra"], Json::array({1}));
  EXPECT_FALSE(patched.contains("name")) << "null removes a key";
  EXPECT_EQ(patched["id"], "testbed-1") << "the rest is the real answer";

  addFault(R"({"target":"control","path":"/v1/nodes","bodySize":524289,"count":1})");
  FetchResult longer = control("GET", "/v1/nodes?lang=en", "", &d);
  // 524,289 is 512 * 1024 + 1, one byte more than 512 KiB.
  EXPECT_EQ(longer.body.size(), 524289u);
  // The parse covers the whole long body, so the padding has to keep it valid JSON.
  EXPECT_EQ(Json::parse(longer.body)["nodes"].size(), 3u) << "still the catalog, padded";

  // The head promises the whole body, the connection ends after its first bytes.
  addFault(R"({"target":"control","path":"/v1/nodes","cutBody":10,"count":1})");
  FetchResult cut = control("GET", "/v1/nodes?lang=en", "", &d);
  EXPECT_NE(cut.error, "") << cut.body;
  auto entries = tb->log().entries();
  // The log keeps the status that went out in the head, 200, and tells the broken body by its
  // outcome alone.
  EXPECT_EQ(entries.back().outcome, "cut");
  EXPECT_EQ(entries.back().status, 200);

  // ... or stalls half sent until the faults are cleared.
  addFault(R"({"target":"control","path":"/v1/nodes","cutBody":10,"action":"hang"})");
  // The request will not return while the fault holds, so it runs on a thread of its own and
  // leaves this one free to clear the fault.
  auto stalled = std::async(std::launch::async, [&] { return control("GET", "/v1/nodes?lang=en", "", &d); });
  // Waits for two cut entries because the request before this one already logged the first. Once
  // the second is there, the server has reached the stall.
  ASSERT_TRUE(tb->log().waitUntil(
      [](const auto& e) { return std::count_if(e.begin(), e.end(), [](const auto& x) { return x.outcome == "cut"; }) == 2; },
      10s));
  // A timeout is the wanted result: the client is still waiting for the rest of the body.
  EXPECT_EQ(stalled.wait_for(100ms), std::future_status::timeout);
  // Must come before stalled.get(), which would otherwise wait on a reply that is held back by
  // this very fault.
  tb->faults().clear();
  EXPECT_NE(stalled.get().error, "");

  // In the first case JSON turns \r\n into a real line break, which has no place in a header
  // value. The others are a blank in a header name, a list where an object belongs, twice, and a
  // negative length.
  for (const char* bad : {R"({"headers":{"X-Bad":"a\r\nb"}})", R"({"headers":{"Bad Name":"x"}})",
                          R"({"headers":["x"]})", R"({"patch":[1]})", R"({"cutBody":-1})"}) {
    EXPECT_EQ(admin("POST", "/v1/admin/faults", bad).status, 400) << bad;
  }
}

// Follows one release from none at all, through a full one, to a value that is no release, each
// time reading it back the way a client would.
TEST_F(TestbedService, TheReleaseIsWhatTheAdminApiOffers) {
  const std::string query = "/v1/client-update?architecture=x64&channel=website&os=10.0&platform=windows";
  EXPECT_EQ(control("GET", query).body, R"({"release":null})");
  const std::string release =
      R"({"release":{"id":")" + std::string(64, 'a') +
      R"(","platform":"windows","channel":"website","architecture":"x64","version":"0.2.0","build":"40",)"
      R"("minimumOS":"10.0","url":"https://downloads.kestrova.example.net/downloads/kestrova-0.2.0.exe",)"
      R"("notes":{"en":"Faster reconnects."}}})";
  // The PUT body and the public answer have the same form, an object with the key release, so the
  // same text serves as input and as expected result.
  ASSERT_EQ(admin("PUT", "/v1/admin/release", release).status, 200);
  Json served = Json::parse(control("GET", query).body);
  // Compared as parsed JSON, so key order and spacing do not count.
  EXPECT_EQ(served, Json::parse(release)) << "served as set, whatever the query";
  EXPECT_EQ(Json::parse(admin("GET", "/v1/admin/release").body), Json::parse(release));
  // Anything at all may be offered, so the host's own checks can be reached.
  ASSERT_EQ(admin("PUT", "/v1/admin/release", R"({"release":"soon"})").status, 200);
  EXPECT_EQ(control("GET", query).body, R"({"release":"soon"})");
  // The value of release is free, but the key itself must be there.
  EXPECT_EQ(admin("PUT", "/v1/admin/release", "{}").status, 400);
  EXPECT_EQ(control("POST", query, "{}").status, 405);
}

}  // namespace
}  // namespace kv::testbed
