#pragma once
// Where the tunnel's tasks run. Lane readers and writers each get a strand of the I/O threads'
// executor, not of the caller's strand: a strand of a strand would serialise the whole session on
// one thread. The device's blocking calls run on threads of their own, never on the I/O threads.

#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace kv::tunnel {

// The executor below any strands `ex` is wrapped in.
boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex);

// One thread with an io_context of its own, for a task that makes blocking device calls. The task
// is spawned on executor(); the destructor waits until the thread has run out of work, so the
// owner destroys it only after its task has ended, and never from the thread itself.
class deviceThread {
 public:
  deviceThread();
  ~deviceThread();
  deviceThread(const deviceThread&) = delete;
  deviceThread& operator=(const deviceThread&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::tunnel
