#pragma once
// What the connection manager asks of the network layer for one connection attempt: a factory
// that returns the tunnel's packet device and a network session owning everything the attempt
// changes on the machine (adapter configuration, routes, pinned sockets, the watchdog). Three
// capabilities are optional; the manager finds each by asking the session (dynamic_cast), and
// an implementation offers any subset.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/base/sync.h"
#include "host/platform/pinned_socket.h"
#include "host/tunnel/client/client.h"

namespace kv::desktop {

using StreamResult = Result<std::unique_ptr<ByteStream>>;

class NetworkSession {
 public:
  virtual ~NetworkSession() = default;
  // Undoes the attempt's machine changes; called once per session through the session device's
  // close, before the device's own. May block up to the recovery's limit.
  virtual Err Close() = 0;
  // Configures the adapter and plants the routes once the tunnel is ready (the tunnel's context).
  virtual boost::asio::awaitable<Err> Commit(const Context& ctx) = 0;
  // Every control-plane request's dial while the attempt runs.
  virtual boost::asio::awaitable<StreamResult> ControlDial(const Context& ctx, std::string network,
                                                           std::string address) = 0;
  // The tunnel's dial function for every gateway connection.
  virtual boost::asio::awaitable<StreamResult> GatewayDial(const Context& ctx, std::string network,
                                                           std::string address) = 0;
};

// Failures that end the connection while it runs: a queue of capacity 1 whose producers never wait.
class routeFailureSource {
 public:
  virtual ~routeFailureSource() = default;
  virtual std::shared_ptr<Channel<Err>> RouteFailures() = 0;
};

// A UDP socket for the tunnel's QUIC path, pinned to the physical interface; the caller owns it.
struct QuicSocket {
  platform::OsSocket socket;
  IpAddr remote;  // the chosen IPv4 address of the QUIC host
  std::uint16_t port = 0;
};

class modernNetwork {
 public:
  virtual ~modernNetwork() = default;
  // One signal per change of the physical path the gateway traffic uses.
  virtual std::shared_ptr<Channel<bool>> NetworkChanges() = 0;
  // The host's network-change detection: asks for a refresh of routes and pinning.
  virtual void NotifyPathChange() = 0;
  // `address` is "host:port" of the QUIC host.
  virtual boost::asio::awaitable<Result<QuicSocket>> QUICSocket(const Context& ctx, std::string address) = 0;
};

// The tunnel's QUIC sockets from the session's modernNetwork: each one pinned to the physical
// interface by the session, as an Asio socket on the caller's executor. Once the session is gone
// (or offers no QUIC sockets) it fails with the closed-pipe error.
tunnel::ClientQUICSocketFn tunnelQuicSockets(std::weak_ptr<NetworkSession> session);

class bootstrapDeadlineSource {
 public:
  virtual ~bootstrapDeadlineSource() = default;
  // When bootstrap resolution began, plus 6 s: bounds the first outer WebSocket dial.
  virtual MonoTime OuterBootstrapDeadline() = 0;
};

// A session whose Close names each clean-up step it completes (an owned route removed, the host
// changes restored), so that a long clean-up that keeps moving is told apart from a stuck one.
// The step callback is set before Close and called on Close's own thread.
class cleanupProgressSource {
 public:
  virtual ~cleanupProgressSource() = default;
  virtual void OnCleanupStep(std::function<void()> step) = 0;
};

// The routes of other programs and of the network that the session answers with routes of its own
// through the adapter (routes.h, overrideRoutes), as the commit or the last refresh found them; for
// the diagnostics. Callable from any thread, with any lock held: it takes only a lock of its own.
struct OverriddenRoute {
  std::string prefix;   // the row answered, for its whole prefix but what stays outside the tunnel
  std::string nextHop;  // where that row sends it
  std::uint32_t index = 0;
};
class routeOverrideSource {
 public:
  virtual ~routeOverrideSource() = default;
  virtual std::vector<OverriddenRoute> OverriddenRoutes() = 0;
};

struct NetworkOpened {
  // The tunnel's device; it also offers tunnel::contextPacketWriter.
  std::unique_ptr<tunnel::Device> device;
  std::shared_ptr<NetworkSession> session;
};

// Called once per attempt with the attempt's preparation context and a copy of the tunnel
// configuration; on error there is nothing to close.
using NetworkFactory = std::function<boost::asio::awaitable<Result<NetworkOpened>>(const Context& ctx,
                                                                                   tunnel::ClientConfig config)>;

}  // namespace kv::desktop
