#pragma once
// The host's executors: one io_context run by a small pool of threads for all I/O, and a
// separate pool for blocking OS calls.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace kv {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();  // stops the io_context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& io();
  // Blocks until every thread has left run(): after stop(), or when the io_context runs out of work.
  void join();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The executor below any strands `ex` is wrapped in: where a task spawned from a strand's task
// runs beside it (on its own strand of the same executor) rather than inside it.
boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex);

// The shared blocking pool's executor, for work that may block (file writes, DPAPI, process runs).
boost::asio::any_io_executor blockingExecutor();

// Runs `fn` on the shared blocking pool and resumes the caller on its own executor.
// `fn` must not throw.
boost::asio::awaitable<void> runBlockingErased(std::function<void()> fn);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> runBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    // By reference: g++ 12 destroys the std::function temporary of a co_await expression twice,
    // which frees the captures of a callable held by value.
    co_await runBlockingErased([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await runBlockingErased([&] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace kv
