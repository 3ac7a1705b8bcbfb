#pragma once
// One listening HTTP/1.1 endpoint (HTTPS, plain TCP or a unix socket) that parses requests within
// size limits and hands them to a Handler. Beast and Asio's TLS stay in http_server.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "testbed/http.h"

namespace kv::testbed {

struct TlsIdentity {
  std::string chainPem;
  std::string keyPem;
};

struct ListenSpec {
  std::string target;    // the endpoint's name, copied into every request
  std::string address;   // an IP literal, or "unix:" followed by a socket path
  std::uint16_t port = 0;  // 0: any free port
  std::shared_ptr<const TlsIdentity> tls;  // none: plain HTTP
  std::size_t maxBodyBytes = 65536;
  // The port may be bound beside a PortHold of this process (SO_REUSEPORT on Linux).
  bool sharePort = false;
  // Where accepted TCP connections run: each on the one of these that serves the fewest
  // connections at that moment, every task of the connection on it. Given executors of an
  // io_context of one thread each, a connection's tasks never hop between threads (each hop a
  // wake-up of another thread) while connections spread over the threads. Empty: the server's own.
  std::vector<boost::asio::any_io_executor> connectionExecutors;
};

// Keeps a TCP port bound on some addresses without listening: connections to it are refused, no
// other socket is given it as a free port, and an HttpServer with `sharePort` may listen on it
// meanwhile. An endpoint switched off and on again thus finds its port where it left it.
class PortHold {
 public:
  static Result<std::unique_ptr<PortHold>> bind(const std::vector<std::string>& addresses, std::uint16_t port);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

 private:
  PortHold() = default;
  std::vector<int> sockets_;
};

// Called for bytes that never became a request: a failed TLS handshake, a header over the limit,
// an unparsable request.
using RejectFn = std::function<void(std::string_view target, std::string_view local, std::string_view remote,
                                    std::string_view reason)>;

class HttpServer {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr auto kHandshakeLimit = std::chrono::seconds(10);
  static constexpr auto kIdleLimit = std::chrono::seconds(30);  // for the next request's bytes
  static constexpr auto kWriteLimit = std::chrono::seconds(10);

  static Result<std::shared_ptr<HttpServer>> listen(boost::asio::any_io_executor ex, Clock& clock, ListenSpec params,
                                                    Handler handler, RejectFn onReject);
  virtual ~HttpServer() = default;

  virtual const std::string& target() const = 0;
  virtual std::string address() const = 0;  // the bound IP literal, or "unix:<path>"
  virtual std::uint16_t port() const = 0;
  // Later handshakes use this certificate; connections already open keep theirs.
  virtual Err setIdentity(std::shared_ptr<const TlsIdentity> tls) = 0;
  // Stops accepting and ends every connection; blocks until they are gone or `deadline` passes.
  virtual void stop(std::chrono::steady_clock::duration deadline) = 0;
};

}  // namespace kv::testbed
