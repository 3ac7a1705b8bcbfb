// Datagrams in batches inside a network namespace of the test's own (root): a send buffer that
// fills in the middle of a batch, behind a slow queue on the namespace's loopback.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>

#include <string>
#include <thread>

#include "host/platform/command.h"
#include "host/platform/datagrams.h"
#include "tests/platform/udp_sockets.h"

namespace kv::platform {
namespace {

using namespace kv::platform::testing;

// A send buffer that fills in the middle of a batch: the call says how many went and does not
// wait; the rest goes once the socket is writable again, and every datagram arrives once, in order.
TEST(DatagramsNetns, AFullSendBufferEndsTheCallAndTheRestGoesLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace with a slow loopback queue";
  const std::string ns = "kvdgram-" + std::to_string(::getpid());
  auto ip = [&](std::vector<std::string> args) { return runCommand(Context(), "/usr/bin/ip", args); };
  ASSERT_FALSE(ip({"netns", "add", ns}).error);
  std::thread t([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);
    ASSERT_FALSE(ip({"link", "set", "lo", "up"}).error);
    // 2 Mbit/s: the datagrams wait in the queue, charged to the sender's small buffer.
    auto tc = runCommand(Context(), "/usr/sbin/tc",
                         {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "2mbit", "burst", "1600", "limit", "1000000"});
    ASSERT_FALSE(tc.error) << tc.output;
    udpSocket tx, rx;
    int small = 4096;
    ::setsockopt(tx.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Equal datagrams go as segmented sends of up to 64, each charged to the buffer at once: more
    // than one such send's worth, so that the buffer fills part way.
    std::vector<Bytes> ds;
    for (std::size_t i = 0; i < 200; ++i) ds.push_back(Bytes(1000, static_cast<std::uint8_t>(i)));
    const auto all = views(ds);
    auto first = sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, all);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_GT(*first, 0u);
    EXPECT_LT(*first, ds.size()) << "the buffer filled in the middle of the batch";
    std::size_t at = *first;
    int calls = 1;
    while (at < ds.size() && calls < 10000) {
      pollfd p{tx.fd, POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      auto more = sendDatagrams(tx.fd, &rx.addr, sizeof rx.addr, std::span(all).subspan(at));
      ASSERT_TRUE(more) << more.error().message();
      at += *more;
      ++calls;
    }
    EXPECT_EQ(at, ds.size());
    std::vector<Bytes> area(ds.size(), Bytes(2048));
    std::vector<receivedDatagram> slots;
    for (auto& a : area) slots.push_back(receivedDatagram{std::span(a)});
    std::size_t got = 0;
    for (int i = 0; i < 2000 && got < ds.size(); ++i) {
      auto n = receiveDatagrams(rx.fd, std::span(slots).subspan(got));
      ASSERT_TRUE(n);
      got += *n;
      if (got < ds.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got, ds.size());
    for (std::size_t i = 0; i < got; ++i) {
      EXPECT_EQ(slots[i].size, 1000u);
      EXPECT_EQ(slots[i].buffer[0], static_cast<std::uint8_t>(i)) << "in order, each once";
    }
  });
  t.join();
  EXPECT_FALSE(ip({"netns", "del", ns}).error);
}

}  // namespace
}  // namespace kv::platform
