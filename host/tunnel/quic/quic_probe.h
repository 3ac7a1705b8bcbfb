#pragma once
// QUIC dial and qualification: before the multipath session moves its fourth slot onto QUIC
// streams it proves the path with a short-lived connection over which a hello and eight probe
// datagrams (alternately 64 and 1200 bytes, 500 ms apart) each come back unchanged within 1 s.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/quic/quic_client.h"

namespace kv::tunnel {

inline constexpr std::string_view kQUICProbeALPN = "veltrand-probe/1";
inline constexpr std::string_view kQUICPoolALPN = "veltrand-data-pool/1";
inline constexpr std::string_view kQUICHelloMagic = "vtqp1-hi";
inline constexpr std::string_view kQUICProbeMagic = "vtqp1-pg";
inline constexpr std::string_view kQUICEpochRouteProbe = "primary-epoch-once-v1";
inline constexpr int kQUICProbeCount = 8;

extern const ErrTag errInvalidQUICOffer;         // "invalid QUIC offer"
extern const ErrTag errQUICSocketUnavailable;    // "protected QUIC socket unavailable"
extern const ErrTag errInvalidQUICToken;         // "invalid QUIC token"
extern const ErrTag errQUICEchoMismatch;         // "QUIC echo mismatch"

// One dialled QUIC connection; close() acts once, from any task.
struct clientQUICConnection {
  std::shared_ptr<quicClientConnection> conn;
  std::function<void()> close;
};

// "host:port" for the offer's port, the host in brackets when it holds a ":".
Result<std::string> quicAddress(const quicProbeOffer* offer, const ClientConfig& config);

// The 72-byte hello, or 80 bytes with the epoch when the offer's route probe asks for it.
Result<std::vector<std::uint8_t>> quicHello(const quicProbeOffer& offer, const wire::SessionId& sid, std::uint64_t epoch);
// Probe `n` (1..8): 64 bytes when odd, 1200 when even.
Result<std::vector<std::uint8_t>> quicProbe(std::uint32_t n);

boost::asio::awaitable<Result<clientQUICConnection>> dialClientQUIC(const Context& ctx, const quicProbeOffer* offer,
                                                                    std::string_view alpn, const ClientConfig& config);

using quicProbeObserver = std::function<void(std::uint32_t probe, Duration elapsed)>;

// No error: the path qualified.
boost::asio::awaitable<Err> qualifyClientQUIC(const Context& ctx, const quicProbeOffer* offer, std::uint64_t epoch,
                                              quicProbeObserver observer, const ClientConfig& config,
                                              const wire::SessionId& sid);

}  // namespace kv::tunnel
