#pragma once
// The classic session: after the handshake, the primary lane and the parallel lanes the Welcome
// offered, their readers, the session loop (heartbeats, the gateway renewal, the path switch) and,
// once the gateway confirmed the path and the owner committed the network, the lane pipelines. It
// runs in the attempt that made the handshake, under the attempt's guard and progress report.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/sync.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/handshake_guard.h"
#include "host/tunnel/client/session_phases.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

inline constexpr auto kSessionTick = std::chrono::milliseconds(200);
inline constexpr auto kRecordStateInterval = std::chrono::seconds(1);

// What one session attempt works with, from the run loop.
struct sessionIO {
  std::shared_ptr<Device> device;
  Channel<packetPayload>* packets = nullptr;  // from the device reader; outlives the session
  Channel<Err>* deviceErrors = nullptr;
  // Where the lanes beside the primary run, lane (or multipath slot) i on laneExecutors[i - 1]
  // (the threads outlive the session); a lane without one runs with the primary.
  std::vector<boost::asio::any_io_executor> laneExecutors;
};

// The attempt's own and what its handshake settled; all of it outlives the classic session.
struct classicStart {
  const WithCancel& session;  // the attempt's context and its cancel
  handshakeGuard& guard;
  sessionPhases& phases;
  ClientConfig& config;
  const sessionIO& io;
  boost::asio::any_io_executor executor;  // the network thread's
  const clientLane& primary;
  const std::optional<parallelOffer>& parallel;  // the Welcome's offer of lanes
  std::string alpn;
  bool rekey = false;
  wire::SessionId sid{};
};

// Runs the classic session to its end; never returns success.
boost::asio::awaitable<Err> runClassicSession(classicStart start);

}  // namespace kv::tunnel
