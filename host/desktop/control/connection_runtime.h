#pragma once
// What the control client needs of the connection manager, which is built above it and holds the
// client: the manager implements this, and the host's start-up hands it to the client (its
// `Runtime`) before any request is served.

namespace kv::desktop {

class ConnectionRuntime {
 public:
  virtual ~ConnectionRuntime() = default;

  // Whether a connection exists, under the manager's own lock and without side effects: node
  // selection refuses ("busy") while one does.
  virtual bool Active() const = 0;
};

}  // namespace kv::desktop
