#pragma once
// WebSocket client (and server, for the test suite and the reference service) over any byte
// stream, with the binary messages seen as one byte stream: the form the gateway's inner TLS runs
// over. Compression is never negotiated.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/net/http.h"

namespace kv::net {

struct WebSocketOptions {
  Headers headers;                // extra headers of the upgrade request
  std::size_t readLimit = 65536;  // bytes per incoming message
  std::shared_ptr<const ClientTrace> trace;
};

// The answer of a server that refused the upgrade.
struct WebSocketHandshakeError final : ErrDetail {
  int status = 0;
  explicit WebSocketHandshakeError(int s) : status(s) {}
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The server's answer to the upgrade (status 101 and its headers). On the server side: the
  // client's request, its target in `reason` and its headers.
  virtual const Response& handshakeResponse() const = 0;
  // Largest incoming message; a larger one fails the read with errMessageTooLarge, a frame that
  // breaks the protocol's rules (a length in a longer form than needed, for one) with
  // errWebSocketProtocol.
  virtual void setReadLimit(std::size_t bytes) = 0;
  // The binary messages as one byte stream: reads continue across message boundaries (a text
  // message is an error), each write sends its buffers as one binary message. Ending `bound`
  // closes the WebSocket at once; so does ending the context of an operation. A clean close
  // by the peer reads as errEOF. Call once.
  virtual std::unique_ptr<ByteStream> byteStream(const Context& bound) = 0;
  // Closes at once, without the closing handshake. Safe from any thread, more than once.
  virtual void closeNow() = 0;
};

// Dials `url` (ws:// or wss://; http:// and https:// are taken as the same) through `transport`:
// its dial, TLS and proxy settings, a fresh connection that is never pooled.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWebSocket(const Context& ctx, Transport& transport,
                                                                         std::string url,
                                                                         WebSocketOptions options = {});

// Answers a client's upgrade on `conn`.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(const Context& ctx,
                                                                           std::unique_ptr<ByteStream> conn,
                                                                           std::size_t readLimit = 65536);

}  // namespace kv::net
