#pragma once
// The JSON messages of a lane's handshake: the gateway's Welcome on the primary lane, and the lane
// request and its reply (the lane welcome) on a parallel lane; with the checks of the offers they
// carry. Decoding is strict about types, treats null as absent and ignores keys it does not know;
// what the values must be is checked by the handshake, in its own order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"
#include "host/connectionlease/lease.h"
#include "host/wire/record.h"

namespace kv::tunnel {

inline constexpr std::int64_t kWelcomeVersion = 2;
inline constexpr std::int64_t kTunnelMtu = 1280;
inline constexpr std::int64_t kLifetimeSeconds = 900;  // besides 0, the one lifetime accepted
inline constexpr std::string_view kRekeyScheme = "epoch-hkdf-sha256-v1";
inline constexpr std::uint64_t kRekeyRecords = 1'048'576;
inline constexpr std::int64_t kLaneVersion = 1;
inline constexpr std::int64_t kParallelVersion = 1;

extern const ErrTag errInvalidParallelOffer;  // "invalid parallel WSS offer"

// "primary_resume": the multipath session's resume offer.
struct primaryResumeOffer {
  std::string capability;
  std::string secret;  // 64 hexadecimal digits
  std::int64_t window_seconds = 0;
};

// "quic_probe": the multipath session's QUIC offer.
struct quicProbeOffer {
  std::string route_probe;
  std::string probe_policy;
  std::int64_t version = 0;
  std::int64_t port = 0;
  std::string token;
  std::string data;
  std::string stream_pool;
  std::string stream_routing;
  std::string admission;
};

// "parallel_wss": extra WebSocket lanes.
struct parallelOffer {
  std::int64_t version = 0;
  std::int64_t max_lanes = 0;
  std::string token;  // 64 lower-case hexadecimal digits
  std::string flow_retirement;
  std::string flow_routing;
  std::string late_join;
  std::string late_retry;
  std::string lane_recovery;
  std::string primary_control;
  std::string pressure_feedback;
  std::string pressure_route_context;
};

struct Welcome {
  std::int64_t version = 0;
  std::string session;
  std::string ipv4;
  std::int64_t mtu = 0;
  std::int64_t lifetime_seconds = 0;
  std::string rekey;
  std::uint64_t rekey_records = 0;
  std::string ipv6;
  std::optional<primaryResumeOffer> primary_resume;
  std::optional<quicProbeOffer> quic_probe;
  std::optional<parallelOffer> parallel_wss;
  std::optional<connectionlease::Configuration> connection;
  std::optional<connectionlease::Renewal> gatewayRenewal;
};

// One frame of the gateway: a JSON object.
Result<Welcome> decodeWelcome(std::span<const std::uint8_t> frame);

// The lane request, one frame from the client on a new lane; fields left out when zero or empty
// as marked.
struct laneRequest {
  std::uint64_t quic_probe_epoch = 0;  // left out when 0
  std::int64_t version = kLaneVersion;
  std::string primary_session;  // 32 lower-case hexadecimal digits
  std::string token;
  std::int64_t index = 0;
  std::uint64_t generation = 0;       // left out when 0
  std::string quic_flow_routing;      // left out when empty
  std::int64_t quic_streams = 0;      // left out when 0
  std::int64_t quic_stream = 0;       // left out when 0
  std::string quic_pool_session;      // left out when empty
};
std::vector<std::uint8_t> encodeLaneRequest(const laneRequest& r);

struct laneWelcome {
  std::int64_t version = 0;
  std::string session;
  std::string primary_session;
  std::int64_t index = 0;
  std::int64_t max_lanes = 0;
  std::uint64_t generation = 0;
  std::string quic_flow_routing;
  std::int64_t quic_streams = 0;
  std::int64_t quic_stream = 0;
  std::string quic_pool_session;
  std::string rekey;
  std::uint64_t rekey_records = 0;
};
Result<laneWelcome> decodeLaneWelcome(std::span<const std::uint8_t> frame);

// No offer passes; an offer passes with rekey on, version 1, 2 to 4 lanes and a 32-byte token in
// lower-case hexadecimal. Otherwise "invalid parallel WSS offer".
Err validateClientParallelOffer(const std::optional<parallelOffer>& offer, bool rekey);

// Whether the Welcome's offers allow the multipath session: both offers present with rekey on, a
// "primary-resume-v1" resume of a 32-byte secret and a 20 s window, four lanes with flow
// retirement, late join and lane recovery.
bool modernOffer(const std::optional<parallelOffer>& parallel, const std::optional<primaryResumeOffer>& resume,
                 bool rekey);

}  // namespace kv::tunnel
