#pragma once
// HTTP/1.1 client: a transport with its own dialing, TLS dialing, connection pool and HTTPS proxy,
// and a client on top that applies a redirect policy and an overall limit. Responses are read
// whole, within size limits checked while the bytes arrive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/net/dial.h"
#include "host/net/headers.h"
#include "host/net/tls.h"
#include "host/net/trace.h"
#include "host/net/url.h"

namespace kv::net {

// A field name that is an HTTP token and a value without CR, LF or NUL: anything else could split
// the message (a token or credential from a peer placed into a header).
bool validHeaderField(std::string_view name, std::string_view value);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https://
  Headers headers;  // Host and Content-Length are set by the transport
  std::string body;
  std::shared_ptr<const ClientTrace> trace;
  // The body limit for this response; 0 takes the transport's.
  std::size_t maxResponseBodyBytes = 0;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// Anything that answers requests: a transport, or a chain of them (route fallback, test fakes).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual boost::asio::awaitable<Result<Response>> roundTrip(const Context& ctx, Request request) = 0;
  virtual void closeIdleConnections() {}
};

// Opens a TLS session to host:port (dial and handshake). Receives the request's trace, so that a
// replacement can report its handshake. Callers keep the function alive until it has finished.
using TlsDialFn = std::function<boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>>(
    const Context& ctx, std::string host, std::uint16_t port, const ClientTrace* trace)>;

// A proxy's answer to CONNECT, as the hook sees it.
struct ProxyConnectAnswer {
  std::string proxyUrl;
  std::string target;      // "host:port"
  Headers requestHeaders;  // the headers the CONNECT carried (Proxy-Authorization among them)
  int status = 0;
  Headers headers;
};

struct ProxySettings {
  // "https://host:port" (reached over TLS with the transport's TLS dial) or "http://host:port".
  std::string url;
  // Extra CONNECT headers, computed for every tunnel (credentials that change).
  std::function<boost::asio::awaitable<Result<Headers>>(const Context& ctx, std::string proxyUrl)> connectHeaders;
  // Runs on every CONNECT answer before it is judged; an error fails the request.
  std::function<boost::asio::awaitable<Err>(const Context& ctx, ProxyConnectAnswer answer)> onConnectAnswer;
};

struct TransportSettings {
  Clock* clock = nullptr;  // null: systemClock(); idle timers and the limits below read it
  // Plain TCP dialing; null: dialTcp with the system resolver (the trace sees its lookups).
  DialFn dial;
  // TLS dialing of https origins and of an https proxy; null: `dial` plus a handshake with `tls`.
  TlsDialFn tlsDial;
  // TLS for origins (also inside a proxy tunnel); the server name defaults to the URL's host.
  TlsConfig tls;
  std::optional<ProxySettings> proxy;
  bool keepAlive = true;
  std::size_t maxIdlePerHost = 2;
  Duration idleTimeout = std::chrono::seconds(90);
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);  // 0: none of its own
  Duration responseHeaderTimeout{0};                        // 0: none of its own
  std::size_t maxHeaderBytes = 64 * 1024;                   // status line and fields
  std::size_t maxBodyBytes = 1024 * 1024;
};

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  boost::asio::awaitable<Result<Response>> roundTrip(const Context& ctx, Request request) override;
  void closeIdleConnections() override;
  std::size_t idleConnections() const;

  const TransportSettings& settings() const;
  // A transport with the same settings and a pool of its own; `change` edits the copy first.
  std::shared_ptr<Transport> clone(const std::function<void(TransportSettings&)>& change = {}) const;

  // A fresh connection to the URL's origin as a request would get it (proxy tunnel, TLS for
  // https and wss), never pooled: for protocol upgrades.
  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect(const Context& ctx, Url url,
                                                                      const ClientTrace* trace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Returned by a redirect policy to hand the redirect response itself to the caller.
extern const ErrTag errUseLastResponse;  // "use last response"

// Decides one redirect: `next` is the request that would follow, `via` the requests so far
// (oldest first). No error follows it; errUseLastResponse returns the redirect response; any other
// error fails the request with that error in its chain.
using RedirectPolicy = std::function<Err(const Request& next, const std::vector<Request>& via)>;

// A redirect policy that refuses every redirect with `text` (as its own error identity).
RedirectPolicy refuseRedirects(const ErrTag& tag);

struct ClientOptions {
  // Null: redirects are not followed; the 3xx response is returned as it is. Following is a
  // choice of the caller, since a redirect may lead a request and its credentials elsewhere.
  RedirectPolicy redirect;
  Duration timeout{0};  // overall limit per send, redirects included; 0: none
  Clock* clock = nullptr;
};

class Client {
 public:
  explicit Client(std::shared_ptr<RoundTripper> transport, ClientOptions options = {});
  boost::asio::awaitable<Result<Response>> send(const Context& ctx, Request request);
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  const ClientOptions& options() const { return options_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  ClientOptions options_;
};

}  // namespace kv::net
