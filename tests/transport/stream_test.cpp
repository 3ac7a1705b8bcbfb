/*
 * Drives a Stream over an in-memory connection and a clock moved by hand, to pin its framing, size
 * limits, time limits, cancellation and end-of-stream errors. A test builds a Fixture, whose
 * helpers run reads and writes as coroutines on the loop. Starting a task runs it until it
 * finishes or has to wait, so the simple helpers expect it done at once. For a task that waits,
 * the test feeds, unblocks or cancels, then settles the loop or advances the clock before it looks
 * at the task's done flag and result.
 */
#include "host/transport/stream.h"

#include <memory>
#include <optional>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/support/test_loop.h"
#include "tests/transport/memory_stream.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using kv::test::MemoryStream;
using kv::test::TestLoop;

// Counts up from seed and wraps after 255, so with seed 1 index 255 holds 0. Lost or shifted bytes
// show up in a comparison, and different seeds tell frames of equal length apart.
std::vector<std::uint8_t> bytesOf(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

// Puts a two-byte length, high byte first, before the payload: 300 bytes start with 0x01 0x2c. The
// length is not checked against the frame limit, so tests can also build frames that must be
// refused.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(2 + payload.size());
  f[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// What a task started by the fixture reads and writes: shared with its coroutine, so a check that
// fails while the task is still pending leaves it nothing dead to write into.
struct WriteTask {
  // Owns the bytes that spans points into, so it must not change once spans is filled.
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<Bytes> spans;
  // Starts as an error, so a write that never finished cannot pass for a successful one.
  Err err = Err::make("not finished");
  std::shared_ptr<bool> done;
};

struct ReadTask {
  std::vector<std::uint8_t> buf;
  // Empty until the read returns; check done before looking inside.
  std::optional<Result<FramePayload>> result;
  std::shared_ptr<bool> done;
};

// Member order matters: the stream is built from the connection and the loop's clock, so both come
// before it and are destroyed after it.
struct Fixture {
  TestLoop loop;
  std::shared_ptr<MemoryStream> conn = std::make_shared<MemoryStream>();
  Stream stream{conn, loop.clock};
  WithCancel root = withCancel(Context());
  Context ctx = root.ctx;

  // Ends the tasks a failed check left waiting, while the stream and the loop still exist.
  ~Fixture() {
    // Cancelling reaches contexts derived from root as well, and settling then lets the woken
    // coroutines run to their end. They hold a raw pointer to this fixture.
    root.cancel();
    loop.settle();
  }

  // Without batch only the first frame is sent, so frames must hold at least one; an empty frame
  // still counts as one. The task and the context are captured by value because the coroutine may
  // go on after this call returns.
  std::shared_ptr<WriteTask> startWrites(std::vector<std::vector<std::uint8_t>> frames, bool batch, Context c) {
    auto t = std::make_shared<WriteTask>();
    t->frames = std::move(frames);
    t->spans.assign(t->frames.begin(), t->frames.end());
    t->done = loop.start([this, t, batch, c]() -> boost::asio::awaitable<void> {
      if (batch) {
        t->err = co_await stream.WriteBatch(c, t->spans);
      } else {
        t->err = co_await stream.Write(c, t->spans.front());
      }
    });
    return t;
  }
  std::shared_ptr<WriteTask> startWrite(std::vector<std::uint8_t> frame, const Context& c) {
    return startWrites({std::move(frame)}, false, c);
  }
  std::shared_ptr<WriteTask> startWrite(std::vector<std::uint8_t> frame) { return startWrite(std::move(frame), ctx); }

  Err write(std::vector<std::uint8_t> frame) { return finished(startWrite(std::move(frame))); }
  Err writeBatch(std::vector<std::vector<std::uint8_t>> frames) {
    return finished(startWrites(std::move(frames), true, ctx));
  }
  // The bytes already carry their length fields and go down as one buffer, so the task's spans
  // stay unused.
  Err writeFramed(std::vector<std::uint8_t> bytes) {
    auto t = std::make_shared<WriteTask>();
    t->frames = {std::move(bytes)};
    t->done = loop.start([this, t]() -> boost::asio::awaitable<void> {
      t->err = co_await stream.WriteFramed(ctx, t->frames.front());
    });
    return finished(t);
  }
  // A pending write is recorded as a failure without ending the test; the caller then gets the
  // placeholder error.
  Err finished(const std::shared_ptr<WriteTask>& t) {
    EXPECT_TRUE(*t->done) << "write did not finish";
    return t->err;
  }

  // Starts a read into a buffer of `size` bytes; `result` is filled once it returns.
  std::shared_ptr<ReadTask> startRead(std::size_t size, Context c) {
    auto t = std::make_shared<ReadTask>();
    // The buffer lives in the task because the payload's view may point into it after the read has
    // returned.
    t->buf.resize(size);
    t->done = loop.start([this, t, c]() -> boost::asio::awaitable<void> {
      t->result.emplace(co_await stream.ReadInto(c, t->buf));
    });
    return t;
  }
  std::shared_ptr<ReadTask> startRead(std::size_t size) { return startRead(size, ctx); }

  Result<std::vector<std::uint8_t>> readNow() {
    // 4096 is the largest frame allowed, so any valid one fits. The bytes are copied out below,
    // since the view would dangle once the task is gone.
    auto t = startRead(4096);
    EXPECT_TRUE(*t->done) << "read did not finish";
    if (!*t->done) return Err::make("read pending");
    const Result<FramePayload>& r = *t->result;
    if (!r) return r.error();
    return std::vector<std::uint8_t>(r->bytes.begin(), r->bytes.end());
  }
};

TEST(Stream, WriteChecksFrameSize) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // Both edges of the valid range, 1 to 4096, with the first size outside each.
  constexpr Case kCases[] = {{0, false}, {1, true}, {1280, true}, {4096, true}, {4097, false}};
  for (const auto& c : kCases) {
    Fixture f;
    const auto payload = bytesOf(c.size);
    Err e = f.write(payload);
    if (!c.ok) {
      EXPECT_TRUE(is(e, errInvalidFrameSize)) << c.size;
      EXPECT_EQ(e.message(), "invalid frame size");
      EXPECT_EQ(f.conn->writes(), 0);
      EXPECT_FALSE(f.conn->closed()) << "a refused frame leaves the connection alone";
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    auto wire = f.conn->takeWritten();
    EXPECT_EQ(wire, framed(payload));
    f.conn->feed(wire);
    auto back = f.readNow();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, payload);
  }
}

TEST(Stream, ReadRefusesBadLengths) {
  // 0x1001 is 4097, one over the limit, and the other length is zero. Only 100 bytes follow, so
  // the read has to refuse the length itself instead of waiting for the payload.
  for (std::vector<std::uint8_t> head : {std::vector<std::uint8_t>{0x10, 0x01}, std::vector<std::uint8_t>{0, 0}}) {
    Fixture f;
    f.conn->feed(head);
    f.conn->feed(bytesOf(100));
    EXPECT_TRUE(is(f.readNow().error(), errInvalidFrameSize)) << int(head[0]);
  }
}

TEST(Stream, BatchLimits) {
  // 4 frames of 4094 bytes (4096 with their length fields) fill 16,384 bytes exactly.
  Fixture f;
  std::vector<std::vector<std::uint8_t>> full(4, bytesOf(4094));
  ASSERT_FALSE(f.writeBatch(full));
  EXPECT_EQ(f.conn->writes(), 1);
  auto wire = f.conn->takeWritten();
  EXPECT_EQ(wire.size(), 16384u);

  // The last frame grows to 4095 bytes, which takes the batch to 16,385 with its length fields
  // while each frame alone stays valid.
  full.back().push_back(0);
  struct Case {
    std::vector<std::vector<std::uint8_t>> frames;
    const ErrTag* err;
    const char* why;
  };
  // A bad frame inside a batch gives the batch error, not the errInvalidFrameSize that a single
  // write reports.
  const Case kCases[] = {
      {full, &errInvalidFrameBatchSize, "one byte over 16,384"},
      {{}, &errEmptyFrameBatch, "no frames"},
      {{bytesOf(10), {}}, &errInvalidFrameBatchSize, "an empty frame"},
      {{bytesOf(4097)}, &errInvalidFrameBatchSize, "a frame over 4096"},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(is(f.writeBatch(c.frames), *c.err)) << c.why;
    EXPECT_EQ(f.conn->writes(), 1) << c.why << ": nothing written";
  }
  // The frames come back one by one, all from the single buffered read pass.
  f.conn->feed(wire);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*f.readNow(), bytesOf(4094));
}

// Frames laid out by their writer go out as they stand, only once their length fields hold up.
TEST(Stream, FramedBatchLimits) {
  Fixture f;
  std::vector<std::uint8_t> full;
  // A different seed per frame lets the reads at the end prove the order as well as the sizes.
  for (int i = 0; i < 4; ++i) {
    const auto frame = framed(bytesOf(4094, static_cast<std::uint8_t>(i)));
    full.insert(full.end(), frame.begin(), frame.end());
  }
  ASSERT_FALSE(f.writeFramed(full));
  EXPECT_EQ(f.conn->writes(), 1);
  auto wire = f.conn->takeWritten();
  EXPECT_EQ(wire, full);

  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  auto withHead = [](std::vector<std::uint8_t> v, std::uint8_t hi, std::uint8_t lo) {
    v[0] = hi;
    v[1] = lo;
    return v;
  };
  const auto small = framed(bytesOf(10));
  auto over = full;
  over.push_back(0);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const ErrTag* err;
    const char* why;
  };
  // The framed small payload has 12 bytes; cut to 11, its length still says 10 but only 9 follow.
  // The full batch cut to 4097 leaves one whole frame and half of the next length field. The total
  // stays within limits in both, so only a walk over the length fields can find the fault.
  const Case kCases[] = {
      {over, &errInvalidFrameBatchSize, "one byte over 16,384"},
      {{}, &errEmptyFrameBatch, "nothing"},
      {withHead(small, 0, 0), &errInvalidFrameBatchSize, "an empty frame"},
      {withHead(framed(bytesOf(4097)), 0x10, 0x01), &errInvalidFrameBatchSize, "a frame over 4096"},
      {cut(small, 11), &errInvalidFrameBatchSize, "a length past the end"},
      {cut(full, 4096 + 1), &errInvalidFrameBatchSize, "a lone byte where a length field starts"},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(is(f.writeFramed(c.bytes), *c.err)) << c.why;
    EXPECT_EQ(f.conn->writes(), 1) << c.why << ": nothing written";
  }
  f.conn->feed(wire);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*f.readNow(), bytesOf(4094, static_cast<std::uint8_t>(i)));
}

TEST(Stream, FramesInOneSegmentNeedNoFurtherReads) {
  Fixture f;
  std::vector<std::uint8_t> segment;
  for (std::size_t n : {1u, 48u, 1328u, 300u}) {
    auto fr = framed(bytesOf(n));
    segment.insert(segment.end(), fr.begin(), fr.end());
  }
  // The last frame only begins in this segment.
  segment.resize(segment.size() - 100);
  f.conn->feed(segment);
  EXPECT_FALSE(f.stream.FrameBuffered()) << "nothing read yet";
  EXPECT_EQ(f.readNow()->size(), 1u);
  EXPECT_TRUE(f.stream.FrameBuffered());
  EXPECT_EQ(f.readNow()->size(), 48u);
  EXPECT_TRUE(f.stream.FrameBuffered());
  EXPECT_EQ(f.readNow()->size(), 1328u);
  EXPECT_FALSE(f.stream.FrameBuffered()) << "only part of the next frame is here";
  // One read took in all 1585 bytes, and the three frames were then served from the buffer.
  EXPECT_EQ(f.conn->reads(), 1);
}

TEST(Stream, FrameSplitOverManySegments) {
  Fixture f;
  f.conn->setReadChunk(1);
  const auto payload = bytesOf(300);
  auto t = f.startRead(1328);
  const auto& done = t->done;
  const auto& r = t->result;
  auto wire = framed(payload);
  // Feeds 301 of the 302 bytes, settling after each so that the waiting read takes it in before
  // the next arrives. The early bytes split even the length field.
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    f.conn->feed(std::span(wire).subspan(i, 1));
    f.loop.settle();
    ASSERT_FALSE(*done) << "returned after " << i + 1 << " bytes";
  }
  f.conn->feed(std::span(wire).subspan(wire.size() - 1));
  f.loop.settle();
  ASSERT_TRUE(*done);
  ASSERT_TRUE(r->ok());
  EXPECT_TRUE(std::equal((*r)->bytes.begin(), (*r)->bytes.end(), payload.begin(), payload.end()));
  // 300 bytes fit in the 1328 offered, so the payload is placed in the caller's memory and needs
  // none of its own.
  EXPECT_TRUE((*r)->inCallerBuffer());
  EXPECT_EQ((*r)->bytes.data(), t->buf.data());
}

TEST(Stream, FrameLargerThanTheCallersBufferGetsItsOwn) {
  Fixture f;
  f.conn->feed(framed(bytesOf(2000)));
  auto t = f.startRead(1328);
  ASSERT_TRUE(*t->done);
  auto& r = t->result;
  ASSERT_TRUE(r->ok());
  EXPECT_FALSE((*r)->inCallerBuffer());
  EXPECT_EQ((*r)->own, bytesOf(2000));
  // The view follows its bytes through the moves that carried the payload out of the read.
  EXPECT_EQ((*r)->bytes.data(), (*r)->own.data());
  FramePayload moved = std::move(**r);
  EXPECT_EQ(moved.bytes.data(), moved.own.data());
  EXPECT_EQ(moved.bytes.size(), 2000u);
  static_assert(!std::is_copy_constructible_v<FramePayload> && !std::is_copy_assignable_v<FramePayload>,
                "a copy's view would point into the original's bytes");
}

TEST(Stream, EndOfStream) {
  struct Case {
    bool half;
    const ErrTag* err;
  };
  // An end between frames is a plain end of stream; one inside a frame is unexpected. The half
  // case leaves 12 bytes of a 32-byte frame: the length and 10 bytes of payload.
  const Case kCases[] = {{false, &errEOF}, {true, &errUnexpectedEOF}};
  for (const auto& c : kCases) {
    Fixture f;
    auto a = framed(bytesOf(10)), b = framed(bytesOf(20));
    a.insert(a.end(), b.begin(), b.end());
    if (c.half) {
      auto part = framed(bytesOf(30));
      a.insert(a.end(), part.begin(), part.begin() + 12);
    }
    f.conn->feed(a);
    f.conn->feedEof();
    EXPECT_EQ(*f.readNow(), bytesOf(10));
    EXPECT_EQ(*f.readNow(), bytesOf(20));
    EXPECT_TRUE(is(f.readNow().error(), *c.err)) << c.err->text;
    // True here means that the next read will not wait, not that a frame is there.
    EXPECT_TRUE(f.stream.FrameBuffered()) << "the next read reports the end at once";
    EXPECT_TRUE(is(f.readNow().error(), *c.err)) << "stays terminal";
  }
}

TEST(Stream, HalfFrameFails35SecondsAfterItsBytesArrived) {
  Fixture f;
  auto t = f.startRead(1328);
  const auto& done = t->done;
  const auto& r = t->result;
  f.loop.advance(10s);
  auto wire = framed(bytesOf(100));
  f.conn->feed(std::span(wire).first(50));
  // The read has to take in the 50 bytes before the clock moves, as their arrival sets the new
  // deadline: 10 s plus 35 s, so it must still wait at 44.999 s and fail at 45 s.
  f.loop.settle();
  f.loop.advance(34s);
  EXPECT_FALSE(*done) << "the first 35 s counted from the call, not from the bytes";
  f.loop.advance(999ms);
  EXPECT_FALSE(*done);
  f.loop.advance(1ms);
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(r->error(), errTimeout));
  EXPECT_EQ(r->error().message(), "i/o timeout");
}

TEST(Stream, SilentPeerFailsTheReadAfter35Seconds) {
  Fixture f;
  auto t = f.startRead(64);
  const auto& done = t->done;
  const auto& r = t->result;
  f.loop.advance(34s);
  EXPECT_FALSE(*done);
  f.loop.advance(1s);
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(r->error(), errTimeout));
}

TEST(Stream, SteadyTrafficKeepsTheReadAlive) {
  // Each frame restarts the deadline, so frames 20 s apart never time out.
  Fixture f;
  // Five rounds make 100 s in all, well past 35 s, and each read is already waiting when its 20 s
  // begin.
  for (int i = 0; i < 5; ++i) {
    auto t = f.startRead(64);
    const auto& done = t->done;
    const auto& r = t->result;
    f.loop.advance(20s);
    ASSERT_FALSE(*done);
    f.conn->feed(framed(bytesOf(8)));
    f.loop.settle();
    ASSERT_TRUE(*done);
    ASSERT_TRUE(r->ok()) << i << ": " << r->error().message();
  }
}

TEST(Stream, BlockedWriteFailsAfter5SecondsAndClosesTheConnection) {
  Fixture f;
  f.conn->blockWrites(true);
  auto w = f.startWrite(bytesOf(100));
  // Stops one millisecond short of the limit, so a deadline that fires early fails the test too.
  f.loop.advance(4999ms);
  EXPECT_FALSE(*w->done);
  f.loop.advance(1ms);
  ASSERT_TRUE(*w->done);
  EXPECT_TRUE(is(w->err, errTimeout));
  EXPECT_TRUE(f.conn->closed());
  // A later write fails on the closed connection and says so: the time-out was the earlier write's.
  Err again = f.write(bytesOf(10));
  EXPECT_TRUE(is(again, errClosedPipe)) << again.message();
  // The lane's reader fails next.
  EXPECT_FALSE(f.readNow().ok());
}

TEST(Stream, CancelledWriters) {
  // Two writers, the first inside the connection's write, the second waiting for the write lock;
  // one of them is cancelled.
  struct Case {
    bool cancelFirst;
    bool closes;
    const char* why;
  };
  constexpr Case kCases[] = {
      {true, true, "cancelled inside the write: part of a frame may be out, so the connection closes"},
      {false, false, "cancelled waiting for the lock: nothing of it was sent, so the connection stays"},
  };
  for (const auto& c : kCases) {
    Fixture f;
    f.conn->blockWrites(true);
    // The new context is a child of the fixture's, so cancelling it stops one writer and leaves
    // the other's context alone.
    auto [ctx, cancel] = withCancel(f.ctx);
    const Context& firstCtx = c.cancelFirst ? ctx : f.ctx;
    const Context& secondCtx = c.cancelFirst ? f.ctx : ctx;
    // The start order decides the roles: the first write runs until it blocks in the connection
    // and holds the lock, so the second can only queue behind it.
    auto first = f.startWrite(bytesOf(100, 1), firstCtx);
    auto second = f.startWrite(bytesOf(50, 2), secondCtx);
    cancel();
    f.loop.settle();
    const auto& cancelled = c.cancelFirst ? first : second;
    const auto& other = c.cancelFirst ? second : first;
    ASSERT_TRUE(*cancelled->done) << c.why;
    EXPECT_TRUE(is(cancelled->err, errCanceled)) << c.why << ": " << cancelled->err.message();
    EXPECT_EQ(f.conn->closed(), c.closes) << c.why;
    // If the connection is still open, this lets the first writer finish, and its frame alone must
    // come out. If it was closed, unblocking must not bring any bytes out.
    f.conn->blockWrites(false);
    f.loop.settle();
    ASSERT_TRUE(*other->done) << c.why;
    if (c.closes) {
      EXPECT_TRUE(is(other->err, errClosedPipe)) << c.why << ": " << other->err.message();
      EXPECT_TRUE(f.conn->takeWritten().empty()) << c.why;
    } else {
      EXPECT_FALSE(other->err) << c.why << ": " << other->err.message();
      EXPECT_EQ(f.conn->takeWritten(), framed(bytesOf(100, 1))) << c.why;
    }
  }
}

TEST(Stream, WritersNeverInterleave) {
  Fixture f;
  f.conn->blockWrites(true);
  const auto a = bytesOf(1000, 1), b = bytesOf(500, 2);
  auto wa = f.startWrite(a);
  auto wb = f.startWrite(b);
  EXPECT_FALSE(*wa->done);
  EXPECT_FALSE(*wb->done);
  f.conn->blockWrites(false);
  f.loop.settle();
  ASSERT_TRUE(*wa->done && *wb->done);
  EXPECT_FALSE(wa->err);
  EXPECT_FALSE(wb->err);
  // The writer that started first goes first and whole: 1002 bytes of one frame, then 502 of the
  // other.
  auto expect = framed(a), fb = framed(b);
  expect.insert(expect.end(), fb.begin(), fb.end());
  EXPECT_EQ(f.conn->takeWritten(), expect);
}

TEST(Stream, CancelledReadReportsTheContext) {
  Fixture f;
  auto [ctx, cancel] = withCancel(f.ctx);
  auto t = f.startRead(64, ctx);
  const auto& done = t->done;
  const auto& r = t->result;
  EXPECT_FALSE(*done);
  // The clock never moves in this test, so the read's own time limit cannot be what ends it.
  cancel();
  f.loop.settle();
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(r->error(), errCanceled));
}

}  // namespace
}  // namespace kv::transport
