#pragma once
// TCP dialing and listening. A dial function is a value that callers replace (bootstrap name
// resolution, sockets pinned to an interface); every layer above takes one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/base/stream.h"

namespace kv::net {

struct ClientTrace;

// Opens a byte stream to host (a name or an IP literal) and port. Ending the context ends the dial.
// Callers keep the function object alive until the returned awaitable has finished.
using DialFn = std::function<boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>>(
    const Context& ctx, std::string host, std::uint16_t port)>;

struct TcpDialOptions {
  // Runs on the new socket before it connects (bind to an interface, set options); an error ends
  // that attempt. `v6` tells the socket's family.
  std::function<Err(int nativeSocket, bool v6)> control;
};

// Resolves `host` with the system resolver (IP literals are used as they are) and connects to the
// addresses in order until one answers. The trace, when given, sees the lookup.
boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialTcp(const Context& ctx, std::string host,
                                                                    std::uint16_t port, TcpDialOptions options = {},
                                                                    const ClientTrace* trace = nullptr);
// System lookups that may run at once, each on a thread of its own: a resolver that never
// answers holds up no other lookup until this many are stuck, and no more threads than this are
// ever blocked in it. A lookup that finds them all busy waits for one within its context.
inline constexpr std::size_t kMaxSystemLookups = 16;

// The system resolver's addresses for `host` in `network`: "ip4", "ip6", or "ip" (both families).
// An IP literal comes back as it is. Ending the context ends the wait at once, even when the
// resolver itself does not return.
boost::asio::awaitable<Result<std::vector<IpAddr>>> lookupIp(const Context& ctx, std::string host,
                                                            std::string network);

// The number of a port as written in an address: decimal (at most 65535), empty (port 0, as the
// socket layer takes it), or a service name looked up in the platform's services database for
// TCP ("https" is 443). Errors: "address <port>: invalid port", "lookup tcp/<name>: unknown port".
Result<std::uint16_t> lookupPort(std::string_view service);

// dialTcp as a DialFn.
DialFn tcpDialer(TcpDialOptions options = {});

// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(const std::string& host, std::uint16_t port);

// Accepts TCP connections; for servers of the test suite and the reference service.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // Binds `address` (an IP literal) and `port` (0 picks a free one) on `ex`.
  static Result<std::unique_ptr<TcpListener>> listen(boost::asio::any_io_executor ex, const std::string& address,
                                                     std::uint16_t port);
  virtual std::uint16_t port() const = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> accept(const Context& ctx) = 0;
  virtual void close() = 0;
};

}  // namespace kv::net
