#pragma once
// The frame stream of a lane: a two-byte big-endian length and 1 to 4096 bytes per frame, over any
// byte stream, with a 5 s write deadline, a 35 s read deadline and batched writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/base/sync.h"

namespace kv::transport {

inline constexpr std::size_t kMaxFrame = 4096;   // payload bytes
inline constexpr std::size_t kMaxBatch = 16384;  // bytes of one write, length fields included
inline constexpr std::size_t kFrameHeader = 2;   // bytes of a frame's length field

// Writes a frame's length field at `at` (big-endian), for a frame made in place behind it.
inline void PutFrameLength(std::uint8_t* at, std::size_t length) {
  at[0] = static_cast<std::uint8_t>(length >> 8);
  at[1] = static_cast<std::uint8_t>(length);
}
inline constexpr auto kWriteTimeout = std::chrono::seconds(5);
inline constexpr auto kReadTimeout = std::chrono::seconds(35);

extern const ErrTag errInvalidFrameSize;       // "invalid frame size"
extern const ErrTag errEmptyFrameBatch;        // "empty frame batch"
extern const ErrTag errInvalidFrameBatchSize;  // "invalid frame batch size"
extern const ErrTag errTimeout;                // "i/o timeout": a read or write deadline passed
extern const ErrTag errNoProgress;             // a read that returned neither bytes nor an error

// A frame read by ReadInto: in the caller's buffer, or in `own` when that buffer was too small.
// Move-only: `bytes` may point into `own`, and a copy's view would still point into the original.
// A moved vector keeps its heap buffer, so a moved value's view stays on its own bytes.
struct FramePayload {
  MutableBytes bytes;
  std::vector<std::uint8_t> own;

  FramePayload() = default;
  FramePayload(FramePayload&&) noexcept = default;
  FramePayload& operator=(FramePayload&&) noexcept = default;
  FramePayload(const FramePayload&) = delete;
  FramePayload& operator=(const FramePayload&) = delete;

  bool inCallerBuffer() const { return own.empty(); }
};

namespace detail {
class DeadlineWatch;
}

class Stream {
 public:
  Stream(std::shared_ptr<ByteStream> conn, Clock& clock);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Gives the stream its 16 KiB read buffer; ReadInto enables it on first use when not yet done.
  void EnableBufferedReads();

  // Writes one frame of 1 to 4096 bytes. A failed or timed-out write closes the connection.
  boost::asio::awaitable<Err> Write(const Context& ctx, Bytes frame);
  // Writes several frames as one contiguous write; nothing is written unless all fit the limits.
  boost::asio::awaitable<Err> WriteBatch(const Context& ctx, std::span<const Bytes> frames);
  // Writes frames laid out by the caller, each behind its length field (sealed where they are to
  // leave, so nothing is copied), under the limits WriteBatch checks.
  boost::asio::awaitable<Err> WriteFramed(const Context& ctx, Bytes framed);
  // Returns the next frame's payload. One reader at a time.
  boost::asio::awaitable<Result<FramePayload>> ReadInto(const Context& ctx, MutableBytes buffer);
  // Whether the next ReadInto returns at once, without reading: a whole frame is buffered, or the
  // connection's end or error is (what ReadInto would then report). For the reader, between its
  // reads: it hands on what it has gathered once nothing more is ready.
  bool FrameBuffered() const;

  // Zeroes what the stream's buffers keep of frames already read or written, so that a frame that
  // carried a secret leaves no copy there. Only while no read or write is in progress.
  void WipeHandledBytes();

  void Close();
  ByteStream& connection() { return *conn_; }

 private:
  bool tryLockWriter();
  boost::asio::awaitable<Err> waitWriter(const Context& ctx);
  Err finishWrite(Err err);

  std::shared_ptr<ByteStream> conn_;
  Clock& clock_;
  std::shared_ptr<detail::DeadlineWatch> watch_;

  // Writers: an uncontended lock takes no allocation; waiting writers park on `writeWaiters_`.
  std::mutex writeMu_;
  bool writing_ = false;
  kv::detail::WaiterList writeWaiters_;
  std::vector<std::uint8_t> writeBuf_;

  // The reader's buffer: bytes [start_, end_) are buffered, `arrival_` is when the last came.
  std::vector<std::uint8_t> readBuf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  MonoTime arrival_{};
  Err terminal_;
};

}  // namespace kv::transport
