/*
 * Runs the I/O tasks on a group of threads sharing one io_context, and sends blocking calls to a
 * separate pool of four threads so they don't hold up I/O.
 */
#include "host/base/runtime.h"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace kv {

struct Runtime::Impl {
  asio::io_context io;
  // Keeps run() from returning while no task is queued; without it the threads could end before
  // the first one arrives.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

Runtime::~Runtime() {
  // Stop comes first, since join waits for threads that the work guard would otherwise keep in
  // run().
  stop();
  join();
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
}

void Runtime::join() {
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  // A type-erased strand may wrap another strand, so this peels until none is left.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return unstranded(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

namespace {
asio::thread_pool& blockingPool() {
  // Route tables, DPAPI, process runs and file writes: calls that may block for long.
  static asio::thread_pool pool(4);
  return pool;
}
}  // namespace

asio::any_io_executor blockingExecutor() { return blockingPool().get_executor(); }

// The caller's coroutine suspends while the pool thread runs the callable, then resumes on its own
// executor.
asio::awaitable<void> runBlockingErased(std::function<void()> fn) {
  co_await asio::co_spawn(
      blockingPool().get_executor(),
      [fn = std::move(fn)]() -> asio::awaitable<void> {
        fn();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace kv
