// The tunnel client's pure parts: the packet and address routines, the tunnel URL, the record-state
// check, the Welcome and lane-welcome decoders with the offer checks, gateway renewal on a manual
// clock, and the device reader's batches over a scripted device.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "host/base/encoding.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/executor.h"
#include "host/tunnel/client/renewal.h"
#include "host/tunnel/client/tun_device.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/dataplane/packets.h"
#include "host/tunnel/entry/run_client.h"
#include "tests/support/renewal_offer.h"
#include "tests/tunnel/dataplane/flow_packets.h"

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result without a check, so it is meant only for address literals that are
// known to parse.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// Gives a view into the string and copies nothing. A temporary passed as the argument lives until
// the end of the full expression, so the span may be handed straight to a call but must not be
// stored.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Checks that addresses are read from well-formed packets of both families, then that each
// malformed packet gives its exact error text. The texts are compared in full, so a change of
// wording in the packet routines has to be made here too.
TEST(TunnelPackets, AddressesOfPackets) {
  auto v4 = test::build(test::flowPacket{});
  auto a = ipPacket(v4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source.toString(), "10.77.0.2");
  EXPECT_EQ(a->destination.toString(), "93.184.216.34");
  auto v6 = test::build(test::v6(test::flowPacket{}));
  ASSERT_TRUE(ipPacket(v6));
  EXPECT_EQ(ipPacket(v6)->source.toString(), "fd77:7674::2");

  struct Case {
    std::vector<std::uint8_t> packet;
    const char* want;
  };
  test::flowPacket big;
  // With 40 bytes of headers this payload makes a packet of 1281 bytes, one more than the 1280
  // that the tunnel carries.
  big.payload = 1281 - 40;
  test::flowPacket badLength;
  badLength.lengthField = 60;
  test::flowPacket badHeader;
  // Four words are 16 bytes, less than the 20 bytes an IPv4 header needs at least.
  badHeader.ihlWords = 4;
  // The high half of the first byte gives the version. 0x45 is IPv4, and 19 bytes is one short of
  // its smallest header; 0x60 is IPv6, and 39 bytes is one short of its fixed 40. An empty packet
  // and version 5 (0x50) belong to neither family and get the IPv6 text.
  const Case cases[] = {
      {{}, "invalid IPv6 packet length or version"},
      {test::build(big), "invalid IPv4 packet"},
      {std::vector<std::uint8_t>(19, 0x45), "invalid IPv4 packet"},
      {test::build(badLength), "invalid IPv4 length"},
      {test::build(badHeader), "invalid IPv4 length"},
      {std::vector<std::uint8_t>(39, 0x60), "invalid IPv6 packet length or version"},
      {std::vector<std::uint8_t>(60, 0x50), "invalid IPv6 packet length or version"},
  };
  for (const auto& c : cases) {
    auto r = ipPacket(c.packet);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The IPv4-only routine must refuse a packet that is perfectly good IPv6, and with its own text
  // rather than the IPv6 one.
  EXPECT_EQ(ipv4(v6).error().message(), "invalid IPv4 packet");
}

TEST(TunnelPackets, TunnelIPv6AddressAndSourceCheck) {
  EXPECT_EQ(IPv6Lease(ip("10.77.0.5")).toString(), "fd77:7674::5");
  EXPECT_EQ(IPv6Lease(ip("10.0.0.200")).toString(), "fd77:7674::c8");
  EXPECT_EQ(IPv6Lease(ip("10.0.0.255")).toString(), "fd77:7674::ff");
  EXPECT_EQ(IPv6Lease(ip("10.0.0.0")).toString(), "fd77:7674::");
  EXPECT_EQ(IPv6Lease(ip("::ffff:10.77.0.9")).toString(), "fd77:7674::9");

  auto fromTunnel = test::build(test::flowPacket{});
  auto fromLease = test::build(test::v6(test::flowPacket{}));
  test::flowPacket other;
  other.src = {10, 77, 0, 3};
  const IpAddr v4 = ip("10.77.0.2");
  // The flag admits IPv6 sources and does not loosen the IPv4 check: the neighbour's packet fails
  // even with it set. Without an explicit IPv6 address the source must be the one derived from the
  // lease, here fd77:7674::2; an explicit address takes its place, so the derived source is then
  // refused. An empty packet has no source and fails.
  EXPECT_TRUE(validSourceDual(fromTunnel, v4, false, std::nullopt));
  EXPECT_FALSE(validSourceDual(test::build(other), v4, true, std::nullopt));
  EXPECT_FALSE(validSourceDual(fromLease, v4, false, std::nullopt));
  EXPECT_TRUE(validSourceDual(fromLease, v4, true, std::nullopt));
  EXPECT_FALSE(validSourceDual(fromLease, v4, true, ip("2001:db8::2")));
  EXPECT_FALSE(validSourceDual({}, v4, true, std::nullopt));
}

// A session id is 32 hex digits in either case, decoded to 16 bytes. The bad ones are empty, too
// short, one byte too long, and of the right length but with non-hex letters.
TEST(TunnelPackets, SessionIdsAndDeviceFailures) {
  auto id = sessionID("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(id);
  EXPECT_EQ(hexEncode(*id), "00112233445566778899aabbccddeeff");
  for (const char* bad : {"", "0011", "00112233445566778899aabbccddeeff00", "zz112233445566778899aabbccddeeff"}) {
    EXPECT_EQ(sessionID(bad).error().message(), "invalid session") << bad;
  }
  // The tag is the error's identity. Wrapping adds the device tag and text in front while the
  // cause can still be found with is(), so callers can test for either one.
  const ErrTag cause{"adapter gone"};
  Err e = clientDeviceFailure(Err::make(cause));
  EXPECT_EQ(e.message(), "TUN device error: adapter gone");
  EXPECT_TRUE(is(e, errTunDevice));
  EXPECT_TRUE(is(e, cause));
  EXPECT_EQ(clientDeviceFailure(e).message(), e.message()) << "a device failure is not wrapped twice";
}

// The rebuilt query is sorted by key. The lease's attempt replaces the stale
// connection_attempt=old instead of standing beside it, escapes come out in upper case (%2f
// becomes %2F), and the plus sign and the tilde stay as they were.
TEST(TunnelURL, QueryCarriesTheSessionsOptionsInKeyOrder) {
  ClientConfig c;
  c.URL = "wss://gw.example.net:8443/v1/tunnel?z=1&connection_attempt=old&a=b+c&q=x%2fy%c3%a9~";
  connectionlease::Configuration lease;
  lease.Attempt = std::string(64, 'f');
  // The attempt and protocol parameters come from this lease; a configuration without a lease or a
  // modern session adds no parameters, as the next URL shows.
  c.ConnectionLease = lease;
  c.ModernSession = true;
  auto u = tunnelURL(c);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u, "wss://gw.example.net:8443/v1/tunnel?a=b+c&connection_attempt=" + lease.Attempt +
                    "&connection_protocol=connection-lease-v1&gateway_renewal=gateway-renewal-v1"
                    "&primary_resume=primary-resume-v1&q=x%2Fy%C3%A9~&z=1");
  c = ClientConfig{};
  c.URL = "wss://gw.example.net/v1/tunnel";
  EXPECT_EQ(*tunnelURL(c), "wss://gw.example.net/v1/tunnel");
  // In order: plain ws, a different scheme, userinfo, an empty host, and text that is no URL. All
  // give the same message, so it does not tell which rule was broken.
  for (const char* bad : {"ws://gw.example.net/v1/tunnel", "https://gw.example.net/", "wss://u@gw.example.net/",
                          "wss:///v1/tunnel", "not a url"}) {
    EXPECT_EQ(tunnelURL(ClientConfig{.URL = bad}).error().message(), "a wss URL without userinfo is required")
        << bad;
  }
  // A trailing slash on the path is folded into the added segment, so no double slash appears, and
  // the query is kept behind the new path.
  EXPECT_EQ(*laneURL("wss://gw.example.net/v1/tunnel/?a=1"), "wss://gw.example.net/v1/tunnel/lane?a=1");
  EXPECT_EQ(*laneURL("wss://gw.example.net/v1/tunnel"), "wss://gw.example.net/v1/tunnel/lane");
}

// Starts from one valid state for each protocol and changes it case by case, so that a refusal can
// be traced to the change. Version 3 needs rekeying and may have several lanes; version 2 has one
// lane, no rekeying and stays at epoch 1.
TEST(TunnelRecordState, ValidOnlyWhenItsProtocolAllowsIt) {
  RecordState v3;
  v3.Channels = 2;
  // The three values are the send epoch, the receive epoch and the records left to send, as the
  // JSON below shows. The state's own three fields repeat those of lane 0.
  v3.Lanes[0] = {1, 1, 1'048'576};
  v3.Lanes[1] = {2, 1, 10};
  v3.Protocol = "veltrand/3";
  v3.Enabled = true;
  v3.TxEpoch = v3.RxEpoch = 1;
  v3.TxRemaining = 1'048'576;
  RecordState v2;
  v2.Channels = 1;
  // Version 2 cannot change keys, and its one epoch starts with 16,777,216 records, sixteen times
  // the 1,048,576 of version 3.
  v2.Lanes[0] = {1, 1, 16'777'216};
  v2.Protocol = "veltrand/2";
  v2.TxEpoch = v2.RxEpoch = 1;
  v2.TxRemaining = 16'777'216;
  struct Case {
    const char* why;
    std::function<void(RecordState&)> change;
    bool fromV3;
    bool valid;
  };
  // The lane cases work from both sides of the count of two: slot 2 must stay zero because it is
  // not in use, and slot 1 must have both epochs set because it is. The record cases go one past
  // the budget, to 1,048,577.
  const Case cases[] = {
      {"v3 as made", [](RecordState&) {}, true, true},
      {"v2 as made", [](RecordState&) {}, false, true},
      {"all zero", [](RecordState& s) { s = RecordState{}; }, true, false},
      {"v2 with two lanes", [](RecordState& s) { s.Channels = 2, s.Lanes[1] = {1, 1, 1}; }, false, false},
      {"v2 with rekey", [](RecordState& s) { s.Enabled = true; }, false, false},
      {"v2 past epoch 1", [](RecordState& s) { s.TxEpoch = 2; }, false, false},
      {"v3 one record too many", [](RecordState& s) { s.TxRemaining = 1'048'577; }, true, false},
      {"v3 lane past its budget", [](RecordState& s) { s.Lanes[1].TxRemaining = 1'048'577; }, true, false},
      {"v3 without rekey", [](RecordState& s) { s.Enabled = false; }, true, false},
      {"a lane beyond the count", [](RecordState& s) { s.Lanes[2].TxEpoch = 1; }, true, false},
      {"a counted lane without keys", [](RecordState& s) { s.Lanes[1].RxEpoch = 0; }, true, false},
      {"five lanes", [](RecordState& s) { s.Channels = 5; }, true, false},
      {"admission over its credit", [](RecordState& s) { s.AdmissionPeak = 993; }, true, false},
      {"negative waits", [](RecordState& s) { s.AdmissionWaits = -1; }, true, false},
      {"no protocol", [](RecordState& s) { s.Protocol.clear(); }, true, false},
  };
  for (const auto& c : cases) {
    // Works on a copy, so that one case's change does not leak into the next.
    RecordState s = c.fromV3 ? v3 : v2;
    c.change(s);
    EXPECT_EQ(s.Valid(), c.valid) << c.why;
  }
  // All four lane slots are written, the unused ones as zeros, so a reader of the JSON has to go
  // by wssChannelCount. The admission fields, which this state leaves alone, do not appear in the
  // text. The comparison is of exact text and so pins the order of the keys as well.
  auto j = toJson(v3);
  EXPECT_EQ(dumpJson(j),
            R"({"wssChannelCount":2,"lanes":[{"txKeyEpoch":1,"rxKeyEpoch":1,"txRecordsRemaining":1048576},)"
            R"({"txKeyEpoch":2,"rxKeyEpoch":1,"txRecordsRemaining":10},{"txKeyEpoch":0,"rxKeyEpoch":0,)"
            R"("txRecordsRemaining":0},{"txKeyEpoch":0,"rxKeyEpoch":0,"txRecordsRemaining":0}],)"
            R"("negotiatedProtocol":"veltrand/3","rekeyEnabled":true,"txKeyEpoch":1,"rxKeyEpoch":1,)"
            R"("txRecordsRemaining":1048576})");
}

// Unknown keys such as "future" are skipped, and an offer given as null counts as absent, just
// like one that is left out. A known key with a value of the wrong type fails the whole message.
TEST(TunnelWelcome, DecodesStrictlyAndIgnoresWhatItDoesNotKnow) {
  auto w = decodeWelcome(bytesOf(
      R"({"version":2,"session":"00112233445566778899aabbccddeeff","ipv4":"10.77.0.2","mtu":1280,)"
      R"("lifetime_seconds":900,"rekey":"epoch-hkdf-sha256-v1","rekey_records":1048576,"future":{"x":1},)"
      R"("parallel_wss":{"version":1,"max_lanes":3,"token":"ab"},"primary_resume":null,)"
      R"("connection":{"protocol":"connection-lease-v1","attemptId":"a","epoch":1,"generation":2,)"
      R"("network":{"ipv4":"10.77.0.2","ipv4Prefix":24,"dnsServers":["10.77.0.1"],"mtu":1280}}})"));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->version, 2);
  EXPECT_EQ(w->rekey_records, 1'048'576u);
  ASSERT_TRUE(w->parallel_wss);
  EXPECT_EQ(w->parallel_wss->max_lanes, 3);
  EXPECT_FALSE(w->primary_resume);
  ASSERT_TRUE(w->connection);
  EXPECT_EQ(w->connection->Network.DNS.size(), 1u);
  EXPECT_FALSE(w->gatewayRenewal);

  // Some of these are close to valid: 1e3 is a whole number but is refused for its exponent form,
  // -1 does not fit an unsigned count, and the last two are an unclosed object and a string with a
  // byte that is not UTF-8. Wrong types are tried inside the nested offers too, so strictness does
  // not stop at the top level.
  for (const char* bad : {
           R"([])", R"("welcome")", R"({"version":"2"})", R"({"version":2.5})", R"({"mtu":1e3})",
           R"({"rekey_records":-1})", R"({"session":5})", R"({"parallel_wss":[]})",
           R"({"parallel_wss":{"max_lanes":"3"}})", R"({"primary_resume":{"window_seconds":true}})",
           R"({"quic_probe":{"port":"443"}})", R"({"connection":{"epoch":"1"}})",
           R"({"gatewayRenewal":{"sequence":"1"}})", R"({"version":2)", "{\"ipv4\":\"\xff\"}",
       }) {
    EXPECT_FALSE(decodeWelcome(bytesOf(bad))) << bad;
  }
}

// Covers the lane request as exact text, the lane welcome with the same strictness about types,
// and the bytes of the commit record.
TEST(TunnelWelcome, LaneMessages) {
  laneRequest r;
  r.primary_session = "00112233445566778899aabbccddeeff";
  r.token = "ab";
  r.index = 2;
  auto text = encodeLaneRequest(r);
  // The generation and probe epoch are still zero here and are left out of the text. The version
  // was not set by the test, so its 1 is the default of the type.
  EXPECT_EQ(std::string(text.begin(), text.end()),
            R"({"version":1,"primary_session":"00112233445566778899aabbccddeeff","token":"ab","index":2})");
  r.generation = 7;
  r.quic_probe_epoch = 3;
  text = encodeLaneRequest(r);
  // Once set, both fields appear, the probe epoch ahead of the version and the generation at the
  // end.
  EXPECT_EQ(std::string(text.begin(), text.end()),
            R"({"quic_probe_epoch":3,"version":1,"primary_session":"00112233445566778899aabbccddeeff",)"
            R"("token":"ab","index":2,"generation":7})");

  auto w = decodeLaneWelcome(bytesOf(
      R"({"version":1,"session":"ff","primary_session":"00","index":1,"max_lanes":3,"generation":4,)"
      R"("rekey":"epoch-hkdf-sha256-v1","rekey_records":1048576,"quic_streams":4})"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->generation, 4u);
  EXPECT_EQ(w->quic_streams, 4);
  EXPECT_FALSE(decodeLaneWelcome(bytesOf(R"({"index":"1"})")));
  EXPECT_FALSE(decodeLaneWelcome(bytesOf(R"({"generation":-1})")));
  EXPECT_FALSE(decodeLaneWelcome(bytesOf(R"(1)")));
  // Eleven ASCII bytes, four zeros and the argument in the last byte make up the 16 bytes.
  EXPECT_EQ(laneCommitRecord(2), (std::array<std::uint8_t, 16>{'v', 't', '-', 'l', 'a', 'n', 'e', 's', '-', 'v', '1',
                                                               0, 0, 0, 0, 2}));
}

// Checks two levels: whether a parallel offer may be used at all, and whether it and the resume
// offer together amount to a modern session, which asks for more.
TEST(TunnelWelcome, ParallelAndMultipathOffers) {
  parallelOffer ok;
  ok.version = 1;
  ok.max_lanes = 4;
  ok.token = std::string(64, 'a');
  struct Case {
    const char* why;
    std::function<void(parallelOffer&)> change;
    bool rekey;
    bool valid;
  };
  // Two and four lanes pass while one and five fail on either side. The token must be 64
  // lower-case hex digits, and a good offer is still refused when the session has no rekeying.
  const Case cases[] = {
      {"as offered", [](parallelOffer&) {}, true, true},
      {"two lanes", [](parallelOffer& o) { o.max_lanes = 2; }, true, true},
      {"one lane", [](parallelOffer& o) { o.max_lanes = 1; }, true, false},
      {"five lanes", [](parallelOffer& o) { o.max_lanes = 5; }, true, false},
      {"version 2", [](parallelOffer& o) { o.version = 2; }, true, false},
      {"upper-case token", [](parallelOffer& o) { o.token = std::string(64, 'A'); }, true, false},
      {"short token", [](parallelOffer& o) { o.token = std::string(62, 'a'); }, true, false},
      {"without rekey", [](parallelOffer&) {}, false, false},
  };
  for (const auto& c : cases) {
    parallelOffer o = ok;
    c.change(o);
    // An empty Err means the offer was accepted, hence the negation when it is compared with the
    // expected validity.
    Err e = validateClientParallelOffer(o, c.rekey);
    EXPECT_EQ(!e, c.valid) << c.why;
    if (e) {
      EXPECT_EQ(e.message(), "invalid parallel WSS offer") << c.why;
    }
  }
  // No offer is not an error, even without rekeying: there is nothing to check.
  EXPECT_FALSE(validateClientParallelOffer(std::nullopt, false));

  parallelOffer p = ok;
  p.flow_retirement = "flow-retire-v2";
  p.late_join = "flow-late-v1";
  p.lane_recovery = "lane-replace-v1";
  primaryResumeOffer r{"primary-resume-v1", std::string(64, 'b'), 20};
  EXPECT_TRUE(modernOffer(p, r, true));
  EXPECT_FALSE(modernOffer(p, r, false));
  EXPECT_FALSE(modernOffer(std::nullopt, r, true));
  // Applies one change to fresh copies of the two good offers and asks again, so each refusal
  // below has a single cause.
  auto without = [&](auto change) {
    parallelOffer q = p;
    primaryResumeOffer s = r;
    change(q, s);
    return modernOffer(q, s, true);
  };
  // The resume window must be exactly 20 seconds; one less and one more both fail.
  EXPECT_FALSE(without([](parallelOffer&, primaryResumeOffer& s) { s.window_seconds = 19; }));
  EXPECT_FALSE(without([](parallelOffer&, primaryResumeOffer& s) { s.window_seconds = 21; }));
  EXPECT_FALSE(without([](parallelOffer&, primaryResumeOffer& s) { s.secret.resize(62); }));
  EXPECT_FALSE(without([](parallelOffer&, primaryResumeOffer& s) { s.capability = "Primary-Resume-v1"; }));
  // Stricter than the parallel check, which takes an offer of two lanes: three are not enough for
  // a modern session.
  EXPECT_FALSE(without([](parallelOffer& q, primaryResumeOffer&) { q.max_lanes = 3; }));
  EXPECT_FALSE(without([](parallelOffer& q, primaryResumeOffer&) { q.lane_recovery.clear(); }));
}

// ---- gateway renewal ----

class GatewayRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    lease = kv::test::renewalLease();
    offer = kv::test::renewalOffer();
  }

  // Uses EXPECT because the ASSERT macros return without a value and this function returns a
  // pointer. A failure is recorded and gives null.
  std::shared_ptr<clientGatewayRenewal> make(MonoTime start) {
    auto r = newClientGatewayRenewal(offer, lease, session, start, clock);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  // The gateway's answer to the pending renewal `sent`.
  std::vector<std::uint8_t> ackOf(const std::vector<std::uint8_t>& sent, std::int64_t windowMs = 60'000) {
    // Starts from the client's own record, so the sequence, nonce and scope match what is pending,
    // and fills in what the gateway supplies. The client uses only the length of the window:
    // IssuedAt is an arbitrary 5,000,000, and ValidUntil lies windowMs after it.
    auto r = *connectionlease::ParseRenewal(sent);
    r.Challenge = std::string(32, 'd');
    r.IssuedAt = 5'000'000;
    r.ValidUntil = r.IssuedAt + windowMs;
    return *r.Record();
  }

  const std::string session = kv::test::kRenewalSession;
  connectionlease::Configuration lease;
  connectionlease::Renewal offer;
  // Time moves only through advance(), so deadlines can be compared exactly and no test here
  // waits.
  ManualClock clock;
};

// No offer succeeds with a null pointer, meaning the session has no renewal; that is different
// from an offer that fails its checks.
TEST_F(GatewayRenewal, OffersAreCheckedAgainstTheLeaseAndSession) {
  EXPECT_FALSE(*newClientGatewayRenewal(std::nullopt, lease, session, clock.now(), clock));
  struct Case {
    const char* why;
    std::function<void(connectionlease::Renewal&)> change;
  };
  // Each case changes one field of the good offer. The window may be 60,000 ms at most, so 60,001
  // is the first length refused.
  const Case cases[] = {
      {"another session", [](auto& o) { o.Session = std::string(32, 'e'); }},
      {"another attempt", [](auto& o) { o.Attempt = std::string(64, 'b'); }},
      {"another epoch", [](auto& o) { o.Epoch = 4; }},
      {"another generation", [](auto& o) { o.Generation = 8; }},
      {"a window of 60,001 ms", [](auto& o) { o.ValidUntil = o.IssuedAt + 60'001; }},
      {"a short challenge", [](auto& o) { o.Challenge.resize(31); }},
  };
  for (const auto& c : cases) {
    auto o = offer;
    c.change(o);
    auto r = newClientGatewayRenewal(o, lease, session, clock.now(), clock);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message(), "invalid gateway renewal evidence") << c.why;
  }
  // The offer is checked against the lease, so without a lease even a good offer is an error.
  EXPECT_EQ(newClientGatewayRenewal(offer, std::nullopt, session, clock.now(), clock).error().message(),
            "invalid gateway renewal evidence");
  // The window counts from when the Welcome began to be read.
  auto late = newClientGatewayRenewal(offer, lease, session, clock.now() - 60s, clock);
  // Starting 60 s back puts the deadline exactly at the present, and reaching the deadline already
  // counts as expired.
  EXPECT_EQ(late.error().message(), "gateway authorization expired");
}

// Timeline from the start: the request goes out at 30 s, again at 35 s, and the answer comes at
// 35.5 s. The deadline moves from 60 s to 90 s.
TEST_F(GatewayRenewal, RenewsAtHalfTheWindowResendsAndAppliesTheAnswer) {
  const MonoTime start = clock.now();
  auto r = make(start);
  EXPECT_EQ(r->deadline(), start + 60s);
  clock.advance(29'999ms);
  // A step gives a result around an optional record: the outer dereference takes the result, and
  // an empty optional means nothing is due yet. At 29,999 ms it is still one millisecond early.
  EXPECT_FALSE(*r->step(clock.now()));
  clock.advance(1ms);
  auto first = **r->step(clock.now());
  auto sent = *connectionlease::ParseRenewal(first);
  EXPECT_EQ(sent.Sequence, 6);
  // The challenge last received becomes the nonce of the next request, which ties the request to
  // that offer. The fields checked below are the gateway's to fill in and are sent empty or zero.
  EXPECT_EQ(sent.Nonce, offer.Challenge);
  EXPECT_TRUE(sent.Challenge.empty() && sent.Node.empty() && sent.Instance.empty());
  EXPECT_EQ(sent.IssuedAt, 0);
  const MonoTime firstSent = clock.now();
  // Unanswered, the same record goes again every 5 s.
  clock.advance(5s);
  EXPECT_EQ(**r->step(clock.now()), first);

  // Stale or foreign answers change nothing; an answer outside the offer's scope ends it.
  auto stale = *connectionlease::ParseRenewal(ackOf(first));
  stale.Sequence = 5;
  // An answer with an old sequence is consumed without an error. Bytes that are not a renewal
  // record at all come back as not handled, which leaves them to the caller.
  EXPECT_TRUE(gatewayRenewalAck(r.get(), *stale.Record(), clock.now()).handled);
  EXPECT_FALSE(gatewayRenewalAck(r.get(), *stale.Record(), clock.now()).err);
  EXPECT_FALSE(gatewayRenewalAck(r.get(), bytesOf(std::string(16, 'h')), clock.now()).handled);

  clock.advance(500ms);
  auto applied = gatewayRenewalAck(r.get(), ackOf(first), clock.now());
  EXPECT_TRUE(applied.handled);
  EXPECT_FALSE(applied.err);
  EXPECT_EQ(r->deadline(), firstSent + 60s) << "the new window counts from the first send";
  // Renewal is next due half of the 60 s window after the answer arrived, at 65.5 s, although the
  // deadline itself counts from the first send.
  EXPECT_EQ(r->next(), clock.now() + 30s);
  EXPECT_FALSE(*r->step(clock.now()));

  auto snap = r->snapshot();
  // Two sends and the applied answer; the stale and the foreign ones leave no event.
  EXPECT_EQ(snap.Total, 3u);
  EXPECT_EQ(snap.Events[0].Event, "request");
  EXPECT_EQ(snap.Events[2].Event, "ack_applied");
  EXPECT_EQ(snap.Events[2].Sequence, 6);
  // Of the 60 s since the first send, 5 s passed before the resend and 0.5 s more before the
  // answer, so 54,500 ms remain.
  EXPECT_EQ(snap.Events[2].RemainingMS, 60'000 - 5'500);
}

// Each block makes a new renewal starting at the current time, because the clock is shared and
// keeps the time that earlier blocks added.
TEST_F(GatewayRenewal, FailuresEndTheSessionWithTheirIdentity) {
  {
    auto r = make(clock.now());
    clock.advance(60s);
    auto e = r->step(clock.now());
    EXPECT_EQ(e.error().message(), "gateway authorization expired");
    EXPECT_EQ(r->snapshot().Events[0].Event, "expired");
  }
  {
    auto r = make(clock.now());
    clock.advance(30s);
    auto sent = **r->step(clock.now());
    auto bad = *connectionlease::ParseRenewal(ackOf(sent));
    // The sequence and nonce still match, so this is not passed over like a stale answer: a
    // changed authorization epoch is a scope error and is returned to the caller.
    bad.AuthEpoch = 2;
    auto a = gatewayRenewalAck(r.get(), *bad.Record(), clock.now());
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.err.message(), "invalid gateway renewal evidence");
    EXPECT_EQ(r->snapshot().Events[1].Event, "ack_scope_invalid");
  }
  {
    auto r = make(clock.now());
    clock.advance(30s);
    auto sent = **r->step(clock.now());
    clock.advance(1s);
    // A window shorter than the time since the first send is over before it applies.
    auto a = gatewayRenewalAck(r.get(), ackOf(sent, 500), clock.now());
    // The 500 ms window ended half a second before the answer came. The old window still had 29 s
    // left, but the new one decides.
    EXPECT_EQ(a.err.message(), "gateway authorization expired");
  }
  // The prefix up to and including the colon marks a renewal record. With no renewal in the
  // session such a record is an error, while the same text without the colon is not handled.
  auto noClient = gatewayRenewalAck(nullptr, bytesOf("vt-renew-v1:{}"), clock.now());
  EXPECT_TRUE(noClient.handled);
  EXPECT_EQ(noClient.err.message(), "invalid gateway renewal evidence");
  EXPECT_FALSE(gatewayRenewalAck(nullptr, bytesOf("vt-renew-v1"), clock.now()).handled);
}

// After a refused send the next try comes in 1 s instead of 5 s, for three refusals in a row; the
// fourth falls back to the 5 s interval. All of it happens within 34 s, well inside the 60 s
// window.
TEST_F(GatewayRenewal, RefusedQueueingRetriesQuicklyThreeTimes) {
  auto r = make(clock.now());
  clock.advance(30s);
  ASSERT_TRUE(*r->step(clock.now()));
  for (int i = 0; i < 3; ++i) {
    r->submitted(clock.now(), false);
    EXPECT_EQ(r->next(), clock.now() + 1s) << i;
    clock.advance(1s);
    ASSERT_TRUE(*r->step(clock.now()));
  }
  r->submitted(clock.now(), false);
  EXPECT_EQ(r->next(), clock.now() + 5s);
  // The observation keeps the last eight events.
  auto snap = r->snapshot();
  // One request, then three pairs of a refusal and a new request, then the last refusal: 1 + 6 + 1
  // = 8, which just fills the snapshot.
  EXPECT_EQ(snap.Count, 8u);
  EXPECT_EQ(snap.Total, 8u);
  for (int i = 0; i < 3; ++i) r->submitted(clock.now(), true);
  snap = r->snapshot();
  // Three more events push out the oldest three. The order was request, rejected, request,
  // rejected, so the snapshot now opens with a rejection.
  EXPECT_EQ(snap.Total, 11u);
  EXPECT_EQ(snap.Events[0].Event, "admission_rejected") << "the fourth event opens the snapshot";
  EXPECT_EQ(snap.Events[7].Event, "admitted");
}

// A device whose reads follow a script: packets, a "nothing ready" for the non-waiting read (a
// waiting read passes over it), a read error, and a hold that a waiting read blocks on until the
// test lets it go.
class scriptedDevice final : public Device {
 public:
  struct step {
    enum kind { packet, gap, error, hold } what = packet;
    std::uint8_t tag = 0;  // a packet's one byte
  };
  explicit scriptedDevice(std::vector<step> script) : script_(script.begin(), script.end()) {}

  // Opens the hold for good: nothing sets held_ again, so a later hold in the script would not
  // block.
  void letGo() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool blockedInRead() {
    std::lock_guard lock(mu_);
    return blocked_;
  }

  Err Close() override { return {}; }
  // The waiting read. It goes through the script until it has a packet, an error or the end, and
  // reports the end as EOF. The buffer must have room for at least one byte.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (script_.empty()) return Err::make(errEOF);
      step s = script_.front();
      if (s.what == step::hold) {
        // Set under the mutex, which the wait then releases, so a test that sees the flag knows
        // the reader has reached the hold. The hold stays at the front of the script until the
        // wait ends.
        blocked_ = true;
        cv_.wait(lock, [&] { return !held_; });
        blocked_ = false;
        script_.pop_front();
        continue;
      }
      script_.pop_front();
      if (s.what == step::gap) continue;
      if (s.what == step::error) return Err::make("adapter gone");
      buffer[0] = s.tag;
      return std::size_t{1};
    }
  }
  // The non-waiting read. A hold is left in place and the end of the script is not reported, so
  // both are met by the next waiting read; a gap is used up, giving exactly one "nothing ready".
  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    if (script_.empty() || script_.front().what == step::hold) return std::optional<std::size_t>();
    step s = script_.front();
    script_.pop_front();
    if (s.what == step::gap) return std::optional<std::size_t>();
    if (s.what == step::error) return Err::make("adapter gone");
    buffer[0] = s.tag;
    return std::optional<std::size_t>(1);
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return packet.size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<step> script_;
  bool held_ = true;
  bool blocked_ = false;
};

// Packets read in batches across the batch size and the queue's room arrive once each and in
// order; a lone packet goes on while the reader waits for the next; a failing non-waiting read
// reports its error only after the packets read before it have gone on.
TEST(TunnelDeviceReader, BatchesKeepOrderAndDoNotHoldPackets) {
  using step = scriptedDevice::step;
  std::vector<step> script;
  std::uint8_t tag = 0;
  // Tags count up across all calls, so a packet's tag is its position in the whole script, modulo
  // 256.
  auto packets = [&](int n) {
    for (int i = 0; i < n; ++i) script.push_back({step::packet, tag++});
  };
  packets(static_cast<int>(kUplinkBatch) + 1);  // a full batch and one over
  script.push_back({step::gap});
  packets(1);  // alone before the hold
  script.push_back({step::hold});
  packets(static_cast<int>(kUplinkBatch));  // exactly one batch
  script.push_back({step::gap});
  packets(5);
  script.push_back({step::error});  // from the non-waiting read, after 4 more packets
  auto device = std::make_shared<scriptedDevice>(script);

  Channel<packetPayload> queue(8);  // less room than a batch
  Channel<Err> errors(1);
  std::mutex mu;
  std::vector<std::string> reported;
  deviceThread reader;
  WithCancel run = withCancel(Context());
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes everything as parameters: those are copied into the
  // coroutine's frame, while captures would live in the lambda object, a temporary that is gone
  // once this statement ends. The raw pointers refer to locals of the test, which must outlive the
  // reader.
  spawn(reader.executor(), [](std::shared_ptr<Device> d, Context c, Channel<packetPayload>* q, Channel<Err>* e,
                              std::mutex* m, std::vector<std::string>* rep,
                              std::shared_ptr<std::atomic<bool>> f) -> boost::asio::awaitable<void> {
    co_await readClientDevice(d, c, *q, *e, [m, rep](const Err& err) {
      std::lock_guard lock(*m);
      rep->push_back(err.message());
    });
    f->store(true);
  }(device, run.ctx, &queue, &errors, &mu, &reported, finished));

  std::vector<std::uint8_t> got;
  // Drains the queue until enough packets have come or about 10 s have passed, so a stuck reader
  // fails the test instead of hanging it. Draining matters here: the queue has less room than a
  // batch and the reader needs the space. The total is returned and may exceed the count, which
  // the equality checks would catch.
  auto takeUntil = [&](std::size_t count) {
    for (int i = 0; i < 10'000 && got.size() < count; ++i) {
      while (auto p = queue.tryReceive()) {
        EXPECT_EQ(p->data.size(), 1u);
        got.push_back(p->data[0]);
      }
      if (got.size() < count) std::this_thread::sleep_for(1ms);
    }
    return got.size();
  };
  // The full batch, the one over it and the lone packet.
  const std::size_t beforeHold = kUplinkBatch + 2;
  ASSERT_EQ(takeUntil(beforeHold), beforeHold) << "the packet before the hold was kept back";
  EXPECT_TRUE(device->blockedInRead());
  device->letGo();
  const std::size_t all = beforeHold + kUplinkBatch + 5;
  ASSERT_EQ(takeUntil(all), all);
  // Each tag must equal its position, so a lost, repeated or reordered packet shows at the first
  // place where it matters.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << i;
  for (int i = 0; i < 10'000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(finished->load());
  EXPECT_EQ(queue.size(), 0u);
  auto e = errors.tryReceive();
  ASSERT_TRUE(e.has_value());
  // The script is empty after the error, so another waiting read would have given EOF. The same
  // error reaches the channel and the callback, each once.
  EXPECT_EQ(e->message(), "adapter gone");
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"adapter gone"}));
}

// A ring that hands out packets of the given sizes, each filled with its index, then reports the
// stop: what the real ring device makes of them is what the reader sees.
class sizedRing final : public tun::PacketRing {
 public:
  explicit sizedRing(std::vector<std::size_t> sizes) : sizes_(sizes.begin(), sizes.end()) {}
  // Returns the true size even when the packet does not fit, and then writes nothing. The index
  // goes up for such packets as well, so the fill byte of later ones shows which were skipped.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    if (sizes_.empty()) return std::optional<std::size_t>();
    const std::size_t n = sizes_.front();
    sizes_.pop_front();
    if (n <= buffer.size()) std::fill_n(buffer.begin(), n, static_cast<std::uint8_t>(index_));
    ++index_;
    return std::optional<std::size_t>(n);
  }
  // False while packets remain; true once they are gone, which stands for the stop.
  Result<bool> waitReadable() override { return sizes_.empty(); }
  Result<bool> trySend(std::span<const std::uint8_t>) override { return true; }
  Result<bool> waitStop(std::chrono::milliseconds) override { return true; }
  void signalStop() override {}
  void release() override {}
  Result<std::uint32_t> interfaceIndex() override { return 1u; }

 private:
  std::deque<std::size_t> sizes_;
  int index_ = 0;
};

// Packets land in pool buffers of the tunnel MTU: one the device finds larger is dropped there, and
// the reader goes on with the next; the largest that fits arrives whole.
TEST(TunnelDeviceReader, PacketsOverTheMtuAreDroppedAndReadingGoesOn) {
  // 1280 is the largest size that fits and 1281 the first that does not. Small packets follow each
  // oversized one to show that reading goes on.
  auto device = std::make_shared<tunDevice>(tun::newRingDevice(
      std::make_unique<sizedRing>(std::vector<std::size_t>{1280, 1281, 64, 65535, 20})));
  // Has room for every packet of the ring, so the reader can finish before the test takes anything
  // out.
  Channel<packetPayload> queue(8);
  Channel<Err> errors(1);
  deviceThread reader;
  WithCancel run = withCancel(Context());
  auto finished = std::make_shared<std::atomic<bool>>(false);
  spawn(reader.executor(), [](std::shared_ptr<Device> d, Context c, Channel<packetPayload>* q, Channel<Err>* e,
                              std::shared_ptr<std::atomic<bool>> f) -> boost::asio::awaitable<void> {
    co_await readClientDevice(d, c, *q, *e, nullptr);
    f->store(true);
  }(device, run.ctx, &queue, &errors, finished));
  for (int i = 0; i < 10'000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(finished->load());
  std::vector<std::pair<std::size_t, std::uint8_t>> got;
  while (auto p = queue.tryReceive()) {
    ASSERT_FALSE(p->data.empty());
    // All bytes must equal the first one, so a packet that was only partly filled would be
    // noticed.
    EXPECT_EQ(std::count(p->data.begin(), p->data.end(), p->data[0]), static_cast<std::ptrdiff_t>(p->data.size()));
    got.emplace_back(p->data.size(), p->data[0]);
  }
  // The fill bytes 0, 2 and 4 are positions in the ring; 1 and 3 were the packets of 1281 and
  // 65535 bytes.
  const std::vector<std::pair<std::size_t, std::uint8_t>> want{{1280, 0}, {64, 2}, {20, 4}};
  EXPECT_EQ(got, want);
  auto e = errors.tryReceive();
  ASSERT_TRUE(e.has_value());
  // The dropped packets cause no error of their own: the only one is the EOF that the ring's stop
  // turns into.
  EXPECT_TRUE(is(*e, errEOF)) << e->message();
  run.cancel();
}

}  // namespace
}  // namespace kv::tunnel
