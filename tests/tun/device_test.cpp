// The device's rules over a scripted ring: what closing does to reads and writes in progress and
// to later ones, packet sizes, a full ring, and a release that happens exactly once and never
// under a running operation.
#include "host/tun/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/tun/packets.h"

namespace kv::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RingState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> packets;
  std::vector<Bytes> sent;
  bool full = false;
  bool stopped = false;
  bool holdReceive = false;  // a receive stuck in the system until the test lets it go
  int receiving = 0;     // receives in progress
  int receiveCalls = 0;  // receives begun
  int sendAttempts = 0;
  int releases = 0;
  Err receiveError;
  // Merged segments, when the ring takes them: the destination port of each and its payload
  // bytes. A segment to `holdPort` waits (at most `holdLimit`) until one to another port has
  // been sent, as a system call would that another writer's call passes.
  bool segments = false;
  std::vector<std::pair<std::uint16_t, Bytes>> sentSegments;
  std::uint16_t holdPort = 0;
  std::chrono::milliseconds holdLimit{10000};
  bool holding = false;  // a segment to `holdPort` is being held
  bool heldOut = false;  // the hold ran out before another port's segment came

  template <class Pred>
  void waitUntil(Pred p) {
    std::unique_lock lock(mu);
    cv.wait(lock, p);
  }
};

class fakeRing final : public PacketRing {
 public:
  explicit fakeRing(std::shared_ptr<RingState> s) : s_(std::move(s)) {}

  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(s_->mu);
    ++s_->receiving;
    ++s_->receiveCalls;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->holdReceive; });
    --s_->receiving;
    EXPECT_EQ(s_->releases, 0) << "ring used after release";
    if (s_->receiveError) return s_->receiveError;
    if (s_->packets.empty()) return std::optional<std::size_t>();
    Bytes p = std::move(s_->packets.front());
    s_->packets.pop_front();
    if (p.size() >= 1 && p.size() <= kMaxPacket && p.size() <= buffer.size()) std::copy(p.begin(), p.end(), buffer.begin());
    return std::optional<std::size_t>(p.size());
  }
  Result<bool> waitReadable() override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->stopped || !s_->packets.empty(); });
    return s_->stopped;
  }
  Result<bool> trySend(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(s_->mu);
    ++s_->sendAttempts;
    s_->cv.notify_all();
    if (s_->full) return false;
    s_->sent.emplace_back(packet.begin(), packet.end());
    return true;
  }
  bool takesSegments() const override { return s_->segments; }
  Result<bool> trySendSegment(const segmentOffload&, std::span<const std::uint8_t> header,
                              std::span<const std::span<const std::uint8_t>> payloads) override {
    const auto port = static_cast<std::uint16_t>(header[22] << 8 | header[23]);  // IPv4 without options
    std::unique_lock lock(s_->mu);
    if (port == s_->holdPort) {
      s_->holding = true;
      s_->cv.notify_all();
      s_->heldOut = !s_->cv.wait_for(lock, s_->holdLimit, [&] {
        for (const auto& [p, bytes] : s_->sentSegments) {
          if (p != port) return true;
        }
        return false;
      });
      s_->holding = false;
    }
    Bytes all;
    for (const auto& p : payloads) all.insert(all.end(), p.begin(), p.end());
    s_->sentSegments.emplace_back(port, std::move(all));
    s_->cv.notify_all();
    return true;
  }
  Result<bool> waitStop(std::chrono::milliseconds d) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, d, [&] { return s_->stopped; });
    return s_->stopped;
  }
  void signalStop() override {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    s_->cv.notify_all();
  }
  void release() override {
    std::lock_guard lock(s_->mu);
    ++s_->releases;
  }
  Result<std::uint32_t> interfaceIndex() override { return 7u; }

 private:
  std::shared_ptr<RingState> s_;
};

struct DeviceTest : ::testing::Test {
  std::shared_ptr<RingState> ring = std::make_shared<RingState>();
  std::unique_ptr<Device> dev = newRingDevice(std::make_unique<fakeRing>(ring));
  std::uint8_t buf[1280];
};

TEST_F(DeviceTest, CloseEndsABlockedReadAndRefusesLaterOperations) {
  std::thread closer([&] {
    ring->waitUntil([&] { return ring->receiveCalls > 0; });
    EXPECT_FALSE(dev->Close());
  });
  auto r = dev->Read(buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errEOF));

  const Bytes one(1, 0x45), tooBig(65536, 0x45);
  EXPECT_TRUE(is(dev->Read(buf).error(), errEOF)) << "read after close";
  EXPECT_TRUE(is(dev->Write(one).error(), errClosedPipe)) << "write after close";
  EXPECT_TRUE(is(dev->WriteContext(Context(), one).error(), errClosedPipe));
  EXPECT_TRUE(is(dev->WriteContext(Context(), tooBig).error(), errInvalidPacketSize)) << "size is tested first";
  EXPECT_TRUE(is(dev->Write({}).error(), errInvalidPacketSize));
  EXPECT_FALSE(dev->Close()) << "second close";
  EXPECT_EQ(ring->releases, 1);
  EXPECT_TRUE(ring->sent.empty());
}

TEST_F(DeviceTest, PacketSizesOnRead) {
  ring->packets = {Bytes(1400, 1), Bytes(1280, 2), Bytes(), Bytes(65536, 3), Bytes(1, 4)};
  auto r = dev->Read(buf);
  EXPECT_TRUE(is(r.error(), errShortBuffer)) << "1,400 bytes into 1,280";
  r = dev->Read(buf);
  ASSERT_TRUE(r) << "the short-buffer packet is lost, the next one comes";
  EXPECT_EQ(*r, 1280u);
  EXPECT_EQ(buf[0], 2);
  EXPECT_TRUE(is(dev->Read(buf).error(), errInvalidPacketSize)) << "empty packet";
  std::vector<std::uint8_t> large(70000);
  EXPECT_TRUE(is(dev->Read(large).error(), errInvalidPacketSize)) << "65,536 bytes";
  r = dev->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);

  // The read that does not wait checks sizes the same way and says "none" on an empty ring.
  ring->packets = {Bytes(1400, 5), Bytes(7, 6)};
  EXPECT_TRUE(is(dev->TryRead(buf).error(), errShortBuffer));
  auto t = dev->TryRead(buf);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::optional<std::size_t>(7));
  t = dev->TryRead(buf);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
}

TEST_F(DeviceTest, ReceiveErrorsPassUnchanged) {
  ring->receiveError = Err::make("adapter removed");
  auto r = dev->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ring->receiveError);
}

TEST_F(DeviceTest, FullRingIsWaitedOutUntilTheContextOrTheDeviceEnds) {
  const Bytes packet(100, 0x45);
  {
    std::lock_guard lock(ring->mu);
    ring->full = true;
  }
  auto [ctx, cancel] = withCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    ring->waitUntil([&] { return ring->sendAttempts >= 2; });
    cancel();
  });
  auto r = dev->WriteContext(ctx, packet);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errCanceled));

  std::thread closer([&] {
    ring->waitUntil([&] { return ring->sendAttempts >= 4; });
    dev->Close();
  });
  r = dev->Write(packet);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errClosedPipe));
  EXPECT_EQ(ring->releases, 1);
}

TEST_F(DeviceTest, WriteHandsThePacketOnWhenThereIsRoom) {
  const Bytes packet(65535, 0x60);
  auto r = dev->Write(packet);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, packet.size());
  ASSERT_EQ(ring->sent.size(), 1u);
  EXPECT_EQ(ring->sent[0], packet);
  EXPECT_EQ(*dev->InterfaceIndex(), 7u);
}

// Two writers' batches at once (a gateway's lane readers): each is planned in storage of its own,
// so one writer's segments carry only its own packets however the system calls interleave. The
// ring holds the first writer in its first system call until the second writer's first segment
// has gone by: one plan shared by both would by then hold the second batch, and the first
// writer's next segment would carry the other's payload.
TEST(RingDevice, BatchesOfTwoWritersGoSideBySideEachWithItsOwnPlan) {
  using namespace kv::tun::testing;
  auto ring = std::make_shared<RingState>();
  ring->segments = true;
  ring->holdPort = 1001;
  auto dev = newRingDevice(std::make_unique<fakeRing>(ring));
  const IpAddr from = ip("198.51.100.7"), to = ip("10.77.0.2");
  constexpr std::size_t kLength = 1000;
  auto tag = [](std::uint16_t port) { return static_cast<std::uint8_t>(port % 251); };
  // Two flows of two consecutive segments each: two merged writes per batch.
  auto batchFor = [&](std::uint16_t first) {
    std::vector<Bytes> packets;
    for (std::uint16_t port : {first, static_cast<std::uint16_t>(first + 1)}) {
      for (std::uint32_t i = 0; i < 2; ++i) {
        packets.push_back(ipv4(from, to, 6, tcpSegment(from, to, 5000 + i * kLength, 1, 0x10, Bytes(kLength, tag(port)), port)));
      }
    }
    return packets;
  };
  auto write = [&](const std::vector<Bytes>& packets) {
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    auto wrote = dev->WriteBatch(Context(), views);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, 4 * (40 + kLength));
  };
  const auto first = batchFor(1001), second = batchFor(2001);
  std::thread other([&] {
    ring->waitUntil([&] { return ring->holding; });
    write(second);
  });
  write(first);
  other.join();
  EXPECT_FALSE(ring->heldOut) << "the second batch waited for the first one's system calls";
  std::vector<std::uint16_t> ports;
  for (const auto& [port, payload] : ring->sentSegments) {
    ports.push_back(port);
    EXPECT_EQ(payload, Bytes(2 * kLength, tag(port))) << "the segment to port " << port;
  }
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{1001, 1002, 2001, 2002})) << "each flow's segment exactly once";
}

TEST(RingDevice, EveryCloseReturnsOnlyOnceTheRingIsReleased) {
  // A read that ignores the stop for a while (a system call that is slow to return): neither the
  // first Close nor a second one may return before the read has left and the ring is released,
  // or the second closer could free the device under the first.
  auto ring = std::make_shared<RingState>();
  ring->holdReceive = true;
  auto dev = newRingDevice(std::make_unique<fakeRing>(ring));
  std::uint8_t buf[64];
  std::thread reader([&] { EXPECT_TRUE(is(dev->Read(buf).error(), errEOF)); });
  ring->waitUntil([&] { return ring->receiving > 0; });
  std::atomic<int> closed{0};
  std::thread first([&] {
    EXPECT_FALSE(dev->Close());
    EXPECT_EQ(ring->releases, 1);
    ++closed;
  });
  std::thread second([&] {
    EXPECT_FALSE(dev->Close());
    EXPECT_EQ(ring->releases, 1);
    ++closed;
  });
  // Time for a wrong close to return early; the checks hold however long this is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closed.load(), 0) << "no close returns under a running operation";
  EXPECT_EQ(ring->releases, 0) << "nothing is released under a running operation";
  {
    std::lock_guard lock(ring->mu);
    ring->holdReceive = false;
    ring->cv.notify_all();
  }
  reader.join();
  first.join();
  second.join();
  EXPECT_EQ(closed.load(), 2);
  EXPECT_FALSE(dev->Close());
  dev.reset();
  EXPECT_EQ(ring->releases, 1);
}

TEST(AdapterName, LinuxNamesKeepTheProcessId) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {adapterName(4242), "KestrovaVPN4242"},
      {adapterName(123456), "KestrovaV123456"},
      {adapterName(4294967295u), "Kestr4294967295"},
      {"kv tun/0:1", "kvtun01"},
      {"1234567890123456789", "567890123456789"},
      {" /:", ""},
  };
  EXPECT_EQ(adapterName(4242), "Kestrova VPN 4242");
  for (const auto& c : cases) EXPECT_EQ(linuxInterfaceName(c.name), c.want) << c.name;
}

TEST(AdapterName, OpenRefusesNamesOutOfRangeBeforeTouchingTheSystem) {
  for (const std::string& name : {std::string(), std::string(129, 'k'), std::string(" / ")}) {
    auto d = Open(name);
    ASSERT_FALSE(d);
    EXPECT_TRUE(is(d.error(), errInvalidAdapterName)) << name.size();
  }
}

}  // namespace
}  // namespace kv::tun
