#include "host/transport/stream.h"

#include <gtest/gtest.h>

#include "tests/support/test_loop.h"
#include "tests/transport/memory_stream.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;
using kv::test::MemoryStream;
using kv::test::TestLoop;

std::vector<std::uint8_t> bytesOf(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(2 + payload.size());
  f[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  f[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

struct Fixture {
  TestLoop loop;
  std::shared_ptr<MemoryStream> conn = std::make_shared<MemoryStream>();
  Stream stream{conn, loop.clock};
  Context ctx;

  Err write(Bytes frame) {
    Err out = Err::make("not finished");
    auto done = loop.start([&]() -> boost::asio::awaitable<void> { out = co_await stream.Write(ctx, frame); });
    EXPECT_TRUE(*done);
    return out;
  }
  Err writeBatch(std::vector<std::vector<std::uint8_t>> frames) {
    std::vector<Bytes> spans(frames.begin(), frames.end());
    Err out = Err::make("not finished");
    auto done = loop.start([&]() -> boost::asio::awaitable<void> { out = co_await stream.WriteBatch(ctx, spans); });
    EXPECT_TRUE(*done);
    return out;
  }
  // Starts a read; `result` is filled once it returns.
  std::shared_ptr<bool> read(std::optional<Result<FramePayload>>& result, MutableBytes buf) {
    return loop.start([&, buf]() -> boost::asio::awaitable<void> { result.emplace(co_await stream.ReadInto(ctx, buf)); });
  }
  Result<std::vector<std::uint8_t>> readNow() {
    std::array<std::uint8_t, 4096> buf{};
    std::optional<Result<FramePayload>> r;
    auto done = read(r, buf);
    EXPECT_TRUE(*done) << "read did not finish";
    if (!*done) return Err::make("read pending");
    if (!*r) return r->error();
    return std::vector<std::uint8_t>((*r)->bytes.begin(), (*r)->bytes.end());
  }
};

TEST(Stream, WriteChecksFrameSize) {
  struct Case {
    std::size_t size;
    bool ok;
  };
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

  full.back().push_back(0);
  struct Case {
    std::vector<std::vector<std::uint8_t>> frames;
    const ErrTag* err;
    const char* why;
  };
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

TEST(Stream, FramesInOneSegmentNeedNoFurtherReads) {
  Fixture f;
  std::vector<std::uint8_t> segment;
  for (std::size_t n : {1u, 48u, 1328u}) {
    auto fr = framed(bytesOf(n));
    segment.insert(segment.end(), fr.begin(), fr.end());
  }
  f.conn->feed(segment);
  EXPECT_EQ(f.readNow()->size(), 1u);
  EXPECT_EQ(f.readNow()->size(), 48u);
  EXPECT_EQ(f.readNow()->size(), 1328u);
  EXPECT_EQ(f.conn->reads(), 1);
}

TEST(Stream, FrameSplitOverManySegments) {
  Fixture f;
  f.conn->setReadChunk(1);
  const auto payload = bytesOf(300);
  std::optional<Result<FramePayload>> r;
  std::array<std::uint8_t, 1328> buf{};
  auto done = f.read(r, buf);
  auto wire = framed(payload);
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
  EXPECT_TRUE((*r)->inCallerBuffer());
  EXPECT_EQ((*r)->bytes.data(), buf.data());
}

TEST(Stream, FrameLargerThanTheCallersBufferGetsItsOwn) {
  Fixture f;
  f.conn->feed(framed(bytesOf(2000)));
  std::array<std::uint8_t, 1328> buf{};
  std::optional<Result<FramePayload>> r;
  ASSERT_TRUE(*f.read(r, buf));
  ASSERT_TRUE(r->ok());
  EXPECT_FALSE((*r)->inCallerBuffer());
  EXPECT_EQ((*r)->own, bytesOf(2000));
}

TEST(Stream, EndOfStream) {
  struct Case {
    bool half;
    const ErrTag* err;
  };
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
    EXPECT_TRUE(is(f.readNow().error(), *c.err)) << "stays terminal";
  }
}

TEST(Stream, HalfFrameFails35SecondsAfterItsBytesArrived) {
  Fixture f;
  std::optional<Result<FramePayload>> r;
  std::array<std::uint8_t, 1328> buf{};
  auto done = f.read(r, buf);
  f.loop.advance(10s);
  auto wire = framed(bytesOf(100));
  f.conn->feed(std::span(wire).first(50));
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
  std::optional<Result<FramePayload>> r;
  std::array<std::uint8_t, 64> buf{};
  auto done = f.read(r, buf);
  f.loop.advance(34s);
  EXPECT_FALSE(*done);
  f.loop.advance(1s);
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(r->error(), errTimeout));
}

TEST(Stream, SteadyTrafficKeepsTheReadAlive) {
  // Each frame restarts the deadline, so frames 20 s apart never time out.
  Fixture f;
  for (int i = 0; i < 5; ++i) {
    std::optional<Result<FramePayload>> r;
    std::array<std::uint8_t, 64> buf{};
    auto done = f.read(r, buf);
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
  Err out = Err::make("pending");
  const auto payload = bytesOf(100);
  auto done = f.loop.start([&]() -> boost::asio::awaitable<void> { out = co_await f.stream.Write(f.ctx, payload); });
  f.loop.advance(4999ms);
  EXPECT_FALSE(*done);
  f.loop.advance(1ms);
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(out, errTimeout));
  EXPECT_TRUE(f.conn->closed());
  // The lane's reader fails next.
  EXPECT_FALSE(f.readNow().ok());
}

TEST(Stream, WritersNeverInterleave) {
  Fixture f;
  f.conn->blockWrites(true);
  const auto a = bytesOf(1000, 1), b = bytesOf(500, 2);
  Err ea = Err::make("pending"), eb = Err::make("pending");
  auto doneA = f.loop.start([&]() -> boost::asio::awaitable<void> { ea = co_await f.stream.Write(f.ctx, a); });
  auto doneB = f.loop.start([&]() -> boost::asio::awaitable<void> { eb = co_await f.stream.Write(f.ctx, b); });
  EXPECT_FALSE(*doneA);
  EXPECT_FALSE(*doneB);
  f.conn->blockWrites(false);
  f.loop.settle();
  ASSERT_TRUE(*doneA && *doneB);
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
  auto expect = framed(a), fb = framed(b);
  expect.insert(expect.end(), fb.begin(), fb.end());
  EXPECT_EQ(f.conn->takeWritten(), expect);
}

TEST(Stream, CancelledReadReportsTheContext) {
  Fixture f;
  auto [ctx, cancel] = withCancel(Context());
  f.ctx = ctx;
  std::optional<Result<FramePayload>> r;
  std::array<std::uint8_t, 64> buf{};
  auto done = f.read(r, buf);
  EXPECT_FALSE(*done);
  cancel();
  f.loop.settle();
  ASSERT_TRUE(*done);
  EXPECT_TRUE(is(r->error(), errCanceled));
}

}  // namespace
}  // namespace kv::transport
