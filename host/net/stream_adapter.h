/*
 * Each read or write picks the usable buffers, then starts a coroutine on the adapter's executor
 * that awaits the byte stream and turns its result into an error code and a byte count for the
 * Asio handler. A failure travels two ways: the handler gets a generic code, while the full error
 * is stored in a record that the layer above reads through errors() afterwards. The coroutines
 * share ownership of the stream and of that record, so neither disappears during an operation.
 */
#pragma once
// Internal: an Asio AsyncReadStream/AsyncWriteStream over a kv::ByteStream, so that Asio's TLS
// stream and Beast's HTTP and WebSocket code can run over any of our byte streams (TCP, TLS,
// a WebSocket's messages, a QUIC stream). Included only by the implementation files.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "host/base/stream.h"

namespace kv::net::detail {

// The error code an adapter reports when the byte stream failed; the Err itself is kept in the
// adapter so that the layer above can hand the real cause on.
const boost::system::error_category& lowerCategory();
// The value is 1 because an error_code of 0 tests as success.
inline boost::system::error_code lowerError() { return {1, lowerCategory()}; }

class StreamAdapter {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  // One slot per direction, so a failed write does not replace the cause of a failed read. A later
  // success clears neither: read a slot only after its operation has failed.
  struct Errors {
    Err read;
    Err write;
  };

  StreamAdapter(executor_type ex, std::shared_ptr<ByteStream> lower)
      : ex_(std::move(ex)), lower_(std::move(lower)), errors_(std::make_shared<Errors>()) {}

  executor_type get_executor() noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  ByteStream& lower() { return *lower_; }
  const std::shared_ptr<ByteStream>& lowerPtr() const { return lower_; }
  const Errors& errors() const { return *errors_; }
  // Affects only operations started afterwards; one already running keeps the executor it was
  // spawned on.
  void setExecutor(executor_type ex) { ex_ = std::move(ex); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          // Only the first non-empty buffer is filled, as a read_some may return less than was
          // asked for. With sizes 0, 512 and 1024, at most 512 bytes go into the second.
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() > 0) {
              first = b;
              break;
            }
          }
          this->startRead(first, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          // Asio keeps the caller's buffers alive until the handler runs.
          std::vector<Bytes> spans;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::const_buffer b = *it;
            if (b.size() > 0) spans.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
          }
          this->startWrite(std::move(spans), std::move(handler));
        },
        token, buffers);
  }

 private:
  using Outcome = std::pair<boost::system::error_code, std::size_t>;

  template <class Handler>
  void startRead(boost::asio::mutable_buffer buf, Handler handler) {
    auto lower = lower_;
    auto errors = errors_;
    boost::asio::co_spawn(
        ex_,
        [lower, errors, buf]() -> boost::asio::awaitable<Outcome> {
          // With no room in any buffer the read succeeds at once with 0 bytes and leaves the
          // stream untouched.
          if (buf.size() == 0) co_return Outcome{{}, 0};
          auto r =
              co_await lower->readSome(Context(), MutableBytes(static_cast<std::uint8_t*>(buf.data()), buf.size()));
          if (r) co_return Outcome{{}, *r};
          errors->read = r.error();
          // Asio's composed reads and its TLS code recognise the end of a stream by this code, so
          // it must not become lowerError().
          if (r.error().tag() == &errEOF) co_return Outcome{boost::asio::error::eof, 0};
          co_return Outcome{lowerError(), 0};
        },
        [h = std::move(handler)](std::exception_ptr e, Outcome o) mutable {
          // After an exception the Outcome is only default-constructed and would read as success
          // with 0 bytes.
          if (e) o = Outcome{boost::asio::error::no_memory, 0};
          std::move(h)(o.first, o.second);
        });
  }

  template <class Handler>
  void startWrite(std::vector<Bytes> spans, Handler handler) {
    auto lower = lower_;
    auto errors = errors_;
    boost::asio::co_spawn(
        ex_,
        [lower, errors, spans = std::move(spans)]() -> boost::asio::awaitable<Outcome> {
          std::size_t total = 0;
          for (const auto& b : spans) total += b.size();
          if (total == 0) co_return Outcome{{}, 0};
          Err e = co_await lower->write(Context(), std::span<const Bytes>(spans));
          // The stream's write reports no partial count, so success means everything: buffers of
          // 5, 0 and 3 bytes become two spans and report 8. A failure reports 0, even if some
          // bytes had already gone out.
          if (!e) co_return Outcome{{}, total};
          errors->write = e;
          co_return Outcome{lowerError(), 0};
        },
        [h = std::move(handler)](std::exception_ptr e, Outcome o) mutable {
          if (e) o = Outcome{boost::asio::error::no_memory, 0};
          std::move(h)(o.first, o.second);
        });
  }

  executor_type ex_;
  std::shared_ptr<ByteStream> lower_;
  std::shared_ptr<Errors> errors_;
};

}  // namespace kv::net::detail
