// The device's rules over a scripted ring: what closing does to reads and writes in progress and
// to later ones, packet sizes, a full ring, and a release that happens exactly once and never
// under a running operation.
#include "host/tun/device.h"

#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
