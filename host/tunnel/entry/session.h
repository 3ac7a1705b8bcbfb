#pragma once
// One gateway session attempt: the handshake (outer WebSocket, inner TLS 1.3, the Welcome and its
// checks in order, the record keys) under per-phase budgets, then the classic session, or the
// multipath session when the configuration and the Welcome allow it.

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/tunnel/classic/classic_session.h"
#include "host/tunnel/client/client.h"

namespace kv::tunnel {

// Runs one session with its own copy of the configuration; never returns success.
boost::asio::awaitable<Err> runClientSession(const Context& ctx, sessionIO io, ClientConfig config);

}  // namespace kv::tunnel
