#pragma once
// The operating system's resolver for the network layer's implementation files. Not part of the
// public interface.
//
// getaddrinfo cannot be interrupted, and a resolver that never answers holds its call for as long
// as the system's own retries last. Each lookup therefore runs on one of the kMaxSystemLookups
// threads of a pool of its own, so that a stalled call holds up no other and no more than that
// many can be stuck at once. A caller whose context ends stops waiting at once: a lookup still
// queued is skipped, a running one finishes on its thread and its answer is dropped. Once the
// call has returned, that thread touches nothing of the caller's: its io_context may go at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/base/context.h"
#include "host/base/result.h"

namespace kv::net::detail {

// The addresses of `host` for `service` (a port number), of one family when `protocol` is given.
// A lookup that finds every thread busy waits for one within its context. Errors: a DnsError
// ("lookup <host>: ..."), or ctx.err() when the context ended first.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> systemLookup(
    const Context& ctx, std::string host, std::string service,
    std::optional<boost::asio::ip::tcp> protocol = std::nullopt);

}  // namespace kv::net::detail
