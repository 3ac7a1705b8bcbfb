#include "host/transport/stream.h"

#include <cstring>

#include "host/base/secure_zero.h"

namespace kv::transport {

const ErrTag errInvalidFrameSize{"invalid frame size"};
const ErrTag errEmptyFrameBatch{"empty frame batch"};
const ErrTag errInvalidFrameBatchSize{"invalid frame batch size"};
const ErrTag errTimeout{"i/o timeout"};
const ErrTag errNoProgress{"multiple Read calls return no data or error"};

namespace {

// Shared error values: a peer that sends garbage costs no allocation per frame.
const Err& sharedErr(const ErrTag& tag) {
  static const Err frameSize = Err::make(errInvalidFrameSize);
  static const Err emptyBatch = Err::make(errEmptyFrameBatch);
  static const Err batchSize = Err::make(errInvalidFrameBatchSize);
  static const Err timeout = Err::make(errTimeout);
  static const Err noProgress = Err::make(errNoProgress);
  if (&tag == &errInvalidFrameSize) return frameSize;
  if (&tag == &errEmptyFrameBatch) return emptyBatch;
  if (&tag == &errInvalidFrameBatchSize) return batchSize;
  if (&tag == &errTimeout) return timeout;
  return noProgress;
}

}  // namespace

namespace detail {

// The read and write deadlines of one connection. A byte stream has no deadline of its own, so a
// passed deadline closes the connection and the failing operation reports errTimeout. Timers are
// re-armed lazily: an operation whose deadline is no earlier than the armed timer's leaves it be,
// and a timer that fires early re-arms for the current deadline. Steady traffic thus touches the
// clock's timer queue about once per deadline period, not once per frame.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  enum Side { kRead = 0, kWrite = 1 };

  DeadlineWatch(std::shared_ptr<ByteStream> conn, Clock& clock) : conn_(std::move(conn)), clock_(clock) {}

  void begin(Side side, MonoTime due) {
    Clock::TimerId stale = 0;
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      State& s = sides_[side];
      s.active = true;
      s.due = due;
      // The flag speaks for the operation in progress only: an error after an earlier time-out
      // (a write on the connection it closed, say) keeps its own identity.
      s.timedOut = false;
      if (stopped_ || (s.armed && s.armedAt <= due)) return;
      stale = s.armed ? s.id : 0;
      s.armed = true;
      s.armedAt = due;
      s.id = 0;
      gen = ++s.gen;
    }
    if (stale) clock_.cancel(stale);
    arm(side, due, gen);
  }

  void end(Side side) {
    std::lock_guard lock(mu_);
    sides_[side].active = false;
  }

  bool timedOut(Side side) const {
    std::lock_guard lock(mu_);
    return sides_[side].timedOut;
  }

  void stop() {
    Clock::TimerId ids[2];
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (int i = 0; i < 2; ++i) {
        ids[i] = sides_[i].armed ? sides_[i].id : 0;
        sides_[i].armed = false;
        ++sides_[i].gen;
      }
    }
    for (auto id : ids) {
      if (id) clock_.cancel(id);
    }
  }

 private:
  struct State {
    bool active = false;  // an operation of this side is in progress
    MonoTime due{};
    bool armed = false;
    MonoTime armedAt{};
    std::uint64_t gen = 0;  // tells a stale timer from the armed one
    Clock::TimerId id = 0;
    bool timedOut = false;
  };

  // Outside the mutex: a manual clock fires a timer that is already due inside schedule().
  void arm(Side side, MonoTime at, std::uint64_t gen) {
    auto id = clock_.schedule(at, [self = shared_from_this(), side, gen] { self->fire(side, gen); });
    std::lock_guard lock(mu_);
    State& s = sides_[side];
    if (s.armed && s.gen == gen) s.id = id;
  }

  void fire(Side side, std::uint64_t gen) {
    bool expired = false;
    MonoTime at{};
    std::uint64_t next = 0;
    {
      std::lock_guard lock(mu_);
      State& s = sides_[side];
      if (!s.armed || s.gen != gen) return;
      s.armed = false;
      s.id = 0;
      if (stopped_ || !s.active) return;
      if (clock_.now() >= s.due) {
        // The close fails the other side's operation in progress too: it, as well, fails because
        // of this time-out, and says so, so that whichever of a lane's reader and writer reports
        // first reports the cause.
        for (State& other : sides_) {
          if (other.active) other.timedOut = true;
        }
        expired = true;
      } else {
        s.armed = true;
        s.armedAt = at = s.due;
        next = ++s.gen;
      }
    }
    if (expired) {
      conn_->close();
    } else {
      arm(side, at, next);
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<ByteStream> conn_;
  Clock& clock_;
  State sides_[2];
  bool stopped_ = false;
};

}  // namespace detail

Stream::Stream(std::shared_ptr<ByteStream> conn, Clock& clock)
    : conn_(std::move(conn)),
      clock_(clock),
      watch_(std::make_shared<detail::DeadlineWatch>(conn_, clock)),
      writeBuf_(kMaxBatch) {}

Stream::~Stream() { watch_->stop(); }

void Stream::EnableBufferedReads() {
  if (readBuf_.empty()) readBuf_.resize(kMaxBatch);
}

void Stream::Close() { conn_->close(); }

void Stream::WipeHandledBytes() {
  {
    std::lock_guard lock(writeMu_);
    if (!writing_) secureZero(writeBuf_);
  }
  // Bytes buffered but not yet handed out stay.
  secureZero(std::span<std::uint8_t>(readBuf_.data(), start_));
  secureZero(std::span<std::uint8_t>(readBuf_).subspan(end_));
}

namespace {

std::size_t putFrame(std::uint8_t* out, Bytes frame) {
  PutFrameLength(out, frame.size());
  std::memcpy(out + kFrameHeader, frame.data(), frame.size());
  return kFrameHeader + frame.size();
}

}  // namespace

bool Stream::tryLockWriter() {
  std::lock_guard lock(writeMu_);
  if (writing_) return false;
  writing_ = true;
  return true;
}

boost::asio::awaitable<Err> Stream::waitWriter(const Context& ctx) {
  co_return co_await kv::detail::waitUntil(ctx, writeMu_, writeWaiters_, [this] {
    if (writing_) return false;
    writing_ = true;
    return true;
  });
}

Err Stream::finishWrite(Err err) {
  watch_->end(detail::DeadlineWatch::kWrite);
  if (err) {
    // A failed or timed-out write may have sent part of a frame: the connection is unusable.
    if (watch_->timedOut(detail::DeadlineWatch::kWrite)) err = sharedErr(errTimeout);
    conn_->close();
  }
  std::lock_guard lock(writeMu_);
  writing_ = false;
  writeWaiters_.wakeAll();
  return err;
}

// The write step is spelled out in both writers rather than shared through a nested coroutine:
// each coroutine level costs a frame, and the uncontended path must not allocate.
boost::asio::awaitable<Err> Stream::Write(const Context& ctx, Bytes frame) {
  if (frame.empty() || frame.size() > kMaxFrame) co_return sharedErr(errInvalidFrameSize);
  if (!tryLockWriter()) {
    if (Err e = co_await waitWriter(ctx)) co_return e;
  }
  const Bytes out[1] = {Bytes(writeBuf_.data(), putFrame(writeBuf_.data(), frame))};
  watch_->begin(detail::DeadlineWatch::kWrite, clock_.now() + kWriteTimeout);
  Err e = co_await conn_->write(ctx, std::span<const Bytes>(out));
  co_return finishWrite(std::move(e));
}

boost::asio::awaitable<Err> Stream::WriteBatch(const Context& ctx, std::span<const Bytes> frames) {
  if (frames.empty()) co_return sharedErr(errEmptyFrameBatch);
  std::size_t total = 0;
  for (const Bytes& f : frames) {
    if (f.empty() || f.size() > kMaxFrame) co_return sharedErr(errInvalidFrameBatchSize);
    total += 2 + f.size();
  }
  if (total > kMaxBatch) co_return sharedErr(errInvalidFrameBatchSize);
  if (!tryLockWriter()) {
    if (Err e = co_await waitWriter(ctx)) co_return e;
  }
  std::size_t n = 0;
  for (const Bytes& f : frames) n += putFrame(writeBuf_.data() + n, f);
  const Bytes out[1] = {Bytes(writeBuf_.data(), n)};
  watch_->begin(detail::DeadlineWatch::kWrite, clock_.now() + kWriteTimeout);
  Err e = co_await conn_->write(ctx, std::span<const Bytes>(out));
  co_return finishWrite(std::move(e));
}

boost::asio::awaitable<Err> Stream::WriteFramed(const Context& ctx, Bytes framed) {
  if (framed.empty()) co_return sharedErr(errEmptyFrameBatch);
  if (framed.size() > kMaxBatch) co_return sharedErr(errInvalidFrameBatchSize);
  for (std::size_t at = 0; at < framed.size();) {
    if (framed.size() - at < kFrameHeader) co_return sharedErr(errInvalidFrameBatchSize);
    const std::size_t len = std::size_t{framed[at]} << 8 | framed[at + 1];
    if (len == 0 || len > kMaxFrame || len > framed.size() - at - kFrameHeader) {
      co_return sharedErr(errInvalidFrameBatchSize);
    }
    at += kFrameHeader + len;
  }
  if (!tryLockWriter()) {
    if (Err e = co_await waitWriter(ctx)) co_return e;
  }
  const Bytes out[1] = {framed};
  watch_->begin(detail::DeadlineWatch::kWrite, clock_.now() + kWriteTimeout);
  Err e = co_await conn_->write(ctx, std::span<const Bytes>(out));
  co_return finishWrite(std::move(e));
}

bool Stream::FrameBuffered() const {
  const std::size_t buffered = end_ - start_;
  if (terminal_) return true;
  if (buffered < 2) return false;
  const std::size_t len = std::size_t{readBuf_[start_]} << 8 | readBuf_[start_ + 1];
  // A bad length fails at once too.
  return len == 0 || len > kMaxFrame || buffered >= 2 + len;
}

boost::asio::awaitable<Result<FramePayload>> Stream::ReadInto(const Context& ctx, MutableBytes buffer) {
  EnableBufferedReads();
  // The deadline for the rest of a frame counts from when its first bytes came, fixed for the call.
  std::optional<MonoTime> partialDue;
  for (;;) {
    const std::size_t buffered = end_ - start_;
    if (buffered >= 2) {
      const std::size_t len = std::size_t{readBuf_[start_]} << 8 | readBuf_[start_ + 1];
      if (len == 0 || len > kMaxFrame) co_return sharedErr(errInvalidFrameSize);
      if (buffered >= 2 + len) {
        FramePayload frame;
        const std::uint8_t* src = readBuf_.data() + start_ + 2;
        if (len <= buffer.size()) {
          std::memcpy(buffer.data(), src, len);
          frame.bytes = buffer.first(len);
        } else {
          frame.own.assign(src, src + len);
          frame.bytes = frame.own;
        }
        start_ += 2 + len;
        if (start_ == end_) start_ = end_ = 0;
        co_return frame;
      }
    }
    if (terminal_) {
      // Complete frames were all handed out above; a partial one cut off by the end is an error.
      if (buffered > 0 && is(terminal_, errEOF)) co_return Err::make(errUnexpectedEOF);
      co_return terminal_;
    }
    MonoTime due;
    if (buffered > 0) {
      if (!partialDue) partialDue = arrival_ + kReadTimeout;
      due = *partialDue;
    } else {
      due = clock_.now() + kReadTimeout;
    }
    if (start_ > 0) {
      std::memmove(readBuf_.data(), readBuf_.data() + start_, buffered);
      start_ = 0;
      end_ = buffered;
    }
    const std::size_t room = readBuf_.size() - end_;
    watch_->begin(detail::DeadlineWatch::kRead, due);
    Result<std::size_t> n = co_await conn_->readSome(ctx, MutableBytes(readBuf_).subspan(end_));
    watch_->end(detail::DeadlineWatch::kRead);
    if (!n) {
      terminal_ = watch_->timedOut(detail::DeadlineWatch::kRead) ? sharedErr(errTimeout) : n.error();
      continue;
    }
    if (*n == 0 || *n > room) co_return sharedErr(errNoProgress);
    end_ += *n;
    arrival_ = clock_.now();
  }
}

}  // namespace kv::transport
