#pragma once
// TLS whose certificate validity follows the trusted clock: the clock is made usable before the
// handshake, every certificate of the verified chain must hold over the whole uncertainty interval
// of the trusted time, and a handshake that fails on a certificate date forces one fresh sync and
// one more try (the device clock may have been what stood in before).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/net/tls.h"
#include "host/net/trace.h"
#include "host/trustedtime/clock.h"

namespace kv::trustedtime {

inline constexpr Duration kTlsHandshakeLimit = std::chrono::seconds(10);

extern const ErrTag errNoVerifiedPath;  // "TLS peer has no verified certificate path"

using CertificateChain = std::vector<std::vector<std::uint8_t>>;  // DER, leaf first

// No error when one chain holds over [earliest, latest] entirely; else a certificate-invalid
// error whose reason is expired or not yet valid, or errNoVerifiedPath without a chain.
Err verifyChainTimeRange(const std::vector<CertificateChain>& chains, WallTime earliest, WallTime latest);

// The trusted-time TLS dial to host:port with its 10 s handshake limit. `dial` opens the plain
// connection; null: the clock's dial. The trace, when given, sees the handshake.
boost::asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> DialTLS(const Context& ctx,
                                                                        std::shared_ptr<Clock> clock,
                                                                        std::string host, std::uint16_t port,
                                                                        net::TlsConfig config, net::DialFn dial = {},
                                                                        const net::ClientTrace* trace = nullptr);
// The same for an address "host:port".
boost::asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> DialTLS(const Context& ctx,
                                                                        std::shared_ptr<Clock> clock,
                                                                        std::string address, net::TlsConfig config,
                                                                        net::DialFn dial = {});

// The common body; a limit of zero or less sets no handshake limit of its own.
boost::asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> dialTLS(const Context& ctx,
                                                                        std::shared_ptr<Clock> clock,
                                                                        std::string host, std::uint16_t port,
                                                                        net::TlsConfig config, net::DialFn dial,
                                                                        Duration limit,
                                                                        const net::ClientTrace* trace);

// Makes a transport's TLS follow the trusted clock: the TLS configuration's time source becomes
// the clock, and its TLS dial becomes dialTLS with the transport's plain dial as it stands now
// (later changes to the dial do not reach it) and its handshake timeout (10 s when it has none).
void ConfigureTransport(net::TransportSettings& settings, std::shared_ptr<Clock> clock);

}  // namespace kv::trustedtime
