// Proves that the per-record path allocates nothing in steady state: sealing, opening, frame writes
// and reads over an in-memory stream, and packet buffer get/release. Global operator new and
// OpenSSL's allocator are both counted.

// The replacement allocator pairs malloc with free; GCC cannot see that through operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include "host/transport/stream.h"
#include "host/tunnel/dataplane/packet_buffer.h"
#include "host/wire/record.h"
#include "tests/support/test_loop.h"
#include "tests/transport/memory_stream.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void note() {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* cryptoMalloc(std::size_t n, const char*, int) {
  note();
  return std::malloc(n);
}
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  note();
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }

// Before any OpenSSL use: it refuses new functions once it has allocated.
const bool gCryptoHooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

// Counts allocations made while `body` runs.
template <class F>
long allocationsIn(F&& body) {
  gAllocations = 0;
  gCounting = true;
  body();
  gCounting = false;
  return gAllocations.load();
}

}  // namespace

void* operator new(std::size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  note();
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                    ~(static_cast<std::size_t>(a) - 1))) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kv {
namespace {

constexpr int kRecords = 2000;

TEST(ZeroAllocation, CountingIsLive) {
  ASSERT_TRUE(gCryptoHooked);
  EXPECT_GE(allocationsIn([] { ::operator delete(::operator new(16)); }), 1);
}

TEST(ZeroAllocation, SealAndOpen) {
  ManualClock clock;
  const wire::Key key{};
  const wire::SessionId session{};
  for (bool rekey : {false, true}) {
    auto sender = std::move(wire::NewSender(key, session, 1, rekey)).value();
    auto receiver = std::move(wire::NewReceiver(key, session, 1, rekey, clock)).value();
    std::array<std::uint8_t, wire::kMaxRecord> record{};
    std::array<std::uint8_t, 1280> packet{};
    auto roundTrip = [&](std::size_t n) {
      auto len = sender->SealInto(record, wire::kKindData, std::span(packet).first(n));
      ASSERT_TRUE(len.ok());
      auto opened = receiver->OpenInPlace(std::span(record).first(*len));
      ASSERT_TRUE(opened.ok());
    };
    for (int i = 0; i < 10; ++i) roundTrip(1280);  // the first replay page and the cipher set-up
    EXPECT_EQ(allocationsIn([&] {
                for (int i = 0; i < kRecords; ++i) roundTrip(i % 2 ? 64 : 1280);
              }),
              0)
        << "rekey " << rekey;
    // A replayed record is refused without allocating either.
    auto len = *sender->SealInto(record, wire::kKindData, std::span(packet).first(64));
    auto copy = record;
    ASSERT_TRUE(receiver->OpenInPlace(std::span(record).first(len)).ok());
    auto first = copy;
    ASSERT_FALSE(receiver->OpenInPlace(std::span(first).first(len)).ok());  // makes the shared error
    EXPECT_EQ(allocationsIn([&] {
                for (int i = 0; i < 100; ++i) {
                  auto again = copy;
                  (void)receiver->OpenInPlace(std::span(again).first(len));
                }
              }),
              0);
  }
}

TEST(ZeroAllocation, FrameWriteAndRead) {
  test::TestLoop loop;
  auto conn = std::make_shared<test::MemoryStream>(/*loopback=*/true);
  transport::Stream stream(conn, loop.clock);
  stream.EnableBufferedReads();
  Context ctx;
  std::array<std::uint8_t, 1328> frame{};
  std::array<std::uint8_t, 1328> in{};
  const Bytes batch[4] = {frame, frame, frame, std::span(frame).first(100)};
  auto run = [&](int n) {
    auto done = loop.start([&, n]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        Err e = co_await stream.Write(ctx, frame);
        EXPECT_FALSE(e);
        auto r = co_await stream.ReadInto(ctx, in);
        EXPECT_TRUE(r.ok() && r->inCallerBuffer());
        e = co_await stream.WriteBatch(ctx, batch);
        EXPECT_FALSE(e);
        for (int k = 0; k < 4; ++k) {
          auto b = co_await stream.ReadInto(ctx, in);
          EXPECT_TRUE(b.ok());
        }
      }
    });
    ASSERT_TRUE(*done);
  };
  run(10);  // the deadline timers and the coroutine frame caches fill here
  long counted = 0;
  auto done = std::make_shared<bool>(false);
  // The task itself is started outside the count; only its loop of writes and reads is measured.
  kv::spawn(loop.executor(), [](transport::Stream& s, Context c, std::array<std::uint8_t, 1328>& f,
                                std::array<std::uint8_t, 1328>& buf, long& out,
                                std::shared_ptr<bool> fin) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {  // warm the frame sizes this task uses
      (void)co_await s.Write(c, f);
      (void)co_await s.ReadInto(c, buf);
    }
    gAllocations = 0;
    gCounting = true;
    for (int i = 0; i < kRecords; ++i) {
      (void)co_await s.Write(c, f);
      (void)co_await s.ReadInto(c, buf);
    }
    gCounting = false;
    out = gAllocations.load();
    *fin = true;
  }(stream, ctx, frame, in, counted, done));
  loop.settle();
  ASSERT_TRUE(*done);
  EXPECT_EQ(counted, 0);
}

TEST(ZeroAllocation, PacketBuffers) {
  tunnel::packetPool pool(tunnel::kRecordBufferSize);
  std::array<std::uint8_t, 1280> packet{};
  // Two buffers are in use at a time below; make both before counting.
  tunnel::packetBuffer* a = pool.get();
  tunnel::packetBuffer::release(pool.get());
  tunnel::packetBuffer::release(a);
  EXPECT_EQ(allocationsIn([&] {
              for (int i = 0; i < kRecords; ++i) {
                tunnel::packetBuffer* b = pool.get();
                tunnel::packetPayload p = pool.copy(packet);
                tunnel::outbound o = tunnel::outbound::from(std::move(p));
                o.release();
                tunnel::packetBuffer::release(b);
              }
            }),
            0);
}

}  // namespace
}  // namespace kv
