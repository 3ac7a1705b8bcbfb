#pragma once
// The service's endpoints of one attempt: the gateway, control and QUIC hosts resolved to IPv4
// addresses before the adapter exists, the physical interface that carries each address, dials that
// reach only those addresses and only over sockets pinned to that interface, and the path
// signature by which a route refresh notices that the physical paths changed. The host's
// transport to the service is IPv4 only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/desktop/network/routes.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxTransportAddresses = 32;
inline constexpr auto kSecondaryResolveLimit = std::chrono::milliseconds(1500);  // control and QUIC hosts
inline constexpr auto kPinnedDialLimit = std::chrono::seconds(3);
inline constexpr std::size_t kDialsInFlight = 2;
inline constexpr std::string_view kControlProxyPortText = "3128";  // the port of a control proxy URL

extern const ErrTag errNoIPv4Endpoint;            // "no IPv4 transport endpoint"
extern const ErrTag errGatewayNoIPv4;             // "gateway has no IPv4 address"
extern const ErrTag errUnexpectedDestination;     // "unexpected transport destination"
extern const ErrTag errUnexpectedBackend;         // "unexpected backend destination"
extern const ErrTag errNoTransportAddresses;      // "no transport addresses"
extern const ErrTag errNoPhysicalInterface;       // "no physical interface for transport"
extern const ErrTag errTransportDialFailed;       // "transport dial failed"

using Addresses = std::vector<IpAddr>;
// The endpoint address -> the physical interface index that carries it (0: none).
using PhysicalMap = std::map<IpAddr, std::uint32_t>;

// (context, host) -> addresses.
using HostResolver = std::function<boost::asio::awaitable<Result<Addresses>>(const Context& ctx, std::string host)>;
// Bootstrap resolution (context, host, family "ip4").
using BootstrapResolve =
    std::function<boost::asio::awaitable<Result<Addresses>>(const Context& ctx, std::string host, std::string network)>;

// IPv4 addresses in order, mapped forms as IPv4, IPv6 dropped, duplicates after the first dropped;
// 1 to 32 of them, else errNoIPv4Endpoint (33 distinct ones are refused, not cut).
Result<Addresses> normalizeTransportV4(std::span<const IpAddr> addresses);

boost::asio::awaitable<Result<Addresses>> resolveGatewayV4(const Context& ctx, const BootstrapResolve& resolve,
                                                           std::string host);
// As the gateway's, and the context's end between the two steps is its error.
boost::asio::awaitable<Result<Addresses>> resolveV4(const Context& ctx, const BootstrapResolve& resolve,
                                                    std::string host);

struct BootstrapAddresses {
  Addresses gateway;
  Addresses control;  // may be empty
  Addresses quic;     // may be empty
};

// The gateway and control hosts at once, the control host within 1.5 s (its failure leaves it
// empty); a gateway failure is the result's.
boost::asio::awaitable<Result<BootstrapAddresses>> resolveBootstrap(const Context& ctx, Clock& clock,
                                                                    std::string gatewayHost, std::string controlHost,
                                                                    const HostResolver& resolver);
// With the QUIC host too: the gateway's addresses when it is empty or the gateway host, itself when
// it is an IPv4 literal, else resolved beside the others within 1.5 s (never failing).
boost::asio::awaitable<Result<BootstrapAddresses>> resolveBootstrapWithQUIC(const Context& ctx, Clock& clock,
                                                                            std::string gatewayHost,
                                                                            std::string controlHost,
                                                                            std::string quicHost,
                                                                            const HostResolver& resolver);

// The IPv4 address of every https proxy URL on port 3128 without user information, in list order.
Addresses controlProxyIPs(std::span<const std::string> proxyUrls);

struct DialTarget {
  std::string host;
  std::string port;
  Addresses addresses;
};
// A control dial's destination: the control host and port (its addresses), or one control proxy
// on 3128 (its one address); anything else errUnexpectedBackend.
Result<DialTarget> backendDialTarget(std::string_view network, std::string_view address, const std::string& controlHost,
                                     const std::string& controlPort, const Addresses& controlIPs,
                                     const Addresses& proxyIPs);

// One address's dial: (context, address) -> connection.
using AddressDial =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>>(const Context& ctx, IpAddr address)>;

// The addresses in order, at most two dials in flight; the first connection wins and the others
// stop; every address failing gives the latest error.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> raceDial(const Context& ctx, const Addresses& addresses,
                                                                     AddressDial dial);

// A TCP connection over IPv4 to `address`:`port` within 3 s, its socket pinned to `index` before
// it connects and never inherited by a child.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialPinnedAddress(const Context& ctx, Clock& clock,
                                                                              IpAddr address, std::uint16_t port,
                                                                              std::uint32_t index);

// Only "tcp" to exactly `expectedHost`:`expectedPort` (compared as texts), raced over `addresses`,
// each pinned to its interface in `physical`.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialPinned(const Context& ctx, Clock& clock,
                                                                       std::string_view network,
                                                                       std::string_view address,
                                                                       const std::string& expectedHost,
                                                                       const PhysicalMap& physical,
                                                                       const std::string& expectedPort,
                                                                       const Addresses& addresses);

// "host:port" split as the dialers take it (an IPv6 host in brackets); none when it does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// The digest of the endpoints' physical paths: each endpoint with its route's interface and next
// hop and that interface's IPv4 addresses (or "unavailable"), order-free.
std::string physicalTransportSignature(const std::map<IpAddr, Route>& endpointRoutes,
                                       const std::map<std::uint32_t, std::vector<std::string>>& interfaceAddresses);
// The same with each interface's addresses read from the system.
std::string windowsPhysicalSignature(const std::map<IpAddr, Route>& endpointRoutes);

}  // namespace kv::desktop
