#pragma once
// A reliable, ordered byte stream: TCP, TLS, the binary messages of a WebSocket, a QUIC stream.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"

namespace kv {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte: the count, errEOF at a clean end of stream, ctx.err() when the
  // context ends first (the stream is then unusable).
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) = 0;

  // readSome for a caller that can do nothing with fewer than `awaited` bytes (the rest of a
  // record): a stream may hold the read until that many are in, or the stream ends, to spare the
  // caller wake-ups for less. It may still return fewer.
  virtual boost::asio::awaitable<Result<std::size_t>> readAwaiting(const Context& ctx, MutableBytes buf,
                                                                   std::size_t awaited) {
    (void)awaited;
    return readSome(ctx, buf);
  }

  // Writes every buffer, in order, or fails; a failed or cancelled write leaves the stream unusable.
  virtual boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) = 0;

  // Closes at once; operations in progress fail. Safe to call more than once, from any thread.
  virtual void close() = 0;

  // One read and one write may be in progress at the same time, from different tasks;
  // implementations serialise whatever their transport needs.

  boost::asio::awaitable<Err> write(const Context& ctx, Bytes data) {
    const Bytes one[1] = {data};
    co_return co_await write(ctx, std::span<const Bytes>(one));
  }
  // Fills `buf` completely: errUnexpectedEOF when the stream ends part way, errEOF when it ends first.
  boost::asio::awaitable<Err> readFull(const Context& ctx, MutableBytes buf);
};

// The facts of an established TLS connection that callers check after the handshake: the record
// layer's key export, the gateway's protocol and ALPN checks, chain inspection.
class TlsConnection {
 public:
  virtual ~TlsConnection() = default;
  // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3.
  virtual int protocolVersion() const = 0;
  // The negotiated ALPN protocol, "" when none.
  virtual std::string alpn() const = 0;
  // The chain verified during this handshake as DER, leaf first; empty when none (for example after
  // session resumption).
  virtual std::vector<std::vector<std::uint8_t>> verifiedChain() const = 0;
  // RFC 5705 / RFC 8446 exporter with a context value.
  virtual Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                                 std::size_t length) const = 0;
};

}  // namespace kv
