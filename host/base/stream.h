#pragma once
// A reliable, ordered byte stream: TCP, TLS, the binary messages of a WebSocket, a QUIC stream.

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace kv
