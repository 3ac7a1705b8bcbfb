#pragma once
// Bootstrap dialing: both address families resolved at once and raced, two connection attempts
// at a time, so that a name whose IPv6 (or IPv4) path is broken still connects promptly.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/bootstrapdns/host_port.h"
#include "host/bootstrapdns/resolver.h"

namespace kv::bootstrapdns {

inline constexpr Duration kDialRaceLimit = std::chrono::seconds(6);
inline constexpr std::size_t kMaxRunningAttempts = 2;
inline constexpr std::size_t kAddressesPerFamily = 2;
inline constexpr std::size_t kMaxQueuedAddresses = 4;

extern const ErrTag errTcpUnavailable;  // "gateway TCP unavailable"

// (context, host, network "ip4" or "ip6") -> addresses.
using ResolveFn =
    std::function<boost::asio::awaitable<Result<Addresses>>(const Context& ctx, std::string host, std::string network)>;
// (context, address) -> connection.
using AddressDialFn =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>>(const Context& ctx, IpAddr address)>;

// The race: `family` "ip4" or "ip6" for one family, anything else both. Every connection but the
// winner is closed; the call returns only after every task it started has ended.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> DialFamilies(const Context& ctx, Clock& clock,
                                                                         std::string host, std::string family,
                                                                         ResolveFn resolve, AddressDialFn dial);

}  // namespace kv::bootstrapdns
