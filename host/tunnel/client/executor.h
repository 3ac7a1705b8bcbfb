#pragma once
// Where the tunnel's tasks run. A tunnel runs its network tasks on one thread of its own: every
// packet crosses several tasks (uplink dispatch, lane writer, the layers of a lane's streams), and
// each hop between threads costs a wake-up that, measured, outweighs the sealing itself. So a hop
// is made only where a batch crosses it: the device's blocking calls run on threads of their own,
// never on the network thread, and so do the lanes beside the primary, each lane whole (its
// connection, reader and writer) on a thread of its own, so that the lanes' sealing and opening use
// more than one core while no packet hops within a lane.

#include <memory>
#include <span>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/runtime.h"

namespace boost::asio {
class io_context;
}

namespace kv::tunnel {

// `ex` counted as outstanding work for as long as the copy lives: its thread does not run out of
// work meanwhile. A context's end hook that may hold the last reference to a session keeps
// one, since the hook runs on the ending thread, and the session's sockets must be destroyed while
// the io_context they belong to still exists.
boost::asio::any_io_executor trackedWork(const boost::asio::any_io_executor& ex);

// Where lane `index` of a session runs: lane i >= 1 on lanes[i - 1] where the run gave one, the
// primary (and any lane without a thread) on `primary`.
boost::asio::any_io_executor laneExecutorOf(std::span<const boost::asio::any_io_executor> lanes, int index,
                                            const boost::asio::any_io_executor& primary);

// Starts `task` on `lane` (a lane's thread) with `network` (the network thread's executor) counted
// as outstanding work until the task's frame is gone. A lane's task may hold the last reference to
// its session, and dropping it drops the primary's connection, which belongs to the network thread:
// that thread's io_context must outlive it, however late the lane's thread gets to the frame.
void spawnOnLane(const boost::asio::any_io_executor& lane, const boost::asio::any_io_executor& network,
                 boost::asio::awaitable<void> task);

// One thread with an io_context of its own. Tasks are spawned on executor(); the destructor waits
// until the thread has run out of work, so the owner destroys it only after its tasks have ended,
// and never from the thread itself.
class taskThread {
 public:
  taskThread();
  ~taskThread();
  taskThread(const taskThread&) = delete;
  taskThread& operator=(const taskThread&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The thread of a tunnel's network tasks: the run loop, its sessions and their lanes.
class networkThread final : public taskThread {};

// The thread of a task that makes blocking device calls: the device reader, a device writer.
class deviceThread final : public taskThread {};

// The thread of one lane beside the primary: its dial (so its connection belongs here), its
// reader and its writer.
class laneThread final : public taskThread {};

}  // namespace kv::tunnel
