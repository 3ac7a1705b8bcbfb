#pragma once
// The bookkeeping of a single background writer: started when work arrives while it is idle,
// ended when it finds nothing left to write; flushing waits for that end.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/sync.h"

namespace kv::desktop {

// Every member is used under the owner's mutex.
struct WriterTask {
  bool running = false;
  std::shared_ptr<Event> idle;

  // True when the caller must start the task.
  bool begin() {
    if (running) return false;
    running = true;
    idle = std::make_shared<Event>();
    return true;
  }
  void end() {
    running = false;
    idle->set();
  }
  // What a flush waits for; none while idle.
  std::shared_ptr<Event> waiter() const { return running ? idle : nullptr; }
};

inline boost::asio::awaitable<Err> waitIdle(std::shared_ptr<Event> idle, Context ctx) {
  if (!idle) co_return Err();
  co_return co_await idle->wait(ctx);
}

}  // namespace kv::desktop
