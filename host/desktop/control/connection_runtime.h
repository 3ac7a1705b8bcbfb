#pragma once
// What the control client needs of the connection manager, which is built above it and holds the
// client: the manager implements this, and the host's start-up hands it to the client (its
// `Runtime`) before any request is served. The UI's connection methods, the diagnostics snapshot
// and the bypass methods reach the manager only through it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/json.h"

namespace kv::desktop {

class ConnectionRuntime {
 public:
  virtual ~ConnectionRuntime() = default;

  // Whether a connection exists, under the manager's own lock and without side effects: node
  // selection, probes, device preparation and the migration check refuse or skip their work
  // while one does.
  virtual bool Active() const = 0;
  // "disconnected", "connecting", "connected", "reconnecting" or "disconnecting".
  virtual std::string Status() const = 0;
  // Starts one connection and waits until it is connected, has failed, or `ctx` ends; "busy"
  // while a session exists.
  virtual boost::asio::awaitable<Err> Connect(Context ctx) = 0;
  // Ends the session, if any, and waits for it.
  virtual boost::asio::awaitable<Err> Disconnect(Context ctx) = 0;
  // A new table on each call: "connectionGeneration", "status", "errorCode", "stage",
  // "recentFailures", "leaseResponseFailures", "trustedTime" and the manager's other keys.
  virtual Json Diagnostics() const = 0;
  // {"session", "time", "uploaded", "downloaded", "droppedPackets"}, or null before the first
  // connection.
  virtual Json Traffic() const = 0;

  // The manager's state lock, held by the bypass methods around their work so that no session
  // starts or ends meanwhile. SessionExistsLocked is asked only while it is held.
  virtual boost::asio::awaitable<Err> LockState(const Context& ctx) = 0;
  virtual void UnlockState() = 0;
  virtual bool SessionExistsLocked() const = 0;
};

}  // namespace kv::desktop
