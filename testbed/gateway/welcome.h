#pragma once
// The Welcome the gateway sends once the primary's inner handshake is done, built in one place from
// what the session settled and the fault switches that bend it. Its labels and values are the
// server side's own reading of the protocol, kept apart from the client's, so that a misreading
// cannot hide on both sides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/json.h"
#include "host/connectionlease/lease.h"
#include "testbed/gateway/tunnel.h"

namespace kv::testbed {

inline constexpr std::int64_t kWelcomeVersion = 2;
inline constexpr std::int64_t kWelcomeMtu = 1280;
inline constexpr std::int64_t kWelcomeLifetime = 900;  // seconds
inline constexpr std::string_view kRekeyScheme = "epoch-hkdf-sha256-v1";
inline constexpr std::uint64_t kRekeyRecords = 1'048'576;
inline constexpr std::int64_t kParallelVersion = 1;
inline constexpr std::string_view kPrimaryResume = "primary-resume-v1";
inline constexpr std::int64_t kResumeWindowSeconds = 20;
inline constexpr std::int64_t kQuicOfferVersion = 1;

// What a session settled before its Welcome.
struct welcomeSession {
  std::string session;  // the session id in hex
  std::string ipv4;
  std::string ipv6;  // empty: none
  bool rekey = false;
  int maxLanes = 1;      // the primary included; above 1, lanes are offered
  bool modern = false;   // the multipath session, with the primary resume
  std::string laneToken;
  struct quicOffer {
    std::uint16_t port = 0;
    std::string token;
  };
  std::optional<quicOffer> quic;  // only with the multipath session
  std::string resumeSecret;       // hex; the caller wipes it, and the Welcome's copy, once sent
  std::optional<connectionlease::Configuration> lease;
  std::optional<connectionlease::Renewal> renewal;  // the gateway's renewal offer
};

OrderedJson buildWelcome(const welcomeSession& s, const TunnelFaults& f);

}  // namespace kv::testbed
