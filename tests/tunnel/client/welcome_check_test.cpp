// The Welcome's checks, one row per check in the handshake's order (the loopback test runs the same
// rows through a real gateway), and what a Welcome that passes gives the session.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/transport/keys.h"
#include "host/tunnel/client/welcome_check.h"
#include "tests/support/renewal_offer.h"

namespace kv::tunnel {
namespace {

// The same session id that the renewal offer is made for, so an unchanged Welcome and its offer
// agree.
const std::string kSession = kv::test::kRenewalSession;

// Returns a new value on each call. The configuration and the Welcome's echo start out equal, and
// a case can then change the echo alone.
connectionlease::Configuration lease() { return kv::test::renewalLease(); }
using kv::test::renewalOffer;

// A Welcome every check passes for the configuration below.
Welcome goodWelcome(bool withLease) {
  Welcome w;
  w.version = kWelcomeVersion;
  w.session = kSession;
  w.ipv4 = "10.77.0.2";
  w.mtu = kTunnelMtu;
  w.lifetime_seconds = kLifetimeSeconds;
  w.rekey = std::string(kRekeyScheme);
  w.rekey_records = kRekeyRecords;
  w.ipv6 = "fd77:7674::2";
  // The echo and the renewal offer are added together, to go with a configuration that holds the
  // lease. Without it both stay unset.
  if (withLease) {
    w.connection = lease();
    w.gatewayRenewal = renewalOffer();
  }
  return w;
}

TEST(WelcomeCheck, EachCheckInItsOrderGivesItsOwnError) {
  // `change` spoils a Welcome that would otherwise pass. `want` comes after the members with
  // defaults, so a row has to spell those out to reach it; left out, it would be a null pointer,
  // which the loop below dereferences.
  struct Case {
    const char* why;
    std::function<void(Welcome&)> change;
    bool lease = false;
    bool ipv6 = false;
    std::string_view alpn = transport::kAlpnV3;
    const char* want;  // "": the Welcome passes
  };
  // The errors show the order: lease echo, renewal, rekey, addresses and limits, session id. Some
  // rows mark a boundary instead. A lifetime of 0 passes where 600 fails, and a wrong IPv6 address
  // matters only when the configuration enables IPv6. With no protocol agreed, rekey fields are
  // refused just as under v2.
  const Case cases[] = {
      {"echo missing", [](Welcome& w) { w.connection.reset(); }, true, false, transport::kAlpnV3,
       "connection lease welcome mismatch"},
      {"echo of another generation", [](Welcome& w) { w.connection->Generation = 8; }, true, false, transport::kAlpnV3,
       "connection lease welcome mismatch"},
      {"renewal for another session", [](Welcome& w) { w.gatewayRenewal->Session = std::string(32, 'f'); }, true,
       false, transport::kAlpnV3, "invalid gateway renewal evidence"},
      {"rekey scheme", [](Welcome& w) { w.rekey = "epoch-hkdf-sha512-v1"; }, false, false, transport::kAlpnV3,
       "rekey capability mismatch"},
      {"rekey records", [](Welcome& w) { w.rekey_records = 65536; }, false, false, transport::kAlpnV3,
       "rekey capability mismatch"},
      {"v2 with rekey", [](Welcome& w) { w.rekey.clear(); }, false, false, transport::kAlpnV2,
       "unnegotiated rekey capability"},
      {"v2 without rekey",
       [](Welcome& w) {
         // Both fields must go: the row before clears only the scheme, and the record count left
         // behind is enough to be refused under v2.
         w.rekey.clear();
         w.rekey_records = 0;
       },
       false, false, transport::kAlpnV2, ""},
      {"no protocol agreed", [](Welcome&) {}, false, false, "", "unnegotiated rekey capability"},
      {"version", [](Welcome& w) { w.version = 3; }, false, false, transport::kAlpnV3,
       "unexpected server configuration"},
      {"mtu", [](Welcome& w) { w.mtu = 1500; }, false, false, transport::kAlpnV3, "unexpected server configuration"},
      {"ipv4", [](Welcome& w) { w.ipv4 = "10.77.0.3"; }, false, false, transport::kAlpnV3,
       "unexpected server configuration"},
      {"ipv4 not canonical", [](Welcome& w) { w.ipv4 = "10.77.0.02"; }, false, false, transport::kAlpnV3,
       "unexpected server configuration"},
      {"lifetime 600", [](Welcome& w) { w.lifetime_seconds = 600; }, false, false, transport::kAlpnV3,
       "unexpected server configuration"},
      {"lifetime 0", [](Welcome& w) { w.lifetime_seconds = 0; }, false, false, transport::kAlpnV3, ""},
      {"ipv6 checked", [](Welcome& w) { w.ipv6 = "fd77:7674::9"; }, false, true, transport::kAlpnV3,
       "unexpected server configuration"},
      {"ipv6 ignored", [](Welcome& w) { w.ipv6 = "fd77:7674::9"; }, false, false, transport::kAlpnV3, ""},
      {"session", [](Welcome& w) { w.session = std::string(32, 'z'); }, false, false, transport::kAlpnV3,
       "invalid session"},
      // A Welcome that fails two checks gives the earlier one's error.
      {"echo before rekey",
       [](Welcome& w) {
         // Either change alone gives an error of its own, so the message tells which check came
         // first.
         w.connection.reset();
         w.rekey.clear();
       },
       true, false, transport::kAlpnV3, "connection lease welcome mismatch"},
      {"rekey before the address", [](Welcome& w) { w.rekey.clear(), w.ipv4 = "10.77.0.3"; }, false, false,
       transport::kAlpnV3, "rekey capability mismatch"},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ClientConfig config;
    config.ExpectedIP = *IpAddr::parse("10.77.0.2");
    if (c.lease) config.ConnectionLease = lease();
    config.EnableIPv6 = c.ipv6;
    // The lease flag goes to both sides, which makes the row's change the only difference between
    // the Welcome and what the configuration expects.
    Welcome w = goodWelcome(c.lease);
    c.change(w);
    // The time passed in is the clock's present one, so no time has gone by and the renewal window
    // cannot be what fails a row.
    auto checked = checkClientWelcome(w, config, c.alpn, clock.now(), clock);
    // Looks at the first character, since comparing `want` with "" would compare pointers. An
    // empty text means that the Welcome passes.
    if (*c.want == 0) {
      EXPECT_TRUE(checked.ok()) << checked.error().message();
    } else {
      // Stops the whole test if a bad Welcome passes, because there would be no error to read on
      // the next line. The trace set above names the row.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.want);
    }
  }
}

TEST(WelcomeCheck, APassingWelcomeGivesTheSessionItsKeysIdAndRenewal) {
  ManualClock clock;
  ClientConfig config;
  config.ExpectedIP = *IpAddr::parse("10.77.0.2");
  config.ConnectionLease = lease();
  auto checked = checkClientWelcome(goodWelcome(true), config, transport::kAlpnV3, clock.now(), clock);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_TRUE(checked->rekey);
  // The Welcome carries the session id as 32 hex digits, and the session gets it as 16 bytes, two
  // digits to a byte.
  EXPECT_EQ(checked->sid, (wire::SessionId{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                          0xcc, 0xdd, 0xee, 0xff}));
  EXPECT_NE(checked->renewal, nullptr);

  // Without a lease the gateway offers no renewal, and the session has none.
  config.ConnectionLease.reset();
  // The lease is gone from the configuration and the echo from the Welcome. Dropping the echo
  // alone would fail as a mismatch, as the first row of the table shows.
  checked = checkClientWelcome(goodWelcome(false), config, transport::kAlpnV3, clock.now(), clock);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(checked->renewal, nullptr);

  // A renewal window that ran out while the Welcome was on its way: the authorization expired.
  config.ConnectionLease = lease();
  // The offer is sound but is counted from a moment 61 seconds ago, with the clock itself unmoved.
  // The same Welcome passed above with no time elapsed, so age alone turns it down, and the error
  // differs from the one for invalid evidence.
  checked = checkClientWelcome(goodWelcome(true), config, transport::kAlpnV3, clock.now() - std::chrono::seconds(61),
                               clock);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "gateway authorization expired");
}

}  // namespace
}  // namespace kv::tunnel
