// The country route guard over a scripted device: when it wraps at all, which packets it withholds,
// the refusals it sends, their token bucket and queue on a manual clock, a failed refusal write, and
// closing.
#include "host/desktop/network/country_route_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/tun/packets.h"

namespace kv::desktop {
namespace {

using namespace kv::tun::testing;
using Packet = std::vector<std::uint8_t>;

// Packets to hand out on Read, and the writes it received; reads block until a packet or close.
class scriptedDevice final : public tunnel::Device, public tunnel::contextPacketWriter {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Packet> reads;
  std::vector<Packet> writes;
  Err writeError;
  bool closed = false;
  int closes = 0;

  Err Close() override {
    std::lock_guard lock(mu);
    closed = true;
    ++closes;
    cv.notify_all();
    return {};
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !reads.empty(); });
    if (reads.empty()) return Err::make(errEOF);
    Packet p = std::move(reads.front());
    reads.pop_front();
    std::copy(p.begin(), p.end(), buffer.begin());
    return p.size();
  }
  Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu);
    if (reads.empty()) return closed ? Result<std::optional<std::size_t>>(Err::make(errEOF)) : std::optional<std::size_t>();
    Packet p = std::move(reads.front());
    reads.pop_front();
    std::copy(p.begin(), p.end(), buffer.begin());
    return std::optional<std::size_t>(p.size());
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> p) override { return WriteContext(Context(), p); }
  Result<std::size_t> WriteContext(const Context&, std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu);
    if (writeError) return writeError;
    writes.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return p.size();
  }
  void push(Packet p) {
    std::lock_guard lock(mu);
    reads.push_back(std::move(p));
    cv.notify_all();
  }
  std::size_t written() {
    std::lock_guard lock(mu);
    return writes.size();
  }
  // Waits (bounded) until `n` refusals were written.
  bool waitWrites(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return writes.size() >= n; });
  }
};

const IpAddr kTunnel4 = ip("10.77.0.9");

struct Guarded {
  scriptedDevice* dev;
  std::unique_ptr<tunnel::Device> guard;
};

Guarded guardOver(ManualClock& clock, const IpAddr& v6 = IpAddr(), std::function<void(const Err&)> failed = {}) {
  auto d = std::make_unique<scriptedDevice>();
  auto* raw = d.get();
  auto g = newCountryRouteGuard(std::move(d), kTunnel4, std::move(failed), v6, clock);
  EXPECT_TRUE(g.ok()) << g.error().message();
  return {raw, g ? std::move(*g) : nullptr};
}

// A destination of the list and one outside it.
IpAddr listed4() {
  auto b = (*country::Default())->prefixes().front().addr().bytes4();
  b[3] |= 1;
  return IpAddr::v4(b);
}
IpAddr listed6() {
  for (const auto& p : (*country::Default())->prefixes()) {
    if (p.addr().is6()) return p.addr();
  }
  return {};
}

TEST(CountryRouteGuard, WrapsOnlyWithBothSwitchesAndAFittingAddress) {
  ManualClock clock;
  for (auto [bypass, china] : {std::pair{true, false}, std::pair{false, true}}) {
    auto d = std::make_unique<scriptedDevice>();
    auto* raw = d.get();
    auto w = wrapCountryRouteDevice(std::move(d), kTunnel4, {}, IpAddr(), bypass, {}, china, clock);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->get(), raw) << "returned unchanged";
  }
  for (const char* a : {"10.77.0.1", "10.77.0.255", "192.0.2.10", "10.77.0.0"}) {
    auto g = newCountryRouteGuard(std::make_unique<scriptedDevice>(), ip(a), {}, IpAddr(), clock);
    EXPECT_TRUE(is(g.error(), errInvalidCountryDevice)) << a;
  }
  for (const char* a : {"10.77.0.2", "10.77.0.254"}) {
    EXPECT_TRUE(newCountryRouteGuard(std::make_unique<scriptedDevice>(), ip(a), {}, IpAddr(), clock).ok()) << a;
  }
  EXPECT_TRUE(newCountryRouteGuard(std::make_unique<scriptedDevice>(), ip("192.0.2.10"), {}, ip("2001:db8::5"), clock).ok())
      << "with a lease any IPv4 address";
  auto broken = newCountryRouteGuard(std::make_unique<scriptedDevice>(), kTunnel4, {}, IpAddr(), clock,
                                     [] { return Result<const country::Dataset*>(Err::make(country::errDataUnavailable)); });
  EXPECT_TRUE(is(broken.error(), country::errDataUnavailable));
}

// The read that does not wait withholds the same packets, and says "none" instead of waiting
// once only withheld ones were ready.
TEST(CountryRouteGuard, TheReadThatDoesNotWaitWithholdsToo) {
  ManualClock clock;
  auto [dev, guard] = guardOver(clock);
  const Packet syn = ipv4(kTunnel4, listed4(), 6, tcp(kTunnel4, listed4(), 40000, 0, 0x02));
  const Packet outside = ipv4(kTunnel4, ip("198.51.100.7"), 6, tcp(kTunnel4, ip("198.51.100.7"), 1, 0, 0x02));
  for (const auto& p : {syn, outside, syn}) dev->push(p);
  std::uint8_t buf[2048];
  auto n = guard->TryRead(buf);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ(Packet(buf, buf + **n), outside);
  n = guard->TryRead(buf);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value()) << "the listed packet after it is withheld, and then nothing is ready";
  ASSERT_TRUE(dev->waitWrites(2)) << "both SYNs are refused";
}

TEST(CountryRouteGuard, WithholdsListedDestinationsAndRefusesThem) {
  ManualClock clock;
  auto [dev, guard] = guardOver(clock);
  const Packet syn = ipv4(kTunnel4, listed4(), 6, tcp(kTunnel4, listed4(), 40000, 0, 0x02));
  const Packet echo = ipv4(kTunnel4, listed4(), 1, Packet{8, 0, 0, 0, 0, 1, 0, 1});
  const IpAddr own6 = ip("fd77:7674::9");
  const Packet dgram6 = ipv6(own6, listed6(), 17, udp(own6, listed6(), 4));
  const Packet outside = ipv4(kTunnel4, ip("198.51.100.7"), 6, tcp(kTunnel4, ip("198.51.100.7"), 1, 0, 0x02));
  for (const auto& p : {syn, echo, dgram6, outside}) dev->push(p);
  std::uint8_t buf[2048];
  auto n = guard->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Packet(buf, buf + *n), outside) << "only the packet outside the list reaches the tunnel";
  ASSERT_TRUE(dev->waitWrites(2));
  std::lock_guard lock(dev->mu);
  ASSERT_EQ(dev->writes.size(), 2u) << "an echo request gets no refusal";
  EXPECT_EQ(dev->writes[0][9], 6) << "a TCP reset for the SYN";
  const IpAddr to = listed4();
  EXPECT_EQ(Packet(dev->writes[0].begin() + 12, dev->writes[0].begin() + 16), Packet(to.data(), to.data() + 4))
      << "from the destination";
  EXPECT_EQ(dev->writes[1][6], 58) << "an ICMPv6 message for the datagram";
  EXPECT_EQ(dev->writes[1][40], 1) << "destination unreachable";
  EXPECT_EQ(dev->writes[1][41], 0) << "code 0, no route";
}

TEST(CountryRouteGuard, ALeaseWithoutIPv6WithholdsWithoutRefusing) {
  ManualClock clock;
  auto [dev, guard] = guardOver(clock, IpAddr::v6({}));
  dev->push(ipv4(kTunnel4, listed4(), 6, tcp(kTunnel4, listed4(), 40000, 0, 0x02)));
  dev->push(ipv4(kTunnel4, ip("198.51.100.7"), 17, udp(kTunnel4, ip("198.51.100.7"), 4)));
  std::uint8_t buf[2048];
  ASSERT_TRUE(guard->Read(buf));
  guard->Close();
  EXPECT_EQ(dev->written(), 0u);
}

// 300 SYNs at once: the full bucket's 128 tokens, but never more than 64 refusals waiting; then
// 100 a second as the clock moves.
TEST(CountryRouteGuard, RefusalsAreBoundedByTheBucketAndTheQueue) {
  ManualClock clock;
  auto d = std::make_unique<scriptedDevice>();
  auto* dev = d.get();
  tokenBucket bucket(clock, kGuardRefusalsPerSecond, kGuardRefusalBurst);
  int granted = 0;
  for (int i = 0; i < 300; ++i) granted += bucket.take() ? 1 : 0;
  EXPECT_EQ(granted, 128);
  clock.advance(std::chrono::milliseconds(500));
  granted = 0;
  for (int i = 0; i < 300; ++i) granted += bucket.take() ? 1 : 0;
  EXPECT_EQ(granted, 50);
  clock.advance(std::chrono::seconds(10));
  granted = 0;
  for (int i = 0; i < 300; ++i) granted += bucket.take() ? 1 : 0;
  EXPECT_EQ(granted, 128) << "never more than the burst";

  auto g = newCountryRouteGuard(std::move(d), kTunnel4, {}, IpAddr(), clock);
  ASSERT_TRUE(g);
  for (int i = 0; i < 300; ++i) {
    dev->push(ipv4(kTunnel4, listed4(), 6, tcp(kTunnel4, listed4(), static_cast<std::uint16_t>(1000 + i), 0, 0x02)));
  }
  dev->push(ipv4(kTunnel4, ip("198.51.100.7"), 17, udp(kTunnel4, ip("198.51.100.7"), 4)));
  std::uint8_t buf[2048];
  ASSERT_TRUE((*g)->Read(buf));
  EXPECT_TRUE(dev->waitWrites(64));
  (*g)->Close();
  EXPECT_LE(dev->written(), 128u) << "no more refusals than tokens while the clock stands";
}

TEST(CountryRouteGuard, AFailedRefusalWriteIsReportedOnceAndClosingIsFinal) {
  ManualClock clock;
  std::atomic<int> failures{0};
  auto [dev, guard] = guardOver(clock, IpAddr(), [&](const Err&) { ++failures; });
  {
    std::lock_guard lock(dev->mu);
    dev->writeError = Err::make("adapter removed");
  }
  for (int i = 0; i < 3; ++i) {
    dev->push(ipv4(kTunnel4, listed4(), 6, tcp(kTunnel4, listed4(), static_cast<std::uint16_t>(2000 + i), 0, 0x02)));
  }
  dev->push(ipv4(kTunnel4, ip("198.51.100.7"), 17, udp(kTunnel4, ip("198.51.100.7"), 4)));
  std::uint8_t buf[2048];
  ASSERT_TRUE(guard->Read(buf));
  for (int i = 0; i < 10'000 && failures == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(guard->Close());
  EXPECT_EQ(failures, 1) << "the reply task stops at its first failed write";
  EXPECT_TRUE(is(guard->Read(buf).error(), errClosedPipe));
  EXPECT_TRUE(is(dynamic_cast<tunnel::contextPacketWriter&>(*guard).WriteContext(Context(), Packet(20, 0x45)).error(),
                 errClosedPipe));
  EXPECT_FALSE(guard->Close()) << "the second close returns the first one's result";
  EXPECT_EQ(dev->closes, 1);
}

}  // namespace
}  // namespace kv::desktop
