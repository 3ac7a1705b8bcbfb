#pragma once
// The gateway's side of a tunnel connection once its request has upgraded: the outer TLS session,
// the WebSocket framing and the inner TLS session driven in one pass each way over the socket.
// One socket read is taken off the outer session, unframed and unmasked in place and opened by
// the inner session in the same call; one write is sealed by the inner session, framed in place
// and sealed by the outer one into one socket write. No task, post or allocation per layer: the
// buffers keep their storage from batch to batch.
//
// The gateway's own reading of RFC 6455 (a server: masked frames in, unmasked frames out, binary
// messages only, no extension); nothing of the host's WebSocket or TLS code.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "testbed/http.h"
#include "testbed/tls.h"

namespace kv::testbed {

inline constexpr std::size_t kMaxWebSocketFrame = 1 << 20;  // payload bytes of one incoming frame

// Whether `req` asks for a WebSocket this gateway serves: a GET with the upgrade headers, version
// 13 and a key of 16 bytes in Base64. The key, or none.
std::optional<std::string> webSocketKey(const HttpRequest& req);

// The Sec-WebSocket-Accept answer to a key.
std::string webSocketAccept(std::string_view key);

class gwFlatStack final : public ByteStream, public TlsConnection {
 public:
  // Takes over `upgraded` (the TLS connection of the HTTP server's upgrade; anything else is
  // refused), answers the upgrade for `key`, then runs the inner server handshake within the
  // context. On failure the connection is closed.
  static boost::asio::awaitable<Result<std::shared_ptr<gwFlatStack>>> accept(
      const Context& ctx, std::unique_ptr<ByteStream> upgraded, const std::string& key,
      const std::shared_ptr<tlsContext>& inner);
  ~gwFlatStack() override;

  // The inner session's plaintext. One reader and one writer at a time.
  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override;
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override;
  using ByteStream::write;
  void close() override;

  // The inner session's facts.
  int protocolVersion() const override;
  std::string alpn() const override;
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override;
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override;

  struct Impl;

 private:
  explicit gwFlatStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::testbed
