#pragma once
// The QUIC stream pool: one QUIC connection ("veltrand-data-pool/1") whose four data streams each
// carry an authenticated lane like a parallel WebSocket lane (inner TLS, frame stream, lane request
// and welcome, record keys of the lane's own session id, the lane-ready exchange). The multipath
// session puts the pool in its fourth slot once the path has qualified.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/welcome.h"

namespace kv::tunnel {

inline constexpr std::string_view kQUICPoolData = "veltrand-data-stream/1";
inline constexpr std::string_view kQUICPoolKind = "quic-four-streams-v1";
inline constexpr std::string_view kQUICPoolRouting = "quic-child-load-v1";
inline constexpr int kQUICPoolStreams = 4;

extern const ErrTag errQUICPoolNotOffered;  // "QUIC pool not offered"

// Whether the offer carries the three values the pool needs.
bool quicPoolOffered(const quicProbeOffer* offer);

// The four lanes in stream order; closing any one closes the pool's connection and so all four.
// `ctx` bounds the opening (its end closes the connection meanwhile); the pool is returned only
// while `session` is alive. On failure the connection and its UDP socket are closed.
boost::asio::awaitable<Result<std::vector<clientLane>>> openClientQUICPool(
    const Context& ctx, const Context& session, const parallelOffer& parallel, const quicProbeOffer* offer,
    std::uint64_t generation, std::uint64_t epoch, const ClientConfig& config, const wire::SessionId& sid);

}  // namespace kv::tunnel
