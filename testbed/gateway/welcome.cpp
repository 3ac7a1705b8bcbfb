/*
 * Assembles the Welcome as a single JSON object from the values a session settled, where a fault
 * that is set replaces the true value of its field. Optional parts are left out entirely when they
 * don't apply, so an absent key means not offered. The helpers only shape the nested offers;
 * buildWelcome decides which of them go in.
 */
#include "testbed/gateway/welcome.h"

namespace kv::testbed {

namespace {

OrderedJson parallelOffer(const welcomeSession& s) {
  OrderedJson p = OrderedJson::object();
  p["version"] = kParallelVersion;
  p["max_lanes"] = s.maxLanes;
  p["token"] = s.laneToken;
  if (s.modern) {
    p["flow_retirement"] = "flow-retire-v2";
    p["late_join"] = "flow-late-v1";
    p["lane_recovery"] = "lane-replace-v1";
  }
  return p;
}

OrderedJson quicOffer(const welcomeSession::quicOffer& quic) {
  OrderedJson q = OrderedJson::object();
  q["version"] = kQuicOfferVersion;
  q["port"] = quic.port;
  q["token"] = quic.token;
  q["route_probe"] = "primary-epoch-once-v1";
  q["data"] = "veltrand-data-stream/1";
  q["stream_pool"] = "quic-four-streams-v1";
  q["stream_routing"] = "quic-child-load-v1";
  return q;
}

OrderedJson resumeOffer(const std::string& secret) {
  OrderedJson r = OrderedJson::object();
  r["capability"] = kPrimaryResume;
  r["secret"] = secret;
  r["window_seconds"] = kResumeWindowSeconds;
  return r;
}

}  // namespace

OrderedJson buildWelcome(const welcomeSession& s, const TunnelFaults& f) {
  OrderedJson w = OrderedJson::object();
  w["version"] = f.version.value_or(kWelcomeVersion);
  w["session"] = f.session.value_or(s.session);
  w["ipv4"] = f.ipv4.value_or(s.ipv4);
  // A fault address adds the key even to a session without IPv6, and an engaged but empty one is
  // written as an empty string.
  if (f.ipv6 || !s.ipv6.empty()) w["ipv6"] = f.ipv6.value_or(s.ipv6);
  w["mtu"] = f.mtu.value_or(kWelcomeMtu);
  w["lifetime_seconds"] = f.lifetime.value_or(kWelcomeLifetime);
  if (s.rekey || f.rekey) w["rekey"] = f.rekey.value_or(std::string(kRekeyScheme));
  // Tested apart from the scheme, so a fault can send a record limit with no "rekey" beside it.
  if (s.rekey || f.rekeyRecords) w["rekey_records"] = f.rekeyRecords.value_or(kRekeyRecords);
  if (s.maxLanes > 1) w["parallel_wss"] = parallelOffer(s);
  if (s.modern && s.quic) w["quic_probe"] = quicOffer(*s.quic);
  if (s.modern) w["primary_resume"] = resumeOffer(s.resumeSecret);
  if (s.lease && !f.omitLeaseEcho) {
    // A copy, so the mismatch stays in the echo: generation 4 goes out as 5 while the session's
    // lease keeps 4.
    connectionlease::Configuration echo = *s.lease;
    if (f.leaseEchoMismatch) echo.Generation += 1;
    w["connection"] = connectionlease::toJson(echo);
  }
  if (s.renewal) w["gatewayRenewal"] = connectionlease::toJson(*s.renewal);
  return w;
}

}  // namespace kv::testbed
