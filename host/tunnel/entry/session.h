#pragma once
// One gateway session attempt: the handshake (outer WebSocket, inner TLS 1.3, the Welcome and its
// checks in order, the record keys) under per-phase budgets, then the classic session loop, or the
// multipath session when the configuration and the Welcome allow it.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/sync.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

// Phase budgets; all but the lane attach's apply only when the owner follows progress.
inline constexpr auto kOuterWssBudget = std::chrono::seconds(6);
inline constexpr auto kInnerTlsBudget = std::chrono::seconds(10);
inline constexpr auto kWelcomeBudget = std::chrono::seconds(8);
inline constexpr auto kParallelAttachBudget = std::chrono::seconds(8);
inline constexpr auto kWssCommitBudget = std::chrono::seconds(8);
inline constexpr auto kNetworkCommitBudget = std::chrono::seconds(15);
inline constexpr auto kSessionTick = std::chrono::milliseconds(200);
inline constexpr auto kRecordStateInterval = std::chrono::seconds(1);

struct sessionIO {
  std::shared_ptr<Device> device;
  Channel<packetPayload>* packets = nullptr;  // from the device reader; outlives the session
  Channel<Err>* deviceErrors = nullptr;
  // Where the lanes beside the primary run, lane (or multipath slot) i on laneExecutors[i - 1]
  // (the threads outlive the session); a lane without one runs with the primary.
  std::vector<boost::asio::any_io_executor> laneExecutors;
};

// Runs one session with its own copy of the configuration; never returns success.
boost::asio::awaitable<Err> runClientSession(const Context& ctx, sessionIO io, ClientConfig config);

}  // namespace kv::tunnel
