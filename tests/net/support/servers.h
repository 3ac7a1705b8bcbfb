#pragma once
// Real sockets on 127.0.0.1 for the network tests: an io_context on a few threads, a raw server
// that hands each connection (TLS or not) to a coroutine, an HTTP/1.1 server, a CONNECT proxy.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/base/context.h"
#include "host/base/stream.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/net/tls.h"

namespace kv::net::test {

class Loop {
 public:
  explicit Loop(int threads = 2);
  ~Loop();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `fn` (a callable returning an awaitable) on a strand of its own.
  template <class F>
  auto start(F fn) {
    using T = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<T>) {
      return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(fn), boost::asio::use_future);
    } else {
      // use_future needs a default-constructible value; Result<T> has none.
      return boost::asio::co_spawn(
          boost::asio::make_strand(io_),
          [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return co_await fn(); },
          boost::asio::use_future);
    }
  }

  // Runs a coroutine to its end. A test that would hang aborts after a generous guard instead
  // (the guard is a safety net, never part of what a test measures).
  template <class F>
  auto run(F fn) {
    auto fut = start(std::move(fn));
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "test coroutine did not finish\n");
      std::abort();
    }
    using T = typename std::invoke_result_t<F&>::value_type;
    if constexpr (std::is_void_v<T>) {
      fut.get();
    } else {
      return std::move(*fut.get());
    }
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Counts tasks so that a server's destructor can wait for its connections to end.
class TaskCount {
 public:
  void add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

using ConnHandler = std::function<boost::asio::awaitable<void>(const Context& ctx, std::unique_ptr<ByteStream> conn)>;

// Accepts on 127.0.0.1; with `tls`, each connection is a TLS server session first.
class RawServer {
 public:
  RawServer(Loop& loop, ConnHandler handler, std::optional<TlsServerConfig> tls = std::nullopt);
  ~RawServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // The last handshake failure of a TLS server session ("" when none).
  std::string lastTlsError() const;

 private:
  boost::asio::awaitable<void> acceptLoop();
  Loop& loop_;
  ConnHandler handler_;
  std::optional<TlsServerConfig> tls_;
  std::unique_ptr<TcpListener> listener_;
  WithCancel life_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  TaskCount tasks_;
  mutable std::mutex mu_;
  std::string tlsError_;
};

struct ServerRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// Writes the answer itself (`raw` non-empty) or a normal response.
struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::string raw;     // bytes written as they are, instead of a response
  bool close = false;  // close the connection after answering
};

using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;

// HTTP/1.1 with keep-alive over a RawServer.
class HttpServer {
 public:
  HttpServer(Loop& loop, HttpHandler handler, std::optional<TlsServerConfig> tls = std::nullopt);
  std::uint16_t port() const { return raw_->port(); }
  int connections() const { return raw_->accepted(); }
  std::string lastTlsError() const { return raw_->lastTlsError(); }

 private:
  std::unique_ptr<RawServer> raw_;
};

// Serves HTTP requests on one connection until it ends.
boost::asio::awaitable<void> serveHttp(const Context& ctx, std::shared_ptr<ByteStream> conn, HttpHandler handler);

// Copies both ways until either side ends.
boost::asio::awaitable<void> pipe(const Context& ctx, std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b);

// An HTTP CONNECT proxy: the decision sees every CONNECT request (target and headers) and gives
// the status to answer; 200 opens the tunnel to 127.0.0.1 at the target's port.
class ConnectProxy {
 public:
  using Decision = std::function<int(const ServerRequest&)>;
  ConnectProxy(Loop& loop, Decision decide, std::optional<TlsServerConfig> tls);
  std::uint16_t port() const { return raw_->port(); }
  std::vector<ServerRequest> requests() const;

 private:
  Decision decide_;
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::unique_ptr<RawServer> raw_;
};

TlsServerConfig serverTls(const std::string& certPem, const std::string& keyPem);

inline Bytes bytesOf(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace kv::net::test
