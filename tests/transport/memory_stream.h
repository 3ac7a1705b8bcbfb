#pragma once
// An in-memory byte stream for frame-stream tests, benchmarks and fuzzing: the test feeds what the
// peer sends, reads what was written, and can cut reads into pieces, block writes or end the stream.
// With `loopback` set, written bytes come back to the reader. Steady use allocates nothing.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/base/stream.h"
#include "host/base/sync.h"

namespace kv::test {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(bool loopback = false) : loopback_(loopback) {
    inbound_.reserve(1 << 16);
    written_.reserve(1 << 16);
  }

  // ---- the peer's side ----
  void feed(Bytes data) {
    {
      std::lock_guard lock(mu_);
      inbound_.insert(inbound_.end(), data.begin(), data.end());
    }
    readable_.notify();
  }
  void feedEof() {
    {
      std::lock_guard lock(mu_);
      eof_ = true;
    }
    readable_.notify();
  }
  // Largest count one readSome returns (0: no limit).
  void setReadChunk(std::size_t n) { readChunk_ = n; }
  // While blocked, writes wait until released, closed or cancelled.
  void blockWrites(bool on) {
    {
      std::lock_guard lock(mu_);
      blocked_ = on;
    }
    if (!on) writable_.notify();
  }
  std::vector<std::uint8_t> takeWritten() {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> out(written_.begin(), written_.end());
    written_.clear();
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int reads() const { return reads_; }
  int writes() const { return writes_; }

  // ---- ByteStream ----
  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Err::make(errClosedPipe);
        const std::size_t avail = inbound_.size() - readPos_;
        if (avail > 0) {
          std::size_t n = std::min(avail, buf.size());
          if (readChunk_) n = std::min(n, readChunk_);
          std::memcpy(buf.data(), inbound_.data() + readPos_, n);
          readPos_ += n;
          if (readPos_ == inbound_.size()) inbound_.clear(), readPos_ = 0;
          ++reads_;
          co_return n;
        }
        if (eof_) co_return Err::make(errEOF);
      }
      if (Err e = co_await readable_.wait(ctx)) co_return e;
    }
  }

  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Err::make(errClosedPipe);
        if (!blocked_) {
          auto& sink = loopback_ ? inbound_ : written_;
          for (const Bytes& b : buffers) sink.insert(sink.end(), b.begin(), b.end());
          ++writes_;
          break;
        }
      }
      if (Err e = co_await writable_.wait(ctx)) co_return e;
    }
    if (loopback_) readable_.notify();
    co_return Err();
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_.notify();
    writable_.notify();
  }

 private:
  const bool loopback_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> inbound_;
  std::size_t readPos_ = 0;
  std::vector<std::uint8_t> written_;
  bool eof_ = false;
  bool closed_ = false;
  bool blocked_ = false;
  std::size_t readChunk_ = 0;
  int reads_ = 0;
  int writes_ = 0;
  Signal readable_;
  Signal writable_;
};

}  // namespace kv::test
