// The testbed in process on loopback: time proofs and DoH answers as a client sees them, the fault
// switches, the request log, the admin API, and bad input that must not bring it down.
#include <gtest/gtest.h>

#include <stdbool.h>

#include <ldns/ldns.h>
#include <future>
#include <thread>

#include "service_fixture.h"
#include "tests/support/test_loop.h"

namespace kv::testbed {
namespace {

using namespace std::chrono_literals;

TEST_F(TestbedService, EveryTimeRouteSignsAProofForTheNonce) {
  for (const char* target : {"control", "proxy-1", "proxy-2", "proxy-3"}) {
    FetchResult r = timeRequest(target, "nonce-" + std::string(target));
    ASSERT_EQ(r.error, "") << target;
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    Json proof = Json::parse(r.body);
    EXPECT_EQ(proof["nonce"], "nonce-" + std::string(target));
    EXPECT_EQ(proof["unixMillis"].get<std::int64_t>(), wallMs()) << "proofs read the testbed's clock";
    EXPECT_TRUE(signatureValid(proof, "nonce-" + std::string(target))) << target;
  }
  struct Bad {
    const char* method;
    const char* body;
    int status;
  };
  for (const Bad& b : {Bad{"GET", "", 405}, Bad{"POST", "{", 400}, Bad{"POST", R"({"nonce":7})", 400},
                       Bad{"POST", R"({"nonce":""})", 400}}) {
    FetchRequest r;
    r.method = b.method;
    r.target = "/v1/time";
    r.body = b.body;
    EXPECT_EQ(test::fetch(at("control"), r).status, b.status) << b.method << " " << b.body;
  }
}

TEST_F(TestbedService, TimeFaultSwitchesShapeTheProof) {
  struct Case {
    const char* fault;
    int status;
    bool parses;
    bool nonceEchoed;
    bool signatureValid;
    std::int64_t msOffset;  // from the clock, when it parses
    std::size_t size;       // 0: any
  };
  const Case cases[] = {
      {R"({"wrongSignature":true})", 200, true, true, false, 0, 0},
      {R"({"wrongNonce":true})", 200, true, false, true, 0, 0},
      {R"({"clockOffsetMs":-7000})", 200, true, true, true, -7000, 0},
      {R"({"bodySize":2048})", 200, true, true, true, 0, 2048},
      {R"({"bodySize":2049})", 200, true, true, true, 0, 2049},
      {R"({"malformed":true})", 200, false, false, false, 0, 0},
      {R"({"status":503})", 503, true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    tb->faults().clear();
    Json want = Json::parse(c.fault);
    want["target"] = "control";
    want["path"] = "/v1/time";
    addFault(want.dump());
    FetchResult r = timeRequest("control", "n1");
    ASSERT_EQ(r.status, c.status) << c.fault;
    if (c.size) {
      EXPECT_EQ(r.body.size(), c.size) << c.fault;
    }
    auto doc = parseJson(r.body, 1 << 20);
    ASSERT_EQ(bool(doc), c.parses) << c.fault;
    if (!c.parses || c.status != 200) continue;
    EXPECT_EQ((*doc)["nonce"] == "n1", c.nonceEchoed) << c.fault;
    EXPECT_EQ(signatureValid(*doc, (*doc)["nonce"].get<std::string>()), c.signatureValid) << c.fault;
    EXPECT_EQ((*doc)["unixMillis"].get<std::int64_t>(), wallMs() + c.msOffset) << c.fault;
  }

  tb->faults().clear();
  addFault(R"({"target":"proxy-1","path":"/v1/time","unixMillis":4102444800001})");
  addFault(R"({"target":"proxy-2","path":"/v1/time","redirect":"https://198.51.100.99/v1/time"})");
  EXPECT_EQ(Json::parse(timeRequest("proxy-1", "n").body)["unixMillis"].get<std::int64_t>(), 4102444800001);
  FetchResult moved = timeRequest("proxy-2", "n");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers["location"], "https://198.51.100.99/v1/time");
  EXPECT_EQ(timeRequest("proxy-3", "n").status, 200) << "faults stay on their endpoint";
}

TEST_F(TestbedService, DelayWaitsOnTheTestbedClock) {
  addFault(R"({"target":"control","path":"/v1/time","delayMs":400})");
  auto pending = std::async(std::launch::async, [&] { return timeRequest("control", "slow"); });
  ASSERT_TRUE(tb->log().waitUntil([](const auto& e) { return e.size() == 1; }, 10s));
  // The request is logged before its delay is armed, and the connection's own timers may come
  // first: wait for the timer due at the delay's end, or moving the clock would be lost.
  const MonoTime delayEnd = clock.now() + 400ms;
  ASSERT_TRUE(kv::test::waitUntilDue(clock, delayEnd));
  clock.advance(399ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  FetchResult r = pending.get();
  EXPECT_EQ(r.status, 200);
  auto entries = tb->log().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].elapsed, 400ms);
  EXPECT_EQ(Json::parse(r.body)["unixMillis"].get<std::int64_t>(), wallMs()) << "signed when answered";
}

TEST_F(TestbedService, CloseAndHangLeaveTheClientWithoutAnAnswer) {
  std::uint64_t closeId = addFault(R"({"target":"doh-1","path":"*","action":"close","count":1})");
  FetchRequest q;
  q.target = "/dns-query?name=api.kestrova.example.net&type=1";
  FetchResult closed = test::fetch(at("doh-1"), q);
  EXPECT_NE(closed.error, "");
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(test::fetch(at("doh-1"), q).status, 200) << "a counted fault is spent";

  addFault(R"({"target":"doh-2","path":"/dns-query","action":"hang"})");
  auto hung = std::async(std::launch::async, [&] { return test::fetch(at("doh-2"), q); });
  ASSERT_TRUE(tb->log().waitUntil(
      [](const auto& e) { return !e.empty() && e.back().target == "doh-2" && e.back().outcome == "pending"; }, 10s));
  EXPECT_EQ(hung.wait_for(50ms), std::future_status::timeout);
  tb->faults().clear();
  FetchResult released = hung.get();
  EXPECT_EQ(released.status, 0);

  auto entries = tb->log().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].outcome, "closed");
  EXPECT_EQ(entries[0].faultId, closeId);
  EXPECT_EQ(entries[1].outcome, "answered");
  EXPECT_EQ(entries[2].outcome, "hung");
}

TEST_F(TestbedService, RequestLogShowsWhatTheHostSent) {
  clock.advance(1500ms);
  const std::int64_t at0 = wallMs();
  FetchRequest r;
  r.method = "POST";
  r.target = "/v1/time?probe=1";
  r.headers = {{"Proxy-Authorization", "Basic dXNlcjpwYXNz"}, {"X-Trace", "t1"}};
  r.body = R"({"nonce":"logged"})";
  FetchResult sent = test::fetch(at("proxy-3"), r);
  ASSERT_EQ(sent.status, 200);
  timeRequest("control", "again");

  auto entries = tb->log().entries();
  ASSERT_EQ(entries.size(), 2u);
  const LogEntry& e = entries[0];
  EXPECT_EQ(e.target, "proxy-3");
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.path, "/v1/time");
  EXPECT_EQ(e.query, "probe=1");
  EXPECT_EQ(e.remote, sent.localAddress);
  EXPECT_EQ(e.body, R"({"nonce":"logged"})");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(e.received.time_since_epoch()).count(), at0);
  std::map<std::string, std::string> headers(e.headers.begin(), e.headers.end());
  EXPECT_EQ(headers["x-trace"], "t1");
  // The credential itself never lands in the log, only something to compare it with.
  EXPECT_EQ(headers["proxy-authorization"].rfind("Basic sha256:", 0), 0u);
  EXPECT_EQ(headers["proxy-authorization"].find("dXNlcjpwYXNz"), std::string::npos);

  OrderedJson j = logJson(entries, "", "/v1/time", 0);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["counts"].size(), 2u);
  EXPECT_EQ(logJson(entries, "control", "", entries[0].seq)["total"], 1);
}

TEST_F(TestbedService, AdminApiScriptsFaultsZoneAndCertificates) {
  FetchResult status = admin("GET", "/v1/admin/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(Json::parse(status.body)["endpoints"].size(), tb->endpoints().size());

  FetchResult added = admin("POST", "/v1/admin/faults", R"({"target":"proxy-1","path":"/v1/time","status":429})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(timeRequest("proxy-1", "n").status, 429);
  Json listed = Json::parse(admin("GET", "/v1/admin/faults").body);
  ASSERT_EQ(listed["faults"].size(), 1u);
  EXPECT_EQ(listed["faults"][0]["hits"], 1);
  std::string id = std::to_string(Json::parse(added.body)["id"].get<int>());
  EXPECT_EQ(admin("DELETE", "/v1/admin/faults/" + id).status, 200);
  EXPECT_EQ(admin("DELETE", "/v1/admin/faults/" + id).status, 404);
  EXPECT_EQ(timeRequest("proxy-1", "n").status, 200);
  EXPECT_EQ(admin("POST", "/v1/admin/faults", R"({"status":"x"})").status, 400);
  EXPECT_EQ(admin("POST", "/v1/admin/faults", "not json").status, 400);

  Json log = Json::parse(admin("GET", "/v1/admin/log?target=proxy-1").body);
  EXPECT_EQ(log["total"], 2);
  EXPECT_EQ(admin("DELETE", "/v1/admin/log").status, 200);
  EXPECT_EQ(Json::parse(admin("GET", "/v1/admin/log").body)["total"], 0);

  EXPECT_EQ(admin("PUT", "/v1/admin/zone/extra.kestrova.example.net", R"({"a":["192.0.2.99"]})").status, 200);
  EXPECT_TRUE(tb->zone().find("EXTRA.kestrova.example.net."));
  EXPECT_EQ(admin("PUT", "/v1/admin/zone/bad.example.net", R"({"a":["2001:db8::1"]})").status, 400);
  EXPECT_EQ(admin("DELETE", "/v1/admin/zone").status, 200);
  EXPECT_FALSE(tb->zone().find("extra.kestrova.example.net"));

  // An expired control certificate, for the host's certificate-date checks.
  const std::int64_t now = wallMs();
  std::string validity = R"({"notBeforeMs":)" + std::to_string(now - 86'400'000 * 10) + R"(,"notAfterMs":)" +
                         std::to_string(now - 3'600'000) + "}";
  ASSERT_EQ(admin("POST", "/v1/admin/certificates/control", validity).status, 200);
  FetchResult expired = timeRequest("control", "n");
  EXPECT_NE(expired.error.find("handshake"), std::string::npos) << expired.error;
  HttpsTarget lenient = at("control");
  lenient.verifyAt = clock.wallNow() - std::chrono::hours(2);
  FetchRequest q;
  q.method = "POST";
  q.target = "/v1/time";
  q.body = R"({"nonce":"n"})";
  EXPECT_EQ(test::fetch(lenient, q).status, 200) << "the same chain is valid at a time inside its window";
  EXPECT_EQ(admin("POST", "/v1/admin/certificates/nowhere", validity).status, 400);
  EXPECT_EQ(admin("GET", "/v1/admin/unknown").status, 404);
}

struct ParsedAnswer {
  int rcode = -1;
  std::uint16_t id = 0;
  bool tc = false;
  std::vector<std::pair<int, std::string>> answers;  // type, data text
};

ParsedAnswer parseWire(const std::string& body) {
  ParsedAnswer out;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, reinterpret_cast<const uint8_t*>(body.data()), body.size()) != LDNS_STATUS_OK) return out;
  out.rcode = ldns_pkt_get_rcode(pkt);
  out.id = ldns_pkt_id(pkt);
  out.tc = ldns_pkt_tc(pkt);
  ldns_rr_list* an = ldns_pkt_answer(pkt);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(an); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(an, i);
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    out.answers.emplace_back(ldns_rr_get_type(rr), text ? text : "");
    free(text);
  }
  ldns_pkt_free(pkt);
  return out;
}

std::string wireQuery(const std::string& name, int type, std::uint16_t id) {
  ldns_pkt* q = nullptr;
  ldns_pkt_query_new_frm_str(&q, name.c_str(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(q, id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, q, &size);
  std::string out(reinterpret_cast<char*>(wire), size);
  free(wire);
  ldns_pkt_free(q);
  return out;
}

TEST_F(TestbedService, DohAnswersFromTheZoneInBothForms) {
  ZoneEntry alias;
  alias.cname = "api.kestrova.example.net";
  tb->zone().set("alias.kestrova.example.net", alias);
  ZoneEntry mapped;
  mapped.aaaa = {*IpAddr::parse("::ffff:192.0.2.10")};
  tb->zone().set("mapped.kestrova.example.net", mapped);

  auto wire = [&](const std::string& target, const std::string& name, int type, std::uint16_t id = 0x1234) {
    FetchRequest r;
    r.method = "POST";
    r.target = "/dns-query";
    r.headers = {{"content-type", "application/dns-message"}};
    r.body = wireQuery(name, type, id);
    return test::fetch(at(target), r);
  };
  auto json = [&](const std::string& target, const std::string& name, const std::string& type) {
    FetchRequest r;
    r.target = "/dns-query?name=" + name + "&type=" + type;
    return test::fetch(at(target), r);
  };

  FetchResult w = wire("doh-3", "Alias.kestrova.example.net.", 1);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["content-type"], "application/dns-message");
  ParsedAnswer a = parseWire(w.body);
  EXPECT_EQ(a.rcode, 0);
  EXPECT_EQ(a.id, 0x1234);
  ASSERT_EQ(a.answers.size(), 2u);
  EXPECT_EQ(a.answers[0].first, kTypeCname);
  EXPECT_EQ(a.answers[1].second, "192.0.2.10");
  EXPECT_EQ(parseWire(wire("doh-4", "mapped.kestrova.example.net", 28).body).answers.at(0).second, "::ffff:192.0.2.10");
  EXPECT_EQ(parseWire(wire("doh-4", "nowhere.kestrova.example.net", 1).body).rcode, 3);

  FetchResult j = json("doh-1", "alias.kestrova.example.net", "A");
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.headers["content-type"], "application/dns-json");
  Json doc = Json::parse(j.body);
  EXPECT_EQ(doc["Status"], 0);
  EXPECT_EQ(doc["TC"], false);
  EXPECT_EQ(doc["Question"][0]["name"], "alias.kestrova.example.net.");
  EXPECT_EQ(doc["Answer"][1]["data"], "192.0.2.10");
  EXPECT_EQ(Json::parse(json("doh-2", "api.kestrova.example.net", "28").body)["Answer"][0]["data"], "2001:db8::10");
  EXPECT_EQ(json("doh-2", "bad..name", "1").status, 400);

  // RFC 8484 GET form and refusals of what is not a DNS query.
  FetchRequest get;
  get.target = "/dns-query?dns=" + base64Encode(asBytes(wireQuery("api.kestrova.example.net", 1, 7)), Base64::UrlRaw);
  EXPECT_EQ(parseWire(test::fetch(at("doh-1"), get).body).answers.at(0).second, "192.0.2.10");
  FetchRequest junk;
  junk.method = "POST";
  junk.target = "/dns-query";
  junk.headers = {{"content-type", "application/dns-message"}};
  junk.body = "short";
  EXPECT_EQ(test::fetch(at("doh-1"), junk).status, 400);
  junk.headers = {{"content-type", "text/plain"}};
  EXPECT_EQ(test::fetch(at("doh-1"), junk).status, 415);
}

TEST_F(TestbedService, DohFaultSwitchesBreakAnswersTheWayTestsNeed) {
  struct Case {
    const char* fault;
    int rcode;
    bool idMatches;
    bool tc;
    std::size_t answers;
    std::size_t size;  // 0: any
    bool parses;
  };
  const Case cases[] = {
      {R"({"wrongId":true})", 0, false, false, 1, 0, true},
      {R"({"rcode":2})", 2, true, false, 1, 0, true},
      {R"({"truncated":true})", 0, true, true, 1, 0, true},
      {R"({"answers":129})", 0, true, false, 129, 0, true},
      {R"({"bodySize":512})", 0, true, false, 1, 512, true},
      {R"({"bodySize":65536})", 0, true, false, 1, 65536, true},
      {R"({"malformed":true})", -1, false, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    tb->faults().clear();
    Json want = Json::parse(c.fault);
    want["target"] = "doh-3";
    want["path"] = "/dns-query";
    addFault(want.dump());
    FetchRequest r;
    r.method = "POST";
    r.target = "/dns-query";
    r.headers = {{"content-type", "application/dns-message"}};
    r.body = wireQuery("api.kestrova.example.net", 1, 0x4242);
    FetchResult res = test::fetch(at("doh-3"), r);
    ASSERT_EQ(res.status, 200) << c.fault;
    if (c.size) {
      EXPECT_EQ(res.body.size(), c.size) << c.fault;
    }
    ParsedAnswer a = parseWire(res.body);
    EXPECT_EQ(a.rcode >= 0, c.parses) << c.fault;
    if (!c.parses) continue;
    EXPECT_EQ(a.rcode, c.rcode) << c.fault;
    EXPECT_EQ(a.id == 0x4242, c.idMatches) << c.fault;
    EXPECT_EQ(a.tc, c.tc) << c.fault;
    EXPECT_EQ(a.answers.size(), c.answers) << c.fault;
  }

  tb->faults().clear();
  addFault(R"({"target":"doh-1","path":"/dns-query","answers":257,"bodySize":20000})");
  FetchRequest q;
  q.target = "/dns-query?name=api.kestrova.example.net&type=1";
  FetchResult j = test::fetch(at("doh-1"), q);
  EXPECT_EQ(j.body.size(), 20000u);
  EXPECT_EQ(Json::parse(j.body)["Answer"].size(), 257u);

  // A delayed name holds its answer on the testbed's clock.
  ZoneEntry slow;
  slow.a = {*IpAddr::parse("192.0.2.50")};
  slow.delay = 200ms;
  tb->zone().set("slow.kestrova.example.net", slow);
  q.target = "/dns-query?name=slow.kestrova.example.net&type=1";
  auto pending = std::async(std::launch::async, [&] { return test::fetch(at("doh-2"), q); });
  ASSERT_TRUE(tb->log().waitUntil([](const auto& e) { return !e.empty() && e.back().target == "doh-2"; }, 10s));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock.advance(200ms);
  EXPECT_EQ(Json::parse(pending.get().body)["Answer"][0]["data"], "192.0.2.50");
}

// Garbage, oversized and half requests are answered or dropped; the testbed keeps serving.
TEST_F(TestbedService, BadInputNeverBringsItDown) {
  struct Case {
    const char* why;
    const char* target;
    bool tls;
    std::string bytes;
    const char* answerStarts;  // "" when no answer is expected
  };
  const std::string longHeader = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n";
  const std::string bigBody = "POST /dns-query HTTP/1.1\r\nHost: x\r\nContent-Type: application/dns-message\r\n"
                              "Content-Length: 70000\r\n\r\n" + std::string(70000, 'b');
  const Case cases[] = {
      {"not TLS at all", "control", false, "GET / HTTP/1.1\r\n\r\n", ""},
      {"binary garbage in TLS", "control", true, std::string("\x16\x03\x01\xff\xff\0\0", 7), "HTTP/1.1 400"},
      {"over-long header", "proxy-1", true, longHeader, "HTTP/1.1 431"},
      {"body past the limit", "doh-1", true, bigBody, "HTTP/1.1 413"},
      {"half a request", "doh-2", true, "POST /v1/time HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"no", ""},
      {"bad method token", "control", true, "G@T / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"garbage to the admin API", "admin", false, "\x01\x02\x03\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    HttpsTarget t = at(c.target);
    t.tls = c.tls;
    bool closed = false;
    // A half request waits for the rest, so give it a short deadline of its own.
    std::string got =
        test::exchangeRaw(t, c.bytes, &closed, std::string_view(c.why) == "half a request" ? 300ms : 10s);
    if (*c.answerStarts) {
      EXPECT_EQ(got.rfind(c.answerStarts, 0), 0u) << c.why << ": " << got.substr(0, 40);
    }
  }
  for (const char* target : {"control", "proxy-1", "doh-1", "doh-2"}) {
    FetchResult r = timeRequest(target, "still-here");
    EXPECT_EQ(r.error, "") << target;
  }
  auto entries = tb->log().entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) { return e.outcome == "bad_request"; }));
}

}  // namespace
}  // namespace kv::testbed
