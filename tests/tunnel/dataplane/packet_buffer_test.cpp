#include "host/tunnel/dataplane/packet_buffer.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/counting_allocator.h"

namespace kv::tunnel {
namespace {

std::vector<std::uint8_t> bytesOf(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
  return v;
}

TEST(PacketBuffer, ReleasingNoBufferDoesNothing) {
  packetBuffer::release(nullptr);
  packetPayload empty;
  empty.release();
  empty.release();
}

TEST(PacketBuffer, CopyUsesThePoolUpToItsSize) {
  packetPool pool(kDevicePacketSize);
  struct Case {
    std::size_t size;
    bool pooled;
  };
  constexpr Case kCases[] = {{0, true}, {1, true}, {1280, true}, {1281, false}, {65536, false}};
  for (const auto& c : kCases) {
    auto src = bytesOf(c.size);
    packetPayload p = pool.copy(src);
    EXPECT_EQ(p.owner != nullptr, c.pooled) << c.size;
    EXPECT_EQ(p.data.size(), c.size);
    EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), src.begin(), src.end())) << c.size;
    if (c.pooled) {
      EXPECT_EQ(p.owner->refs(), 1);
    }
  }
}

TEST(PacketBuffer, ReturnedBuffersAreZeroFilled) {
  packetPool pool(kRecordBufferSize);
  packetBuffer* b = pool.get();
  std::fill(b->data().begin(), b->data().end(), 0xee);
  packetBuffer::release(b);
  EXPECT_EQ(pool.idle(), 1u);
  packetBuffer* again = pool.get();
  EXPECT_EQ(again, b) << "the idle buffer is reused";
  EXPECT_EQ(again->size(), kRecordBufferSize);
  EXPECT_TRUE(std::all_of(again->data().begin(), again->data().end(), [](std::uint8_t x) { return x == 0; }));
  packetBuffer::release(again);
}

TEST(PacketBuffer, KeepsAtMostItsIdleLimit) {
  packetPool pool(64);
  std::vector<packetBuffer*> out;
  for (std::size_t i = 0; i < kIdleBuffersKept + 1; ++i) out.push_back(pool.get());
  for (auto* b : out) packetBuffer::release(b);
  EXPECT_EQ(pool.idle(), kIdleBuffersKept) << "the one past the limit was discarded";
  std::vector<packetBuffer*> again;
  for (std::size_t i = 0; i < kIdleBuffersKept + 2; ++i) again.push_back(pool.get());  // the idle ones, then fresh ones
  EXPECT_EQ(pool.idle(), 0u);
  for (auto* b : again) {
    EXPECT_EQ(b->refs(), 1);
    packetBuffer::release(b);
  }
}

TEST(PacketBuffer, FlowReferenceGoesBackWithThePacket) {
  packetPool pool(kDevicePacketSize);
  flowReference flow;
  {
    packetPayload p = pool.copy(bytesOf(40));
    flow.retain();
    p.flow = &flow;
    outbound queued = outbound::from(std::move(p));
    EXPECT_EQ(queued.payload.size(), 40u);
    EXPECT_EQ(flow.refs.load(), 1);
    EXPECT_EQ(pool.idle(), 0u);
    // Dropped from its queue: both the buffer and the reference return.
  }
  EXPECT_EQ(flow.refs.load(), 0);
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(PacketBuffer, ExplicitReleaseHappensOnce) {
  packetPool pool(kDevicePacketSize);
  flowReference flow;
  packetPayload p = pool.copy(bytesOf(10));
  flow.retain();
  p.flow = &flow;
  packetPayload moved = std::move(p);
  p.release();  // the moved-from hold owns nothing
  EXPECT_EQ(flow.refs.load(), 1);
  moved.release();
  moved.release();
  EXPECT_EQ(flow.refs.load(), 0);
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(pool.violations(), 0u);
}

TEST(PacketBuffer, CountsNeverFallBelowZero) {
  packetPool pool(16);
  packetBuffer* b = pool.get();
  packetBuffer::release(b);
  packetBuffer::release(b);  // a second release of the same buffer
  EXPECT_EQ(pool.violations(), 1u);
  EXPECT_EQ(b->refs(), 0);
  EXPECT_EQ(pool.idle(), 1u) << "kept once, not twice";
  const auto before = flowReleaseViolations();
  flowReference flow;
  flow.releaseRef();
  EXPECT_EQ(flow.refs.load(), 0);
  EXPECT_EQ(flowReleaseViolations(), before + 1);
}

TEST(PacketBuffer, OwnerlessBytesOfAnIncomingRecord) {
  std::vector<std::uint8_t> big = bytesOf(2000);
  const auto* where = big.data();
  incoming in = incoming::read(nullptr, {}, std::move(big));
  EXPECT_EQ(in.record.data(), where);
  incoming moved = std::move(in);
  EXPECT_EQ(moved.record.data(), where) << "the bytes stay put when the record moves";
  EXPECT_EQ(moved.record.size(), 2000u);
}

TEST(PacketBuffer, BuffersReturnFromOtherThreads) {
  packetPool pool(kRecordBufferSize);
  std::vector<packetBuffer*> taken;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 16; ++i) taken.push_back(pool.get());
    std::thread a([&] {
      for (std::size_t i = 0; i < 8; ++i) packetBuffer::release(taken[i]);
    });
    std::thread b([&] {
      for (std::size_t i = 8; i < 16; ++i) packetBuffer::release(taken[i]);
    });
    a.join();
    b.join();
    taken.clear();
  }
  EXPECT_EQ(pool.idle(), 16u);
  EXPECT_EQ(pool.violations(), 0u);
}

TEST(PacketBuffer, BufferOutlivingItsPoolIsFreed) {
  if (!kv::test::kAllocationsCounted) GTEST_SKIP() << "frees are not counted in this build";
  packetBuffer* b = nullptr;
  {
    packetPool pool(32);
    b = pool.get();
  }
  kv::test::AllocationWindow window;
  packetBuffer::release(b);  // must not be kept in the gone pool's idle list
  window.stop();
  EXPECT_EQ(window.frees(), 2u) << "the buffer's block, and the pool's shared state that it alone kept";
}

}  // namespace
}  // namespace kv::tunnel
