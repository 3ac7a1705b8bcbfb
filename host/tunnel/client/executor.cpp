/*
 * Hands out executors for the tunnel's tasks and keeps their io_contexts running while tracked
 * work remains. A taskThread's guard holds its io_context open between tasks until the destructor
 * releases it.
 */
#include "host/tunnel/client/executor.h"

#include <optional>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/base/sync.h"

namespace asio = boost::asio;

namespace kv::tunnel {

asio::any_io_executor trackedWork(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

asio::any_io_executor laneExecutorOf(std::span<const asio::any_io_executor> lanes, int index,
                                     const asio::any_io_executor& primary) {
  // With two lanes, index 2 gives lanes[1], while 0, 3 and negative values give primary.
  const auto at = static_cast<std::size_t>(index);
  return index > 0 && at <= lanes.size() ? lanes[at - 1] : primary;
}

void spawnOnLane(const asio::any_io_executor& lane, const asio::any_io_executor& network, asio::awaitable<void> task) {
  // The work is a parameter of the outer frame: it goes after the task's frame, locals and all.
  spawn(lane, [](asio::any_io_executor, asio::awaitable<void> t) -> asio::awaitable<void> {
    co_await std::move(t);
  }(trackedWork(network), std::move(task)));
}

struct taskThread::Impl {
  asio::io_context io{1};
  // The guard must exist before the thread starts, or run() could find no work and return at once.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

taskThread::taskThread() : impl_(std::make_unique<Impl>()) {}

taskThread::~taskThread() {
  // Without this reset run() would not return and join() would wait forever.
  impl_->work.reset();
  impl_->thread.join();
}

asio::any_io_executor taskThread::executor() const { return impl_->io.get_executor(); }

}  // namespace kv::tunnel
