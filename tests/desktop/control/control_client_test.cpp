// The control client against a scripted control server: the request layer's rules, the login
// and its token cache, the 401 retry, enrollment and the rules an issued registration must meet.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_http.h"
#include "host/desktop/store/device_key.h"
#include "host/desktop/control/failure_class.h"
#include "host/net/errors.h"
#include "fake_runtime.h"
#include "support/test_loop.h"
#include "testbed/control/control_auth.h"
#include "testbed/service_config.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://api.kestrova.example.net";
// FakeServer does not check signatures against these labels; they just pass from options() into
// the client.
constexpr const char* kLoginLabel = "kestrova-login-v1-xyz:";
constexpr const char* kEnrollLabel = "kestrova-enroll-v1:";

// Pads to the 43 characters that the login demands: token43(7) is "tok7" and 39 times 'A'.
// Different numbers give different tokens, so a test can tell which login a token came from.
std::string token43(int n) {
  std::string t = "tok" + std::to_string(n);
  return t + std::string(43 - t.size(), 'A');
}

net::Response reply(int status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Plays the control server: challenges, tokens and registrations by default, any path scripted.
struct FakeServer final : net::RoundTripper {
  using Script = std::function<Result<net::Response>(const net::Request&)>;

  // Signs the registrations handed out. The fixture sets it before a client exists, and a test may
  // swap it to play a server with another root.
  testbed::CertKey innerRoot;
  std::map<std::string, Script> scripts;  // by path (with its query)
  // Counted on arrival, also for requests that are held back or answered with an error. The key
  // includes the query.
  std::map<std::string, int> counts;
  // Requests in order of arrival, so back() is the latest one sent.
  std::vector<net::Request> seen;
  // Borrowed from the fixture and needed before the first registration, whose dates are computed
  // from it.
  Clock* clock = nullptr;
  // Offset from the time of issue: minus one hour means that the certificate has been valid for an
  // hour already. A positive value makes one that is not valid yet.
  Duration certificateStartsIn{-1h};
  Duration certificateLasts{24h};
  int expiresIn = 300;
  // Number of tokens issued by the default answer; the nth login gets token43(n). A scripted token
  // reply does not advance it.
  int tokens = 0;
  // While set, token requests wait for release, which lets a test act in the middle of a login.
  bool holdToken = false;
  Event release;

  boost::asio::awaitable<Result<net::Response>> roundTrip(const Context& ctx, net::Request req) override {
    auto url = net::parseUrl(req.url);
    // The target keeps its query, so a script for "/v1/x?y=1" does not answer "/v1/x".
    const std::string path = url->target;
    // Recorded before the wait below, so a held request already shows up in seen and counts.
    seen.push_back(req);
    ++counts[path];
    if (path == "/v1/auth/token" && holdToken) {
      // If the request's context ends first, the wait fails and its error becomes the transport
      // error.
      if (Err e = co_await release.wait(ctx)) co_return e;
    }
    co_return answer(path, req);
  }

  Result<net::Response> answer(const std::string& path, const net::Request& req) {
    // Scripts come first, so a test can replace even the login and enrollment answers.
    if (auto it = scripts.find(path); it != scripts.end()) return it->second(req);
    // The first path serves the login, the second enrollment. Both get 43 characters, the length
    // the client accepts.
    if (path == "/v1/auth/challenge" || path == "/v1/challenge") {
      return reply(200, R"({"challenge":")" + std::string(43, 'c') + "\"}");
    }
    if (path == "/v1/auth/token") {
      return reply(200, R"({"accessToken":")" + token43(++tokens) + R"(","tokenType":"Bearer","expiresIn":)" +
                            std::to_string(expiresIn) + "}");
    }
    if (path == "/v1/register") return reply(200, dumpJson(registrationFor(*parseJson(req.body, 1 << 16))));
    return reply(404, R"({"error":"not_found"})");
  }

  // Echoes the public key and node of the request into the issued registration, so selecting
  // "node-a" yields a registration for "node-a". Without a node in the request it is "testbed-1".
  OrderedJson registrationFor(const Json& ask) {
    testbed::RegistrationTerms terms;
    terms.publicKey = stringOr(ask, "publicKey");
    terms.nodeId = stringOr(ask, "nodeId", "testbed-1");
    terms.origin = kOrigin;
    terms.gatewayHost = "gw.kestrova.example.net";
    terms.notBefore = clock->wallNow() + certificateStartsIn;
    // X.509 dates carry whole seconds. Rounding down here keeps the registration's own expiry in
    // step with its certificate.
    terms.notAfter = std::chrono::floor<std::chrono::seconds>(clock->wallNow() + certificateLasts);
    return *testbed::issueRegistration(innerRoot, terms);
  }
};

// Makes a new hierarchy valid for 90 days. Tests that need a root the client does not know call
// this again and rely on getting a different one.
testbed::Pki makePki(WallTime now) {
  auto config = testbed::builtinServiceConfig();
  return *testbed::Pki::generate(now, 24h * 90, config->proxyCaPem, testbed::proxyCaKeyPem());
}

struct ControlClientTest : ::testing::Test {
  test::TestLoop loop;
  // Passed to the client as its lifetime; cancelling it in TearDown ends work not tied to a single
  // call.
  WithCancel lifetime = withCancel(Context());
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  // Read by options() when it is called, so assigning a new key makes later clients a different
  // device.
  std::vector<std::uint8_t> key = *NewState();
  // One entry for each successful save, in order. Its size shows whether a failed operation wrote
  // anything.
  std::vector<State> saved;
  // While set, saving fails with this error and nothing is recorded.
  Err saveError;
  int syncs = 0;
  std::shared_ptr<Client> client;

  void SetUp() override {
    server->clock = &loop.clock;
    server->innerRoot = makePki(loop.clock.wallNow()).innerRoot();
  }

  // Work still waiting must end while the fixture's members exist, since coroutines and callbacks
  // refer to them. Cancelling and releasing wake whatever is held, and settle lets it run out.
  void TearDown() override {
    lifetime.cancel();
    server->release.set();
    loop.settle();
  }

  // Gives a complete, valid set of options, so a test changes just the field it is about. The
  // callbacks capture the fixture and must not outlive it.
  Client::Options options() {
    Client::Options o;
    o.origin = kOrigin;
    o.key = key;
    o.save = [this](const State& s) {
      if (saveError) return saveError;
      saved.push_back(s);
      return Err();
    };
    net::ClientOptions http;
    http.clock = &loop.clock;
    // The real HTTP client runs on top of the fake server, so redirects, headers and bodies pass
    // through the real request layer while nothing leaves the process.
    o.http = std::make_shared<net::Client>(server, http);
    o.controlTransport = true;
    o.clock = &loop.clock;
    // Trusted time is the loop's wall clock, so moving that clock moves certificate checks too.
    // The sync below merely counts its calls and corrects nothing.
    o.trusted.now = [this] { return loop.clock.wallNow(); };
    o.trusted.sync = [this](const Context&) -> boost::asio::awaitable<Err> {
      ++syncs;
      co_return Err();
    };
    o.trusted.builtinOrigin = kOrigin;
    o.loginLabel = kLoginLabel;
    o.enrollmentLabel = kEnrollLabel;
    o.lifetime = lifetime.ctx;
    return o;
  }

  // Runs an awaitable-returning function on the loop until it finishes and returns its result. T
  // is the type the awaitable yields, taken from the function's return type.
  template <class F>
  auto run(F fn) {
    using T = typename std::invoke_result_t<F&>::value_type;
    // Shared with the coroutine, so the slot stays valid for as long as either side holds it. The
    // optional spares T a default constructor.
    auto out = std::make_shared<std::optional<T>>();
    auto done = loop.start([fn = std::move(fn), out]() mutable -> boost::asio::awaitable<void> {
      out->emplace(co_await fn());
    });
    EXPECT_TRUE(loop.settleUntil(done));
    return std::move(**out);
  }

  Result<std::shared_ptr<Client>> make(Client::Options o) {
    return run([o = std::move(o)]() mutable { return Client::New(Context(), std::move(o)); });
  }

  // Tests call this themselves, after SetUp, because some of them examine the creation of a client
  // or need other options. A failed assertion here leaves this helper alone, not the calling test.
  void SetUpClient() {
    auto made = make(options());
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
  }

  // Sends without a body and with an empty token, so no login takes place and the request layer is
  // tested alone. On success the decoded JSON goes to out, if given; on failure out keeps its
  // content.
  Err get(const std::string& path, OrderedJson* out = nullptr, std::string method = "GET") {
    return run([this, path, out, method] {
      return client->request(Context(), method, path, std::nullopt, "", [out](OrderedJson v) {
        if (out) *out = std::move(v);
        return Err();
      });
    });
  }
};

// A copy: the error it came from is often a temporary.
Failure failureOf(const Err& e) {
  // The pointer leads into e. If there is no Failure, the check is recorded as failed and an empty
  // one is returned, so the test can go on.
  const Failure* f = findFailure(e);
  EXPECT_NE(f, nullptr) << e.message();
  return f ? *f : Failure{};
}

TEST_F(ControlClientTest, OriginMustBeBareHttps) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.kestrova.example.net", true},      {"https://api.kestrova.example.net:8443", true},
      {"https://api.kestrova.example.net/", false},    {"http://api.kestrova.example.net", false},
      {"https://user@api.kestrova.example.net", false}, {"https://api.kestrova.example.net?a=1", false},
      {"https://api.kestrova.example.net#top", false}, {"https://api.kestrova.example.net/v1", false},
      {"https://", false},                             {"api.kestrova.example.net", false},
  };
  for (const auto& [origin, ok] : cases) {
    // The request URL is the origin with the API path directly behind it, so even a lone trailing
    // slash is refused. A port is the one addition accepted.
    auto o = options();
    o.origin = origin;
    auto made = make(std::move(o));
    EXPECT_EQ(bool(made), ok) << origin;
    // Reads the error only if creation really failed; a wrongly accepted origin has already been
    // reported above.
    if (!ok && !made) {
      EXPECT_TRUE(is(made.error(), errInvalidControlOrigin)) << origin;
    }
  }
  auto o = options();
  // A key of the wrong length is reported as an identity problem, apart from origin errors.
  o.key = {1, 2, 3};
  auto made = make(std::move(o));
  ASSERT_FALSE(made);
  EXPECT_EQ(failureOf(made.error()).Code, "identity_unavailable");
}

TEST_F(ControlClientTest, RequestsOutsideTheApiAreRefusedBeforeSending) {
  SetUpClient();
  // A path must begin with "/v1/" and have no ".." segment, even behind an escaped slash as in
  // "..%2f". "/v1" without the following slash is refused as well.
  for (const char* path : {"/v1/../admin", "v1/nodes", "/v2/nodes", "/v1", "/v1/a/..%2f/b/../c", ""}) {
    EXPECT_TRUE(is(get(path), errInvalidApiPath)) << path;
  }
  OrderedJson big = OrderedJson::object();
  // The padding alone fills the limit; the JSON around it, {"pad":""}, adds ten bytes and takes
  // the body over.
  big["pad"] = std::string(kMaxRequestBodyBytes, 'x');
  Err e = run([this, big] { return client->request(Context(), "POST", "/v1/support/tickets", big, "", {}); });
  EXPECT_TRUE(is(e, errInvalidRequest));
  // Both checks come before the transport, so the server has seen nothing.
  EXPECT_TRUE(server->seen.empty());
}

TEST_F(ControlClientTest, RequestCarriesTokenBodyAndOrigin) {
  SetUpClient();
  server->scripts["/v1/x?y=1"] = [](const net::Request&) { return reply(200, R"({"b":1,"a":2})"); };
  OrderedJson out;
  // OrderedJson keeps insertion order, and the body must go out as written, with "z" before "a".
  OrderedJson body = {{"z", 1}, {"a", 2}};
  Err e = run([&] {
    return client->request(Context(), "POST", "/v1/x?y=1", body, token43(7), [&out](OrderedJson v) {
      out = std::move(v);
      return Err();
    });
  });
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(dumpJson(out), R"({"b":1,"a":2})");  // the server's order
  // The token is passed in directly, so no login comes first and this request is the very first
  // one seen.
  const net::Request& sent = server->seen.at(0);
  EXPECT_EQ(sent.url, std::string(kOrigin) + "/v1/x?y=1");
  EXPECT_EQ(sent.body, R"({"z":1,"a":2})");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent.headers.get("Authorization"), "Bearer " + token43(7));
  EXPECT_FALSE(server->seen.at(0).headers.has("Cookie"));
}

TEST_F(ControlClientTest, OtherStatusesAreServiceFailures) {
  SetUpClient();
  // Retry-After counts for status 429 alone: "7" gives 7, the unreadable "soon" falls back to 60,
  // and with 503 a valid "7" is ignored and gives 0.
  struct Case {
    std::string path;
    int status;
    std::string retryAfter;
    std::string body;
    int wantRetryAfter;
  } cases[] = {
      {"/v1/a", 429, "7", "{}", 7},
      {"/v1/b", 429, "soon", "{}", 60},
      {"/v1/c", 503, "7", "{}", 0},
      {"/v1/connection/reserve", 409, "", R"({"error":"busy"})", 0},
      {"/v1/connection/end", 500, "", std::string(kLeaseDiagnosticBodyBytes + 1, 'x'), 0},
  };
  for (const auto& c : cases) {
    // The script stays in the server after this round, so it takes its own copy of the case.
    server->scripts[c.path] = [c](const net::Request&) {
      net::Response r = reply(c.status, c.body);
      if (!c.retryAfter.empty()) r.headers.add("Retry-After", c.retryAfter);
      return Result<net::Response>(r);
    };
    // A marker: if the failed request ran the result callback, this text would be overwritten.
    OrderedJson out = "untouched";
    const Failure f = failureOf(get(c.path, &out));
    EXPECT_EQ(f.Code, "service") << c.path;
    EXPECT_EQ(f.Status, c.status) << c.path;
    EXPECT_EQ(f.RetryAfter, c.wantRetryAfter) << c.path;
    EXPECT_EQ(out, "untouched") << c.path;
  }
  // Lease paths only, each with the backend's word as the rows keep it.
  const auto rows = client->LeaseResponseFailures();
  // Five requests failed, but just the two under /v1/connection/ leave a row, in the order they
  // happened.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Operation, "reserve");
  EXPECT_EQ(rows[0].Kind, "http_error");
  EXPECT_EQ(rows[0].Status, 409);
  EXPECT_EQ(rows[0].Code, "unrecognized");  // "busy" is no backend code
  EXPECT_EQ(rows[1].Operation, "end");
  EXPECT_EQ(rows[1].Code, "absent");  // over 4,096 bytes: no body kept
  EXPECT_EQ(rows[1].Route, "unknown");
}

TEST_F(ControlClientTest, CutBodyIsSentOnceMoreOnlyForGet) {
  SetUpClient();
  int sends = 0;
  server->scripts["/v1/nodes"] = [&](const net::Request&) -> Result<net::Response> {
    // The first send reports status 200 with a connection reset while the body was read; later
    // sends succeed. That makes the number of sends show whether the client repeated the request.
    if (++sends == 1) {
      return makeResponseBodyError(
          200, net::makeNetOpError("read", "198.51.100.1:443", std::make_error_code(std::errc::connection_reset)));
    }
    return reply(200, "[]");
  };
  EXPECT_FALSE(get("/v1/nodes"));
  EXPECT_EQ(sends, 2);

  sends = 0;
  // The copied script shares the same counter. A POST whose answer was cut off may already have
  // taken effect on the server, so it is reported and not sent again.
  server->scripts["/v1/connection/renew"] = server->scripts["/v1/nodes"];
  const Failure f = failureOf(get("/v1/connection/renew", nullptr, "POST"));
  EXPECT_EQ(f.Code, "invalid_response");
  EXPECT_EQ(sends, 1);

  // A cut that retrying cannot cure (no network cause) is not repeated either.
  sends = 0;
  server->scripts["/v1/nodes"] = [&](const net::Request&) -> Result<net::Response> {
    ++sends;
    return makeResponseBodyError(200, Err::make("decoder broke"));
  };
  EXPECT_EQ(failureOf(get("/v1/nodes")).Code, "invalid_response");
  EXPECT_EQ(sends, 1);
}

TEST_F(ControlClientTest, TransportErrorsBecomeClassifiedFailures) {
  SetUpClient();
  server->scripts["/v1/a"] = [](const net::Request&) -> Result<net::Response> {
    return net::makeDnsError("api.kestrova.example.net", false, true, "timeout");
  };
  const Failure f = failureOf(get("/v1/a"));
  // The code is the general one for transport errors; the cause is kept in the probe fields, which
  // also say whether another try makes sense.
  EXPECT_EQ(f.Code, "request_failed");
  EXPECT_EQ(f.probeCategory, "dns_failed");
  EXPECT_TRUE(f.probeRetryable);

  server->scripts["/v1/moved"] = [](const net::Request&) -> Result<net::Response> {
    net::Response r = reply(302, "");
    r.headers.add("Location", "https://elsewhere.example.net/v1/moved");
    return r;
  };
  Err moved = get("/v1/moved");
  EXPECT_EQ(moved.message(), "redirect rejected");
  // A refused redirect is a plain error without a Failure inside, unlike the other transport
  // errors here.
  EXPECT_EQ(findFailure(moved), nullptr);
  // The redirect target has the same path on another host, so following it would have raised this
  // count to 2.
  EXPECT_EQ(server->counts["/v1/moved"], 1);
}

struct TokenCase {
  std::string challenge;
  std::string tokenReply;
  bool ok;
};

TEST_F(ControlClientTest, LoginAcceptsOnlyWellFormedReplies) {
  const std::string good = std::string(43, 'c');
  const std::string tok = token43(1);
  // The expiry is inserted without quotes, so "60.5" reaches the client as a JSON number and fails
  // for not being whole, not for being text.
  auto tokenJson = [&](const std::string& type, const std::string& expires, const std::string& token) {
    return R"({"accessToken":")" + token + R"(","tokenType":")" + type + R"(","expiresIn":)" + expires + "}";
  };
  // The lifetime must be a whole number from 31 to 300 seconds, the type exactly "Bearer" and the
  // token exactly 43 characters. The challenge has the same length and may not contain '+' or '/',
  // which belong to plain base64 and not to its URL-safe form.
  const TokenCase cases[] = {
      {good, tokenJson("Bearer", "31", tok), true},
      {good, tokenJson("Bearer", "300", tok), true},
      {good, tokenJson("Bearer", "30", tok), false},
      {good, tokenJson("Bearer", "301", tok), false},
      {good, tokenJson("Bearer", "60.5", tok), false},
      {good, tokenJson("bearer", "60", tok), false},
      {good, tokenJson("Bearer", "60", tok.substr(1)), false},
      {good, tokenJson("Bearer", "60", tok + "A"), false},
      {std::string(42, 'c'), tokenJson("Bearer", "60", tok), false},
      {std::string(44, 'c'), tokenJson("Bearer", "60", tok), false},
      {std::string(42, 'c') + "+", tokenJson("Bearer", "60", tok), false},
      {std::string(42, 'c') + "/", tokenJson("Bearer", "60", tok), false},
  };
  SetUpClient();
  for (const auto& c : cases) {
    server->scripts["/v1/auth/challenge"] = [c](const net::Request&) {
      return reply(200, R"({"challenge":")" + c.challenge + "\"}");
    };
    server->scripts["/v1/auth/token"] = [c](const net::Request&) { return reply(200, c.tokenReply); };
    auto token = run([this] { return client->reauthenticate(Context()); });
    // reauthenticate returns an error object, so !token means that the login succeeded.
    EXPECT_EQ(!token, c.ok) << c.challenge << " " << c.tokenReply;
    if (!c.ok) {
      EXPECT_EQ(failureOf(token).Code, "invalid_response") << c.tokenReply;
    }
  }
  // The login proves the key: its body names the key, the challenge and a signature.
  auto last = std::find_if(server->seen.rbegin(), server->seen.rend(),
                           [](const net::Request& r) { return r.url.ends_with("/v1/auth/token"); });
  // The search ran from the back, so this is the most recent token request. The check guards the
  // dereference below.
  ASSERT_NE(last, server->seen.rend());
  auto proof = parseJson(last->body, 1 << 16);
  EXPECT_EQ(stringOr(*proof, "publicKey"), client->publicKey());
  EXPECT_FALSE(stringOr(*proof, "signature").empty());
}

TEST_F(ControlClientTest, TokenIsReusedUntilThirtySecondsBeforeItsExpiry) {
  SetUpClient();
  // A lifetime of 31 seconds less the margin of 30 leaves one usable second: at 999 ms the token
  // is reused, at 1,000 ms a new login is made.
  server->expiresIn = 31;
  auto first = run([this] { return client->credentials(Context()); });
  ASSERT_TRUE(first) << first.error().message();
  loop.advance(999ms);
  EXPECT_EQ(*run([this] { return client->credentials(Context()); }), *first);
  EXPECT_EQ(server->counts["/v1/auth/token"], 1);
  loop.advance(1ms);
  auto second = run([this] { return client->credentials(Context()); });
  EXPECT_NE(*second, *first);
  EXPECT_EQ(server->counts["/v1/auth/token"], 2);

  // A forced login always asks anew, even with a usable token cached.
  EXPECT_FALSE(run([this] { return client->reauthenticate(Context()); }));
  // One challenge for the first login, one for the renewal and one for the forced login; the reuse
  // in between needed none.
  EXPECT_EQ(server->counts["/v1/auth/challenge"], 3);
}

TEST_F(ControlClientTest, ConcurrentCallersShareOneLogin) {
  SetUpClient();
  // Holding the token reply keeps the first login open, so the other callers arrive while it is
  // still running.
  server->holdToken = true;
  std::vector<std::shared_ptr<Result<std::string>>> results;
  std::vector<std::shared_ptr<bool>> done;
  for (int i = 0; i < 10; ++i) {
    // Result and coroutine share ownership, because the coroutine is still waiting when this loop
    // pass ends. "unset" marks a caller that has not been served.
    auto r = std::make_shared<Result<std::string>>(Err::make("unset"));
    results.push_back(r);
    done.push_back(loop.start([this, r]() -> boost::asio::awaitable<void> {
      *r = co_await client->credentials(Context());
    }));
  }
  // One more caller gives up while the login runs: it leaves at once, the login goes on.
  WithCancel impatient = withCancel(Context());
  auto gaveUp = std::make_shared<Result<std::string>>(Err::make("unset"));
  auto gaveUpDone = loop.start([this, gaveUp, ctx = impatient.ctx]() -> boost::asio::awaitable<void> {
    *gaveUp = co_await client->credentials(ctx);
  });
  impatient.cancel();
  loop.settle();
  ASSERT_TRUE(*gaveUpDone);
  EXPECT_TRUE(is(gaveUp->error(), errCanceled));
  // The cancelled caller must not take the shared login down with it: the other ten are still
  // waiting.
  for (const auto& d : done) EXPECT_FALSE(*d);

  server->release.set();
  for (const auto& d : done) ASSERT_TRUE(loop.settleUntil(d));
  for (const auto& r : results) EXPECT_EQ(**r, token43(1));
  // Ten callers were served by a single challenge and a single token request, and the call further
  // down shows that the token stays cached.
  EXPECT_EQ(server->counts["/v1/auth/challenge"], 1);
  EXPECT_EQ(server->counts["/v1/auth/token"], 1);
  EXPECT_EQ(*run([this] { return client->credentials(Context()); }), token43(1));
}

TEST_F(ControlClientTest, UnauthorizedIsRetriedAfterOneFreshLogin) {
  SetUpClient();
  int calls = 0;
  std::vector<std::string> bearers;
  server->scripts["/v1/nodes"] = [&](const net::Request& req) {
    bearers.push_back(req.headers.get("Authorization").value_or(""));
    // Rejects the first request and accepts later ones, as if the first token had been revoked
    // early.
    return reply(++calls == 1 ? 401 : 200, "[]");
  };
  auto call = [this] {
    return run([this] { return client->authenticated(Context(), "GET", "/v1/nodes", std::nullopt, {}); });
  };
  // An error object that tests false means success: the caller never learns of the 401 in between.
  EXPECT_FALSE(call());
  EXPECT_EQ(server->counts["/v1/register"], 1);  // enrolled first
  ASSERT_EQ(bearers.size(), 2u);
  EXPECT_EQ(bearers[0], "Bearer " + token43(1));
  EXPECT_EQ(bearers[1], "Bearer " + token43(2));

  server->scripts["/v1/nodes"] = [](const net::Request&) { return reply(401, "{}"); };
  const Failure f = failureOf(call());
  EXPECT_EQ(f.Code, "service");
  EXPECT_EQ(f.Status, 401);
  EXPECT_EQ(server->counts["/v1/auth/token"], 3);  // the cached token, then one fresh login
  // Two sends for each of the two calls. A second 401 in a row is passed on as a service failure
  // instead of starting another login.
  EXPECT_EQ(server->counts["/v1/nodes"], 4);
}

// The rules of an issued registration, each change on an otherwise valid one.
struct RegistrationCase {
  const char* name;
  // Applied to a fresh copy of the valid registration, so cases cannot affect one another.
  std::function<void(OrderedJson&)> change;
  std::string expected;  // expected node
  // Lifts the end date only; a certificate that is not valid yet is refused all the same.
  bool allowExpired;
  Duration at;  // judged at issue time plus this
  const char* want;  // "" valid, "refused", "certificate", "certificate_date"
};

TEST_F(ControlClientTest, RegistrationRules) {
  auto pub = devicePublicKey(key);
  const IdentityFacts me{*deviceId(key), *pub, kOrigin};
  testbed::RegistrationTerms terms;
  terms.publicKey = base64Encode(*pub);
  terms.nodeId = "node-a";
  terms.origin = kOrigin;
  terms.gatewayHost = "gw.kestrova.example.net";
  // Whole seconds, so that the cases one second and 999 ms away from the certificate's end are
  // exact.
  const WallTime now = std::chrono::floor<std::chrono::seconds>(loop.clock.wallNow());
  terms.notBefore = now - 1h;
  terms.notAfter = now + 2h;
  const OrderedJson leased = *testbed::issueRegistration(server->innerRoot, terms);
  // Turning leases off makes the issuer put a fixed address into the configuration. The leased
  // form has none, and both forms are valid.
  terms.connectionLeases = false;
  const OrderedJson addressed = *testbed::issueRegistration(server->innerRoot, terms);
  // Well formed but from another hierarchy; its root is later placed beside a certificate that it
  // did not sign.
  const OrderedJson foreign = *testbed::issueRegistration(makePki(now).innerRoot(), terms);
  // Builds a change that sets one key of the configuration and leaves the rest valid.
  auto cfg = [](const char* k, OrderedJson v) {
    return [k, v](OrderedJson& r) { r["configuration"][k] = v; };
  };
  auto replace = [](const OrderedJson& with) { return [with](OrderedJson& r) { r = with; }; };
  auto none = [](OrderedJson&) {};
  // The certificate runs from one hour before now to two hours after, so judging it at 3h finds it
  // expired and at -2h not yet valid. "expiresAt" is in milliseconds: 999 more still names the
  // certificate's last second and passes, while 1,000 less means that the certificate outlives the
  // registration and is refused.
  const RegistrationCase cases[] = {
      {"valid", none, "", false, 0s, ""},
      {"expected node", none, "node-a", false, 0s, ""},
      {"other node", none, "node-b", false, 0s, "refused"},
      {"999 ms past the second", [](OrderedJson& r) { r["expiresAt"] = r["expiresAt"].get<std::int64_t>() + 999; },
       "", false, 0s, ""},
      {"certificate ends a second later",
       [](OrderedJson& r) { r["expiresAt"] = r["expiresAt"].get<std::int64_t>() - 1000; }, "", false, 0s,
       "refused"},
      {"version 2", [](OrderedJson& r) { r["version"] = 2; }, "", false, 0s, "refused"},
      {"another device", [](OrderedJson& r) { r["deviceNumber"] = std::string(64, 'a'); }, "", false, 0s,
       "refused"},
      {"leaf as root", [](OrderedJson& r) { r["innerRootDER"] = r["certificateDER"]; }, "", false, 0s, "refused"},
      {"no configuration", [](OrderedJson& r) { r.erase("configuration"); }, "", false, 0s, ""},
      {"no configuration for a node", [](OrderedJson& r) { r.erase("configuration"); }, "node-a", false, 0s,
       "refused"},
      {"billing elsewhere", cfg("billingURL", "https://other.example.net"), "", false, 0s, "refused"},
      {"server name differs", cfg("serverName", "gw2.kestrova.example.net"), "", false, 0s, "refused"},
      {"url with query", cfg("url", "wss://gw.kestrova.example.net/v1/tunnel?x=1"), "", false, 0s, "refused"},
      {"url path", cfg("url", "wss://gw.kestrova.example.net/v1/tunnel/"), "", false, 0s, "refused"},
      {"url with port", cfg("url", "wss://gw.kestrova.example.net:8443/v1/tunnel"), "", false, 0s, ""},
      {"url scheme", cfg("url", "https://gw.kestrova.example.net/v1/tunnel"), "", false, 0s, "refused"},
      {"node pattern", cfg("nodeId", "Node-A"), "", false, 0s, "refused"},
      {"routing mode", cfg("routingMode", "split"), "", false, 0s, "refused"},
      {"lease without address", none, "", false, 0s, ""},
      {"address .2", replace(addressed), "", false, 0s, ""},
      {"address .1", [&](OrderedJson& r) { r = addressed; r["configuration"]["expectedIP"] = "10.77.0.1"; }, "",
       false, 0s, "refused"},
      {"address outside", [&](OrderedJson& r) { r = addressed; r["configuration"]["expectedIP"] = "10.77.1.5"; },
       "", false, 0s, "refused"},
      {"address as mapped IPv6",
       [&](OrderedJson& r) { r = addressed; r["configuration"]["expectedIP"] = "::ffff:10.77.0.2"; }, "", false, 0s,
       "refused"},
      {"direct without outer root", cfg("connectionMode", "direct"), "", false, 0s, "refused"},
      {"direct with inner root",
       [](OrderedJson& r) {
         // Direct mode needs an outer root, and the inner root is accepted in that place. In the
         // unchanged mode an outer root is refused.
         r["configuration"]["connectionMode"] = "direct";
         r["configuration"]["outerRootDER"] = r["innerRootDER"];
       },
       "", false, 0s, ""},
      {"cdn with outer root", cfg("outerRootDER", "AAAA"), "", false, 0s, "refused"},
      {"unknown mode", cfg("connectionMode", "relay"), "", false, 0s, "refused"},
      {"expired", none, "", false, 3h, "certificate_date"},
      {"expired but allowed", none, "", true, 3h, ""},
      {"not yet valid", none, "", true, -2h, "certificate_date"},
      {"issued by another root", [&](OrderedJson& r) { r["innerRootDER"] = foreign["innerRootDER"]; }, "", false, 0s,
       "certificate"},
  };
  for (const auto& c : cases) {
    OrderedJson j = leased;
    c.change(j);
    auto r = Registration::fromJson(j);
    // Every change still decodes, so the verdict below belongs to validateRegistration and not to
    // the JSON reader.
    ASSERT_TRUE(r) << c.name;
    Err e = validateRegistration(*r, me, c.expected, c.allowExpired, now + c.at);
    const std::string want = c.want;
    if (want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
    } else if (want == "refused") {
      EXPECT_TRUE(is(e, errInvalidIssuedIdentity)) << c.name << ": " << e.message();
    } else {
      // Certificate problems have an error type of their own, and the date flag separates a wrong
      // date from a wrong issuer.
      EXPECT_NE(as<IssuedCertificateValidationError>(e), nullptr) << c.name << ": " << e.message();
      EXPECT_EQ(issuedCertificateDateError(e), want == "certificate_date") << c.name;
    }
  }
}

TEST_F(ControlClientTest, StoredRegistrationMustStillValidate) {
  SetUpClient();
  auto summary = run([this] { return client->Select(Context(), "node-a"); });
  ASSERT_TRUE(summary) << summary.error().message();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(dumpJson(*summary),
            R"({"forceWSS":true,"nodeId":"node-a","nodeName":"Testbed node-a","nodeNameI18n":{"en":"Testbed node-a"},"nodeRegion":"Reference","nodeRegionI18n":{"en":"Reference"}})");

  // Kept across a restart, even past its expiry (a connection renews it).
  auto o = options();
  o.registration = saved[0].registration;
  // 48 hours is beyond the 24 hours of the certificate, so opening must accept an expired
  // registration.
  loop.clock.setWall(loop.clock.wallNow() + 48h);
  auto again = make(std::move(o));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->summary()["nodeId"], "node-a");

  // Another device's registration, or a damaged one, does not open.
  key = *NewState();
  // Built after the key was replaced, so these options describe another device, to which the saved
  // registration does not belong.
  o = options();
  o.registration = saved[0].registration;
  auto foreign = make(std::move(o));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(failureOf(foreign.error()).Code, "identity_unavailable");
  o = options();
  // The version is text instead of a number and everything else is absent. Damage gives the same
  // code as a foreign registration.
  o.registration = OrderedJson{{"version", "1"}};
  EXPECT_EQ(failureOf(make(std::move(o)).error()).Code, "identity_unavailable");
}

TEST_F(ControlClientTest, EnsureRenewsWithinTheLastHour) {
  SetUpClient();
  // Set before Select because the end date is fixed at issue. The two advances leave 61 and then
  // 59 minutes, one on either side of the one-hour limit.
  server->certificateLasts = 62min;
  ASSERT_TRUE(run([this] { return client->Select(Context(), "node-a"); }));
  loop.advance(1min);  // 61 minutes left
  EXPECT_FALSE(run([this] { return client->ensure(Context()); }));
  EXPECT_EQ(server->counts["/v1/register"], 1);
  loop.advance(2min);  // 59 minutes left
  EXPECT_FALSE(run([this] { return client->ensure(Context()); }));
  ASSERT_EQ(server->counts["/v1/register"], 2);
  // Renewal asks for the node already selected, so it cannot move the user to another one.
  EXPECT_EQ(stringOr(*parseJson(server->seen.back().body, 1 << 16), "nodeId"), "node-a");
  EXPECT_EQ(saved.size(), 2u);
}

TEST_F(ControlClientTest, CertificateNotYetValidIsRetriedThenReportedAsADateProblem) {
  SetUpClient();
  server->certificateStartsIn = 1h;
  auto result = std::make_shared<Result<OrderedJson>>(Err::make("unset"));
  auto done = loop.start([this, result]() -> boost::asio::awaitable<void> {
    *result = co_await client->Select(Context(), "node-a");
  });
  // loop.start has already run the coroutine as far as its first delay, so the first attempt is
  // made without any time passing.
  EXPECT_EQ(server->counts["/v1/register"], 1);
  loop.advance(499ms);
  EXPECT_EQ(server->counts["/v1/register"], 1);
  // The attempts fall at 0, 500 and 2,000 ms: a pause of 500 ms, then one of 1,500 ms. Checking
  // one millisecond before each shows that none comes early.
  loop.advance(1ms);
  EXPECT_EQ(server->counts["/v1/register"], 2);
  loop.advance(1499ms);
  EXPECT_EQ(server->counts["/v1/register"], 2);
  loop.advance(1ms);
  ASSERT_TRUE(*done);
  EXPECT_EQ(server->counts["/v1/register"], 3);
  EXPECT_EQ(syncs, 3);  // the clock was given one fresh round per attempt
  const Failure f = failureOf(result->error());
  EXPECT_EQ(f.Code, "certificate_date_invalid");
  EXPECT_EQ(f.Stage, "issued_certificate");
  // A registration is saved and adopted only after validation, so three refused ones leave no
  // trace.
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(client->registration());
}

TEST_F(ControlClientTest, FailedEnrollmentKeepsTheCurrentIdentity) {
  SetUpClient();
  ASSERT_TRUE(run([this] { return client->Select(Context(), "node-a"); }));
  // Snapshot for comparison after four different failures in a row; none of them may alter any
  // part of it.
  const std::string before = dumpJson(client->registration()->toJson());

  // A new inner root would strand the gateway's trust: refused, nothing saved.
  const testbed::CertKey original = server->innerRoot;
  // From here the server issues registrations that are valid in themselves but hang from a root
  // other than the one already held.
  server->innerRoot = makePki(loop.clock.wallNow()).innerRoot();
  EXPECT_EQ(failureOf(run([this] { return client->Select(Context(), "node-b"); }).error()).Code,
            "invalid_response");
  server->innerRoot = original;

  // The new registration is valid this time and fails at the save. It must not become current in
  // memory either, or a restart would bring back a different node.
  saveError = Err::make("disk full");
  EXPECT_EQ(failureOf(run([this] { return client->Select(Context(), "node-b"); }).error()).Code,
            "identity_unavailable");
  saveError = {};
  // The script stays in place, so the malformed node name below must be refused on its own
  // account, with errInvalidNode and not a challenge error.
  server->scripts["/v1/challenge"] = [](const net::Request&) { return reply(200, R"({"challenge":"short"})"); };
  EXPECT_EQ(failureOf(run([this] { return client->Select(Context(), "node-b"); }).error()).Code,
            "invalid_response");
  EXPECT_TRUE(is(run([this] { return client->Select(Context(), "Node_B"); }).error(), errInvalidNode));

  EXPECT_EQ(dumpJson(client->registration()->toJson()), before);
  // The single save is the one from the first Select.
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(client->summary()["nodeId"], "node-a");
}

TEST_F(ControlClientTest, SelectNodeMethodReturnsTheSummary) {
  SetUpClient();
  auto r = run([this] { return client->Handle(Context(), "selectNode", Json{{"id", "node-b"}}); });
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value["nodeId"], "node-b");
  // The registration request is the last one sent, so back() shows the node that was really asked
  // for.
  EXPECT_EQ(stringOr(*parseJson(server->seen.back().body, 1 << 16), "nodeId"), "node-b");
}

TEST_F(ControlClientTest, SelectWhileConnectedIsBusy) {
  SetUpClient();
  auto manager = std::make_shared<fakes::FakeRuntime>();
  // Select looks at the runtime before it contacts the server, so an active connection means no
  // request at all, not even a login.
  manager->active = true;
  client->Runtime = manager;
  EXPECT_EQ(failureOf(run([this] { return client->Select(Context(), "node-a"); }).error()).Code, "busy");
  EXPECT_TRUE(server->seen.empty());
  // Without a registration the summary still has its fixed keys, with the node fields empty.
  EXPECT_EQ(dumpJson(client->summary()), R"({"forceWSS":true,"nodeId":"","nodeName":""})");
}

}  // namespace
}  // namespace kv::desktop
