// Datagrams in batches through real UDP sockets on the loopback interface: more than one system
// call's worth each way, in order, with the sender's address; a datagram longer than its place; a
// refused datagram in the middle of a batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/datagrams.h"
#include "tests/platform/udp_sockets.h"

namespace kv::platform {
namespace {

using namespace kv::platform::testing;

// Takes datagrams until `count` have come or none comes for a while; checks each against
// datagram(first + i) and its sender.
std::size_t receiveChecked(const udpSocket& rx, const udpSocket& tx, std::size_t first, std::size_t count,
                           std::size_t slotsPerCall) {
  std::vector<Bytes> area(slotsPerCall, Bytes(2048));
  std::vector<receivedDatagram> slots(slotsPerCall);
  std::size_t got = 0;
  for (int idle = 0; got < count && idle < 2000;) {
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = receivedDatagram{std::span(area[i])};
    auto n = receiveDatagrams(rx.fd, std::span(slots).first(std::min(slotsPerCall, count - got)));
    EXPECT_TRUE(n) << n.error().message();
    if (!n) break;
    if (*n == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      const Bytes want = datagram(first + got + i);
      EXPECT_FALSE(slots[i].cut);
      EXPECT_EQ(Bytes(slots[i].buffer.begin(), slots[i].buffer.begin() + static_cast<std::ptrdiff_t>(slots[i].size)), want)
          << "datagram " << first + got + i;
      EXPECT_EQ(slots[i].from.size, sizeof(sockaddr_in));
      EXPECT_EQ(std::memcmp(slots[i].from.bytes.data(), &tx.addr, sizeof(sockaddr_in)), 0) << "the sender's address";
    }
    got += *n;
  }
  return got;
}

TEST(Datagrams, BatchesBeyondOneCallEachWayInOrder) {
  udpSocket tx, rx;
  std::vector<Bytes> ds;
  for (std::size_t i = 0; i < 150; ++i) ds.push_back(datagram(i));
  auto sent = sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, views(ds));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, ds.size());
  EXPECT_EQ(receiveChecked(rx, tx, 0, 100, 100), 100u) << "more than one call's worth at once";
  EXPECT_EQ(receiveChecked(rx, tx, 100, 50, 7), 50u) << "in places of seven";
  std::vector<receivedDatagram> slot(3);
  Bytes room(64);
  for (auto& s : slot) s.buffer = std::span(room);
  auto none = receiveDatagrams(rx.fd, slot);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u) << "nothing queued: no wait";

  // Longer than its place: cut and marked; the next one is whole.
  std::vector<Bytes> two{Bytes(3000, 7), datagram(1)};
  ASSERT_EQ(*sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, views(two)), 2u);
  Bytes small(1000), large(2048);
  std::vector<receivedDatagram> places{receivedDatagram{std::span(small)}, receivedDatagram{std::span(large)}};
  std::size_t got = 0;
  for (int i = 0; i < 2000 && got < 2; ++i) {
    auto n = receiveDatagrams(rx.fd, std::span(places).subspan(got));
    ASSERT_TRUE(n);
    got += *n;
    if (got < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got, 2u);
  EXPECT_TRUE(places[0].cut);
  EXPECT_EQ(places[0].size, 1000u);
  EXPECT_FALSE(places[1].cut);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(places[1].size)), datagram(1));
}

// Runs of equal datagrams leave as segmented sends where the system takes them; the receiver
// must see exactly the datagrams that were sent: a run closed by a shorter one, a run longer than
// one send's segments, a larger datagram after a run, runs across the calls of one batch. The same
// for a receiver that has the system hand it runs in one place, told apart by eachDatagram.
TEST(Datagrams, RunsOfEqualDatagramsArriveAsTheDatagramsSent) {
  for (bool coalescing : {false, true}) {
    SCOPED_TRACE(coalescing ? "a receiver taking runs in one place" : "a datagram per place");
    udpSocket tx, rx;
    if (coalescing) coalesceDatagrams(rx.fd);
    std::vector<Bytes> ds;
    auto add = [&](std::size_t count, std::size_t size) {
      for (std::size_t i = 0; i < count; ++i) {
        Bytes d(size);
        for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(ds.size() * 7 + k);
        ds.push_back(std::move(d));
      }
    };
    add(40, 1200);
    add(1, 700);
    add(5, 1200);
    add(70, 300);
    add(1, 1300);
    add(3, 1452);
    add(2, 1);
    auto sent = sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, views(ds));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(*sent, ds.size());
    std::vector<Bytes> area(ds.size(), Bytes(65536));
    std::vector<receivedDatagram> slots(ds.size());
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = receivedDatagram{std::span(area[i])};
    std::vector<Bytes> got;
    for (int idle = 0, used = 0; got.size() < ds.size() && idle < 2000;) {
      auto n = receiveDatagrams(rx.fd, std::span(slots).subspan(static_cast<std::size_t>(used)));
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (std::size_t i = 0; i < *n; ++i) {
        const receivedDatagram& d = slots[static_cast<std::size_t>(used) + i];
        EXPECT_FALSE(d.cut);
        eachDatagram(d, [&](std::span<const std::uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
      }
      used += static_cast<int>(*n);
    }
    ASSERT_EQ(got.size(), ds.size());
    for (std::size_t i = 0; i < ds.size(); ++i) {
      EXPECT_EQ(got[i], ds[i]) << "datagram " << i << " of " << ds[i].size() << " bytes";
    }
  }
}

TEST(Datagrams, ARefusedDatagramStopsTheBatchAndItsErrorComesNext) {
  udpSocket tx, rx;
  std::vector<Bytes> ds{datagram(0), datagram(1), Bytes(70000, 1), datagram(2)};
  const auto all = views(ds);
  auto sent = sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, all);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 2u) << "the two before the refused one";
  auto refused = sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, std::span(all).subspan(2));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("send datagrams"), std::string::npos) << refused.error().message();
  std::vector<Bytes> last{datagram(2)};
  ASSERT_EQ(*sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, views(last)), 1u);
  EXPECT_EQ(receiveChecked(rx, tx, 0, 3, 8), 3u);
}

}  // namespace
}  // namespace kv::platform
