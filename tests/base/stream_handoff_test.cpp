#include "host/base/stream_handoff.h"

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host/base/clock.h"
#include "support/test_loop.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::uint8_t patternAt(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 9)); }

// A thread of its own running an io_context until destroyed.
struct loopThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~loopThread() {
    work.reset();
    thread.join();
  }
};

// The owner plays a transport over small rings, so that both directions wrap thousands of times:
// it delivers within the credit it has given, hands back what the reader freed, takes what the
// writer queued in uneven pieces and acknowledges it a step later. The reader and the writer run
// on another thread. Every byte must arrive once, in order, and a lost wake-up shows as the
// deadline ending the run.
TEST(StreamHandoff, BytesCrossThreadsInOrderThroughWrappingRings) {
  constexpr std::size_t kRoom = 4096;
  constexpr std::uint64_t kTotal = 4 << 20;
  auto bell = std::make_shared<handoffDoorbell>();
  streamHandoff h(kRoom, kRoom, kRoom / 2, bell);
  WithCancel run = withTimeout(Context(), systemClock(), 20s);

  // Each task counts itself out however it ends; the deadline ends every wait.
  std::atomic<int> finished{0};
  std::atomic<bool> readDone{false}, writeDone{false};
  std::string failure;  // written by one task only before its flag is set
  // Named: a coroutine lambda's captures live in its closure, which must outlive the task.
  auto owning = [&]() -> asio::awaitable<void> {
    std::mt19937 rng(7);
    std::uint64_t delivered = 0, credit = kRoom, sent = 0, acked = 0;
    std::vector<std::uint8_t> chunk(1500);
    while (delivered < kTotal || acked < kTotal) {
      credit += h.takeConsumed();
      const std::uint64_t room = std::min<std::uint64_t>(credit - delivered, kTotal - delivered);
      if (room > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, 1 + rng() % chunk.size()));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(delivered + i);
        if (!h.deliver(std::span(chunk.data(), n))) {
          failure = "delivery within the credit refused";
          break;
        }
        delivered += n;
        h.wakeReader();
      }
      std::array<std::span<const std::uint8_t>, 2> parts;
      const std::size_t count = h.pending(sent, parts);
      std::size_t take = count ? 1 + rng() % 1400 : 0;
      for (std::size_t p = 0; p < count && take > 0; ++p) {
        const std::size_t n = std::min(take, parts[p].size());
        for (std::size_t i = 0; i < n; ++i) {
          if (parts[p][i] != patternAt(sent + i)) {
            failure = "written byte " + std::to_string(sent + i) + " changed";
            break;
          }
        }
        sent += n;
        take -= n;
      }
      if (!failure.empty()) break;
      h.taken(sent);
      h.acknowledged(acked);  // a step behind what was taken
      acked = sent;
      h.wakeWriter();
      if (room == 0 && count == 0) {
        h.acknowledged(sent);  // nothing comes from the peer while the owner waits
        h.wakeWriter();
        Err ended = co_await bell->wait(run.ctx);
        if (ended) {
          failure = "owner: " + ended.message();
          break;
        }
      }
    }
    ++finished;
  };
  auto reading = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(3000);
    std::uint64_t at = 0;
    std::mt19937 rng(11);
    bool intact = true;
    while (at < kTotal && intact) {
      // Now and then the reader waits for more than one burst brings (as a record's rest).
      const std::uint64_t awaited = rng() % 2 ? 1 : std::min<std::uint64_t>(kTotal - at, 1 + rng() % (2 * kRoom));
      auto got = co_await h.read(run.ctx, MutableBytes(buf.data(), 1 + rng() % buf.size()), awaited);
      if (!got) break;
      for (std::size_t i = 0; i < *got && at < kTotal && intact; ++i, ++at) intact = buf[i] == patternAt(at);
    }
    readDone = intact && at == kTotal;
    ++finished;
  };
  auto writing = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(9000);  // more than the room: one write fills it several times
    std::uint64_t at = 0;
    std::mt19937 rng(13);
    while (at < kTotal) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kTotal - at, 1 + rng() % buf.size()));
      for (std::size_t i = 0; i < n; ++i) buf[i] = patternAt(at + i);
      std::array<Bytes, 2> pieces{Bytes(buf.data(), n / 3), Bytes(buf.data() + n / 3, n - n / 3)};
      Err e = co_await h.write(run.ctx, pieces);
      if (e) break;
      at += n;
    }
    writeDone = at == kTotal;
    ++finished;
  };
  {
    loopThread owner, lanes;
    spawn(owner.io.get_executor(), owning());
    spawn(lanes.io.get_executor(), reading());
    spawn(lanes.io.get_executor(), writing());
    while (finished < 3) std::this_thread::sleep_for(1ms);
  }
  run.cancel();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(readDone) << "the reader did not get every byte in order";
  EXPECT_TRUE(writeDone) << "the writer did not get every byte in";
}

// How a read ends: a reset at once, the connection's end and the peer's finish only once
// everything received is read. A delivery past the room is refused whole.
TEST(StreamHandoff, ReadsEndAsTheOwnerSays) {
  struct endCase {
    const char* name;
    void (*end)(streamHandoff&);
    bool dataFirst;
    const char* error;
  };
  const endCase cases[] = {
      {"reset", [](streamHandoff& h) { h.failRead(Err::make("reset")); }, false, "reset"},
      {"connection ended", [](streamHandoff& h) { h.endReceive(Err::make("gone")); }, true, "gone"},
      {"finished", [](streamHandoff& h) { h.finishReceive(); }, true, "EOF"},
  };
  for (const auto& c : cases) {
    test::TestLoop loop;
    streamHandoff h(8, 8, 8, std::make_shared<handoffDoorbell>());
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(h.deliver(data));
    EXPECT_FALSE(h.deliver(data)) << "past the room";
    c.end(h);
    std::vector<std::string> got;
    loop.start([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      for (int i = 0; i < 2; ++i) {
        auto r = co_await h.read(Context(), buf);
        got.push_back(r ? std::to_string(*r) : r.error().message());
      }
    });
    loop.settle();
    const std::vector<std::string> want =
        c.dataFirst ? std::vector<std::string>{"5", c.error} : std::vector<std::string>{c.error, c.error};
    EXPECT_EQ(got, want) << c.name;
  }
}

// A reader that awaits more bytes than have come is not woken for fewer, and an end gives it what
// did come first.
TEST(StreamHandoff, AReaderAwaitingARecordIsWokenOnceItIsIn) {
  for (bool ends : {false, true}) {
    test::TestLoop loop;
    streamHandoff h(16, 16, 16, std::make_shared<handoffDoorbell>());
    std::vector<std::string> got;
    loop.start([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 32> buf{};
      for (int i = 0; i < 2; ++i) {
        auto r = co_await h.read(Context(), buf, i == 0 ? 6 : 40);
        got.push_back(r ? std::to_string(*r) : r.error().message());
      }
    });
    const std::uint8_t data[] = {1, 2, 3, 4};
    ASSERT_TRUE(h.deliver(data));
    h.wakeReader();
    loop.settle();
    EXPECT_TRUE(got.empty()) << "woken for 4 of 6 bytes";
    if (ends) {
      h.finishReceive();
      loop.settle();
      EXPECT_EQ(got, (std::vector<std::string>{"4", "EOF"}));
      continue;
    }
    ASSERT_TRUE(h.deliver(data));
    h.wakeReader();
    loop.settle();
    ASSERT_EQ(got, std::vector<std::string>{"8"});
    // More than the room can hold is awaited as the room.
    const std::uint8_t more[8] = {};
    ASSERT_TRUE(h.deliver(more));
    h.wakeReader();
    loop.settle();
    EXPECT_EQ(got, std::vector<std::string>{"8"});
    ASSERT_TRUE(h.deliver(more));
    h.wakeReader();
    loop.settle();
    EXPECT_EQ(got, (std::vector<std::string>{"8", "16"}));
  }
}

// A writer past the bound of untaken bytes waits for the transport, and a failure ends the wait.
TEST(StreamHandoff, WriterWaitsForTheTransportAndFailsWithTheStream) {
  test::TestLoop loop;
  streamHandoff h(16, 16, 4, std::make_shared<handoffDoorbell>());
  const std::vector<std::uint8_t> bytes(6, 9);
  const Bytes piece(bytes);
  std::vector<std::string> results;
  auto done = loop.start([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Err e = co_await h.write(Context(), std::span(&piece, 1));
      results.push_back(e ? e.message() : "ok");
    }
  });
  loop.settle();
  // The first write goes in whole; the second finds more than the bound untaken.
  EXPECT_EQ(results, std::vector<std::string>{"ok"});
  EXPECT_EQ(h.queued(), 6u);
  h.taken(6);
  h.wakeWriter();
  loop.settle();
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(h.queued(), 12u);
  h.failWrite(Err::make("stream closed"));
  loop.settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "stream closed"}));
}

}  // namespace
}  // namespace kv
