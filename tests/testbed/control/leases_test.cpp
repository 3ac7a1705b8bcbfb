// Connection leases through real HTTPS: a device moves onto leases per node, reserves a lease
// whose record the host's own codec accepts, renews and ends it, and meets each refusal of a
// stale, foreign, superseded or ended attempt; the gateways read the same grants.
#include "host/connectionlease/lease.h"
#include "testbed/gateway/endpoint.h"
#include "tests/testbed/service_fixture.h"

namespace kv::testbed {
namespace {

using namespace std::chrono_literals;
namespace lease = connectionlease;

// A request id is 64 characters long here, so one letter is enough to name an attempt:
// requestId('1') is 64 ones.
std::string requestId(char fill) { return std::string(64, fill); }

// The body for migrate. The device has to state that its local profile is retired; with retired =
// false the service answers 409 and moves nothing. The request id is the same each time, as no
// test here tells two migrations apart.
std::string migrateBody(const std::string& node, bool retired = true) {
  return Json{{"protocol", "connection-lease-v1"}, {"nodeId", node}, {"requestId", requestId('a')},
              {"localProfileRetired", retired}}
      .dump();
}

// Equal arguments give the same request, which is how the tests repeat an attempt; another id asks
// for a new lease.
std::string reserveBody(const std::string& node, char id) {
  return Json{{"nodeId", node}, {"requestId", requestId(id)}}.dump();
}

// Gives each test a device that is logged in but not yet moved onto leases, so a test that
// reserves must post migrate first. The helpers speak for that device unless told otherwise.
class Leases : public TestbedService {
 protected:
  void SetUp() override {
    // The base comes first, since login needs the running service.
    TestbedService::SetUp();
    login(d);
  }
  Json status(const std::string& node) { return controlJson("GET", "/v1/connection/status?nodeId=" + node, "", d); }
  // Sends as d when no device is given; the tests with a second device pass it as the last
  // argument.
  FetchResult post(const std::string& op, const std::string& body, const Device* as = nullptr) {
    return control("POST", "/v1/connection/" + op, body, as ? as : &d);
  }
  // For reservations that are meant to succeed. A failure is recorded with EXPECT and an empty
  // configuration returned, because ASSERT cannot be used in a function that returns a value. The
  // calling test therefore goes on after a failure.
  lease::Configuration reserve(const std::string& node, char id) {
    FetchResult r = post("reserve", reserveBody(node, id));
    EXPECT_EQ(r.status, 200) << r.body;
    auto c = lease::decodeConfiguration(*parseJson(r.body, 1 << 16));
    EXPECT_TRUE(c) << r.body;
    return c ? *c : lease::Configuration{};
  }
  // Renew and end take the whole lease back as their body, not just the attempt id, so the tests
  // can alter one field and send it again.
  std::string leaseText(const lease::Configuration& c) { return dumpJson(lease::toJson(c)); }
  std::string errorOf(const FetchResult& r) { return stringOr(*parseJson(r.body, 1 << 16), "error"); }

  // Made while the test object is constructed, before SetUp runs; logging in has to wait until
  // then.
  Device d = newDevice();
};

// Goes through a device's whole way in order: refused before migration, refused for each bad
// migration, moved, granted a lease, granted a second that replaces the first. A second device
// then shows what is kept apart per device.
TEST_F(Leases, ADeviceMovesOntoLeasesThenReservesOnePerAttempt) {
  Json before = status("testbed-1");
  EXPECT_EQ(before["enabled"], true);
  EXPECT_EQ(before["migration"], Json({{"state", "required"}, {"connectionReady", false}}));
  // The request is well formed, so the refusal is about the missing migration alone. The same
  // request id works after the move.
  FetchResult early = post("reserve", reserveBody("testbed-1", '1'));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(errorOf(early), "migration_confirmation_required");

  struct Refusal {
    std::string body;
    int status;
    const char* error;
  };
  // The row with protocol v2 has no request id either and is still refused for its protocol, so
  // the protocol is checked before the id.
  const Refusal refusals[] = {
      {migrateBody("testbed-1", false), 409, "migration_confirmation_required"},
      {migrateBody("nowhere"), 404, "node_unavailable"},
      {Json{{"protocol", "connection-lease-v2"}, {"nodeId", "testbed-1"}}.dump(), 400, "connection_protocol_required"},
      {Json{{"protocol", "connection-lease-v1"}, {"nodeId", "testbed-1"}, {"requestId", "short"},
            {"localProfileRetired", true}}.dump(), 400, "invalid_connection_attempt"},
      {"[]", 400, "invalid_request"},
  };
  for (const auto& r : refusals) {
    FetchResult got = post("migrate", r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(errorOf(got), r.error) << r.body;
  }
  Json moved = Json::parse(post("migrate", migrateBody("testbed-1")).body);
  EXPECT_EQ(moved["migration"], Json({{"state", "completed"}, {"connectionReady", true}}));
  // Asked again through status, to see that the move was stored and not just reported in the
  // reply.
  EXPECT_EQ(status("testbed-1")["migration"]["state"], "completed");

  // Taken before the reservation. The exact comparison of the expiry below holds because the
  // test's clock stands still until a test advances it.
  const std::int64_t now = wallMs();
  lease::Configuration first = reserve("testbed-1", '1');
  // Validate returns an error, so false means that it found none.
  EXPECT_FALSE(first.Validate(now)) << "the host's own lease check accepts it";
  // 300'000 ms: the lease runs for 300 s from the moment it is granted.
  EXPECT_EQ(first.ExpiresAt, now + 300'000);
  // The first device gets .2, as .1 on both families is the address named for DNS.
  EXPECT_EQ(first.Network.IPv4, "10.77.0.2");
  EXPECT_EQ(first.Network.IPv4Prefix, 24);
  EXPECT_EQ(first.Network.IPv6, "fd77:7674::2");
  EXPECT_EQ(first.Network.IPv6Prefix, 120);
  EXPECT_EQ(first.Network.DNS, (std::vector<std::string>{"10.77.0.1", "fd77:7674::1"}));
  EXPECT_EQ(first.Network.MTU, 1280);
  EXPECT_EQ(first.Generation, 1);
  // now is in milliseconds, the epoch is compared in seconds, hence the division.
  EXPECT_GE(first.Epoch, now / 1000) << "epochs outgrow any a host kept from an earlier run";

  lease::Configuration again = reserve("testbed-1", '1');
  EXPECT_EQ(again, first) << "a repeated request id gets the same lease";
  lease::Configuration second = reserve("testbed-1", '2');
  EXPECT_NE(second.Attempt, first.Attempt);
  // A new attempt raises both counters by one: the epoch from its time-based start, the generation
  // from 1 to 2.
  EXPECT_EQ(second.Epoch, first.Epoch + 1);
  EXPECT_EQ(second.Generation, 2);
  EXPECT_EQ(second.Network, first.Network) << "the device keeps its address on the node";
  EXPECT_EQ(tb->leases().findLease(first.Attempt)->state, GrantedLease::State::Superseded);
  FetchResult stale = post("renew", leaseText(first));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorOf(stale), "connection_superseded");
  EXPECT_EQ(post("reserve", reserveBody("testbed-1", '1')).status, 409) << "its request id led to a superseded lease";

  // Another device on the same node gets its own address.
  Device other = newDevice();
  // Login and migration both count per device, so the second one has to go through them although
  // the node is already in use.
  login(other);
  ASSERT_EQ(post("migrate", migrateBody("testbed-1"), &other).status, 200);
  // Uses the same request id as the first device's first attempt, which by now is refused for that
  // device. Here it gets a lease, so request ids are kept per device.
  FetchResult theirs = post("reserve", reserveBody("testbed-1", '1'), &other);
  EXPECT_EQ(lease::decodeConfiguration(Json::parse(theirs.body))->Network.IPv4, "10.77.0.3");
  FetchResult foreign = post("renew", leaseText(second), &other);
  EXPECT_EQ(foreign.status, 404) << "another device's attempt is unknown to this one";
  EXPECT_EQ(errorOf(foreign), "connection_attempt_not_found");
}

// Renews one lease, tries altered copies of it, ends it, then lets another run out. The altered
// copies come before the end, while the lease is still active, so each refusal is about the
// altered field.
TEST_F(Leases, RenewalMovesTheExpiryAndEndFinishesTheAttempt) {
  ASSERT_EQ(post("migrate", migrateBody("testbed-1")).status, 200);
  lease::Configuration granted = reserve("testbed-1", '1');

  clock.advance(20s);
  FetchResult renewed = post("renew", leaseText(granted));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  auto next = lease::decodeConfiguration(Json::parse(renewed.body));
  EXPECT_EQ(next->Attempt, granted.Attempt);
  EXPECT_EQ(next->Epoch, granted.Epoch);
  EXPECT_EQ(next->Generation, granted.Generation);
  // The new expiry is counted from the renewal and not added to the old one: 20 s later plus 300 s
  // is 20'000 ms past the first expiry.
  EXPECT_EQ(next->ExpiresAt, granted.ExpiresAt + 20'000);
  EXPECT_EQ(tb->leases().findLease(granted.Attempt)->lease.ExpiresAt, next->ExpiresAt) << "what a gateway reads";
  // The gateway's own view of the leases finds the same attempt and the device it belongs to.
  EXPECT_EQ(tb->gateway("testbed-1")->leases().findLease(granted.Attempt)->deviceId, d.id);

  struct Mismatch {
    const char* why;
    std::function<void(lease::Configuration&)> change;
    int status;
    const char* error;
  };
  // The service tells three things apart: a known attempt with other details is 409, an attempt it
  // does not know 404, and an id of the wrong form 400.
  const Mismatch mismatches[] = {
      {"another epoch", [](auto& c) { c.Epoch += 1; }, 409, "connection_attempt_mismatch"},
      {"another generation", [](auto& c) { c.Generation = 9; }, 409, "connection_attempt_mismatch"},
      {"another address", [](auto& c) { c.Network.IPv4 = "10.77.0.9"; }, 409, "connection_attempt_mismatch"},
      {"an unknown attempt", [](auto& c) { c.Attempt = std::string(64, 'f'); }, 404, "connection_attempt_not_found"},
      {"a malformed attempt", [](auto& c) { c.Attempt = "ABC"; }, 400, "invalid_connection_attempt"},
  };
  for (const auto& m : mismatches) {
    // A fresh copy for each case, so that one field differs and no change carries over to the
    // next.
    lease::Configuration c = granted;
    m.change(c);
    FetchResult r = post("renew", leaseText(c));
    EXPECT_EQ(r.status, m.status) << m.why;
    EXPECT_EQ(errorOf(r), m.error) << m.why;
  }
  FetchResult typed = post("renew", R"({"attemptId":")" + granted.Attempt + R"(","epoch":"1"})");
  EXPECT_EQ(typed.status, 400) << "a wrong type is no lease";

  // This text still has the expiry from before the renewal, and the service takes it: the expiry
  // is not among the fields that must match.
  FetchResult ended = post("end", leaseText(granted));
  ASSERT_EQ(ended.status, 200);
  EXPECT_EQ(Json::parse(ended.body)["ended"], true);
  EXPECT_EQ(post("end", leaseText(granted)).status, 200) << "ending twice is no error";
  FetchResult late = post("renew", leaseText(granted));
  EXPECT_EQ(late.status, 409);
  // An ended lease is answered with another error than a superseded one, so a host can tell the
  // two apart.
  EXPECT_EQ(errorOf(late), "connection_state_conflict");
  EXPECT_EQ(tb->leases().findLease(granted.Attempt)->state, GrantedLease::State::Ended);

  // A lease left unrenewed past its expiry is over.
  lease::Configuration lapsed = reserve("testbed-1", '2');
  // Exactly the length of the lease: the clock now stands on the expiry itself, and that moment
  // already counts as over.
  clock.advance(300s);
  login(d);  // the token has run out as well
  EXPECT_EQ(errorOf(post("renew", leaseText(lapsed))), "connection_state_conflict");
}

// Changes settings on the running testbed and looks at the next answer. testbed-2 has its leases
// switched off, testbed-1 holds a migration back and then lets it through.
TEST_F(Leases, NodeSettingsDecideWhatStatusMigrateAndReserveSay) {
  ASSERT_TRUE(tb->changeNode("testbed-2", Json{{"leasesEnabled", false}}));
  // The whole answer is compared: with leases off it has no migration part at all.
  EXPECT_EQ(status("testbed-2"), Json({{"enabled", false}}));
  for (const char* op : {"migrate", "reserve"}) {
    // Each operation gets its own valid body, so that the node's setting is what refuses it and
    // not a missing field.
    FetchResult r = post(op, std::string(op) == "migrate" ? migrateBody("testbed-2") : reserveBody("testbed-2", '1'));
    EXPECT_EQ(r.status, 409) << op;
    EXPECT_EQ(errorOf(r), "connection_protocol_unavailable") << op;
  }
  EXPECT_EQ(controlJson("GET", "/v1/connection/status?nodeId=nowhere", "", d, 404)["error"], "node_unavailable");

  // A service that has not finished moving the device keeps it pending, and reserves nothing.
  ASSERT_TRUE(tb->changeNode("testbed-1", Json{{"migrationReady", false}}));
  Json pending = Json::parse(post("migrate", migrateBody("testbed-1")).body);
  EXPECT_EQ(pending["migration"], Json({{"state", "pending"}, {"connectionReady", false}}));
  // A pending migration is refused with the same error as one that was never asked for.
  EXPECT_EQ(errorOf(post("reserve", reserveBody("testbed-1", '1'))), "migration_confirmation_required");
  ASSERT_TRUE(tb->changeNode("testbed-1", Json{{"migrationReady", true}}));
  // No second migrate was sent: the pending move completes as soon as the node is ready.
  EXPECT_EQ(status("testbed-1")["migration"]["connectionReady"], true);
  EXPECT_EQ(post("reserve", reserveBody("testbed-1", '1')).status, 200);

  Json listed = Json::parse(admin("GET", "/v1/admin/leases").body);
  // Exactly one lease, so the reservation refused while the move was pending left nothing behind.
  ASSERT_EQ(listed["leases"].size(), 1u);
  EXPECT_EQ(listed["leases"][0]["state"], "active");
  EXPECT_EQ(listed["leases"][0]["deviceId"], d.id);
}

// A patch alters the reply on its way out, which lets a test give the host a lease its checks
// refuse without touching the grant.
TEST_F(Leases, PatchedLeasesLetTheHostsChecksBeReached) {
  ASSERT_EQ(post("migrate", migrateBody("testbed-1")).status, 200);
  // The patch names just the mtu within network, and the other network fields survive it, so
  // nested objects are merged and not replaced.
  addFault(R"({"target":"control","path":"/v1/connection/reserve","patch":{"network":{"mtu":1500}},"count":1})");
  FetchResult r = post("reserve", reserveBody("testbed-1", '1'));
  auto c = lease::decodeConfiguration(Json::parse(r.body));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Network.MTU, 1500);
  EXPECT_EQ(c->Network.IPv4, "10.77.0.2") << "the rest of the lease is the real one";
  // The reply decodes without trouble; it is Validate that turns down the MTU of 1500.
  EXPECT_TRUE(is(c->Validate(wallMs()), lease::errUnsupportedInterface));
  EXPECT_EQ(tb->leases().findLease(c->Attempt)->lease.Network.MTU, 1280) << "the grant itself is sound";
}

}  // namespace
}  // namespace kv::testbed
