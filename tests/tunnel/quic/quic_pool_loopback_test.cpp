// The QUIC stream pool against the testbed gateway's QUIC endpoint on loopback: the client's QUIC
// wrapper and pool on one side, the gateway's own wrapper, lane checks and switches on the other.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/base/context.h"
#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/sync.h"
#include "host/tunnel/quic/quic_pool.h"
#include "host/tunnel/quic/quic_probe.h"
#include "host/wire/record.h"
#include "tests/tunnel/quic/quic_loopback.h"
#include "support/malloc_counter.h"

namespace kv::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::uint64_t kGeneration = 7;
constexpr std::uint64_t kEpoch = 5;
constexpr std::int64_t kMaxLanes = 4;

using Lanes = std::vector<clientLane>;

// Seals `payload` as a data record into `sealed` and writes it on the lane.
asio::awaitable<Err> writeData(const clientLane& lane, const Context& ctx, std::span<const std::uint8_t> payload,
                               std::vector<std::uint8_t>& sealed) {
  auto n = lane.sender->SealInto(sealed, wire::kKindData, payload);
  if (!n) co_return n.error();
  co_return co_await lane.stream->Write(ctx, std::span<const std::uint8_t>(sealed.data(), *n));
}

// Reads the next record into `frame`: it must be the gateway's echo, from lane `index`, of the
// `i`-th of the 1232-byte records whose first byte is their number.
asio::awaitable<Err> readEcho(const clientLane& lane, const Context& ctx, std::vector<std::uint8_t>& frame,
                              std::uint8_t index, int i) {
  auto got = co_await lane.stream->ReadInto(ctx, frame);
  if (!got) co_return got.error();
  auto opened = lane.receiver->OpenInPlace(got->bytes);
  if (!opened || opened->payload.size() != 1233 || opened->payload[0] != index ||
      opened->payload[1] != static_cast<std::uint8_t>(i))
    co_return Err::make("test: echo " + std::to_string(i) + " differs");
  co_return Err();
}

struct QuicPoolLoopback : QuicLoopback {
  parallelOffer parallel;
  wire::SessionId sid{};
  WithCancel session = withCancel(Context());

  // What the gateway's hooks saw, written on the loop's thread.
  std::mutex mu;
  std::vector<std::string> admitted;  // "primary token generation"
  std::atomic<int> served{0};
  std::atomic<int> servedEnded{0};
  std::atomic<bool> cancelSessionOnServe{false};
  std::atomic<bool> refuseAdmit{false};
  std::atomic<bool> cancelOpenOnAdmit{false};
  CancelFn cancelOpen;  // the running open()'s context, touched on the loop's thread only

  void SetUp() override {
    QuicLoopback::SetUp();
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<std::uint8_t>(0xa0 + i);
    testbed::quicPoolHooks hooks;
    testbed::tlsServerConfig innerTls;
    innerTls.chainPem = inner->chainPem.empty() ? inner->certPem : inner->chainPem;
    innerTls.keyPem = inner->keyPem;
    innerTls.tls13Only = true;
    innerTls.alpn = {"veltrand/3"};
    auto innerContext = testbed::tlsContext::make(innerTls);
    ASSERT_TRUE(innerContext) << innerContext.error().message();
    hooks.inner = *innerContext;
    hooks.admit = [this](std::string_view primary, std::string_view tok, std::uint64_t generation) -> std::optional<int> {
      std::lock_guard lock(mu);
      admitted.push_back(std::string(primary) + " " + std::string(tok) + " " + std::to_string(generation));
      if (refuseAdmit) return std::nullopt;
      if (cancelOpenOnAdmit) cancelOpen();
      return static_cast<int>(kMaxLanes);
    };
    hooks.serve = [this](std::string_view, std::uint64_t, std::vector<testbed::mpLane> lanes) {
      return serveEcho(std::move(lanes));
    };
    gateway->setPool(std::move(hooks));

    offer.data = "veltrand-data-stream/1";
    offer.stream_pool = "quic-four-streams-v1";
    offer.stream_routing = "quic-child-load-v1";
    parallel.version = 1;
    parallel.max_lanes = kMaxLanes;
    parallel.token = std::string(64, 'c');
  }

  // The gateway's side of a served pool: every data record comes back on its lane with the lane's
  // index in front, until the lane fails; the pool ends once all four have.
  asio::awaitable<void> serveEcho(std::vector<testbed::mpLane> lanes) {
    ++served;
    if (cancelSessionOnServe) session.cancel();
    auto all = std::make_shared<std::vector<testbed::mpLane>>(std::move(lanes));
    auto group = std::make_shared<WaitGroup>();
    group->add(static_cast<int>(all->size()));
    for (std::size_t i = 0; i < all->size(); ++i) {
      spawn(io.get_executor(), [](std::shared_ptr<std::vector<testbed::mpLane>> ls, std::size_t index,
                                  std::shared_ptr<WaitGroup> g) -> asio::awaitable<void> {
        testbed::mpLane& lane = (*ls)[index];
        std::vector<std::uint8_t> frame(transport::kMaxFrame);
        for (;;) {
          auto got = co_await lane.stream->ReadInto(Context(), frame);
          if (!got) break;
          auto opened = lane.receiver->OpenInPlace(got->bytes);
          if (!opened) break;
          std::vector<std::uint8_t> reply(1 + opened->payload.size());
          reply[0] = static_cast<std::uint8_t>(index);
          std::copy(opened->payload.begin(), opened->payload.end(), reply.begin() + 1);
          std::vector<std::uint8_t> sealed(wire::kMinRecord + reply.size());
          auto n = lane.sender->SealInto(sealed, wire::kKindData, reply);
          if (!n) break;
          Err wrote = co_await lane.stream->Write(Context(), std::span<const std::uint8_t>(sealed.data(), *n));
          if (wrote) break;
        }
        g->done();
      }(all, i, group));
    }
    co_await group->wait(Context());
    ++servedEnded;
  }

  // Runs `body` on the loop and waits for it, a bounded wait for real network events.
  void run(std::function<asio::awaitable<void>()> body) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      done.set_value();
    }, asio::detached);
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "test: the loop never answered";
    fut.get();
  }

  Result<Lanes> open() {
    Result<Lanes> out = Err::make("test: not run");
    run([&]() -> asio::awaitable<void> {
      auto ctx = withTimeout(Context(), systemClock(), 30s);
      cancelOpen = ctx.cancel;
      out = co_await openClientQUICPool(ctx.ctx, session.ctx, parallel, &offer, kGeneration, kEpoch, config, sid);
      ctx.cancel();
    });
    return out;
  }

  // One data record out on the lane and its echo back: the error, or none.
  Err roundTrip(const clientLane& lane, std::uint8_t index) {
    Err out;
    run([&]() -> asio::awaitable<void> {
      auto ctx = withTimeout(Context(), systemClock(), 10s);
      const std::string text = "record on lane " + std::to_string(index);
      std::vector<std::uint8_t> sealed(wire::kMinRecord + text.size());
      out = co_await writeData(lane, ctx.ctx, asBytes(text), sealed);
      if (out) co_return;
      std::vector<std::uint8_t> frame(transport::kMaxFrame);
      auto got = co_await lane.stream->ReadInto(ctx.ctx, frame);
      ctx.cancel();
      if (!got) {
        out = got.error();
        co_return;
      }
      auto opened = lane.receiver->OpenInPlace(got->bytes);
      if (!opened) {
        out = opened.error();
        co_return;
      }
      std::string back(opened->payload.begin(), opened->payload.end());
      if (opened->header.Kind != wire::kKindData || back != std::string(1, static_cast<char>(index)) + text)
        out = Err::make("test: unexpected echo");
    });
    return out;
  }

  // A bounded wait for the gateway to see every connection end.
  bool gatewayIdle() {
    for (int i = 0; i < 1000 && gateway->connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    return gateway->connections() == 0;
  }

  static void closeAll(Lanes& lanes) {
    for (auto& l : lanes) l.close();
  }
};

TEST_F(QuicPoolLoopback, FourLanesCarrySealedRecordsBothWays) {
  auto lanes = open();
  ASSERT_TRUE(lanes) << lanes.error().message();
  ASSERT_EQ(lanes->size(), 4u);
  std::vector<wire::SessionId> sids{sid};
  for (std::size_t i = 0; i < lanes->size(); ++i) {
    const auto& lane = (*lanes)[i];
    EXPECT_EQ(std::find(sids.begin(), sids.end(), lane.sid), sids.end()) << "lane " << i << " repeats a session";
    sids.push_back(lane.sid);
    Err e = roundTrip(lane, static_cast<std::uint8_t>(i));
    EXPECT_FALSE(e) << "lane " << i << ": " << e.message();
  }
  EXPECT_EQ(served.load(), 1);
  ASSERT_EQ(socketAsks.size(), 1u);
  EXPECT_EQ(socketAsks[0], std::string(kHost) + ":" + std::to_string(offer.port));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0], hexEncode(sid) + " " + parallel.token + " " + std::to_string(kGeneration));
  }

  // What the gateway read: stream 0 names no stream and no pool session, stream 2 both.
  auto requests = gateway->poolRequests();
  ASSERT_EQ(requests.size(), 4u);
  auto first = parseJson(requests[0], 4096);
  auto third = parseJson(requests[2], 4096);
  ASSERT_TRUE(first && third);
  for (const Json* r : {&*first, &*third}) {
    EXPECT_EQ(r->value("version", 0), 1);
    EXPECT_EQ(r->value("primary_session", ""), hexEncode(sid));
    EXPECT_EQ(r->value("token", ""), parallel.token);
    EXPECT_EQ(r->value("index", 0), 3);
    EXPECT_EQ(r->value("generation", 0u), kGeneration);
    EXPECT_EQ(r->value("quic_probe_epoch", 0u), kEpoch);
    EXPECT_EQ(r->value("quic_flow_routing", ""), "quic-child-load-v1");
    EXPECT_EQ(r->value("quic_streams", 0), 4);
  }
  EXPECT_FALSE(first->contains("quic_stream"));
  EXPECT_FALSE(first->contains("quic_pool_session"));
  EXPECT_EQ(third->value("quic_stream", 0), 2);
  EXPECT_EQ(third->value("quic_pool_session", ""), hexEncode((*lanes)[0].sid));

  closeAll(*lanes);
  EXPECT_TRUE(gatewayIdle());
}

// Four times the connection's receive window and sixteen times a stream's, both ways on one lane at
// once: the credit goes back as each side reads, so nothing stalls.
TEST_F(QuicPoolLoopback, LaneCarriesMoreThanTheFlowControlWindows) {
  auto lanes = open();
  ASSERT_TRUE(lanes) << lanes.error().message();
  const clientLane& lane = (*lanes)[1];
  constexpr int kRecords = 3400;  // of 1232 bytes: about 4 MiB
  Err writeErr, readErr;
  int echoed = 0;
  run([&]() -> asio::awaitable<void> {
    auto ctx = withTimeout(Context(), systemClock(), 40s);
    auto writerDone = std::make_shared<Event>();
    // Arguments, not captures: the lambda is gone once spawn returns.
    spawn(io.get_executor(), [](const clientLane* l, Context c, Err* out,
                                std::shared_ptr<Event> done) -> asio::awaitable<void> {
      std::vector<std::uint8_t> payload(1232), sealed(wire::kMinRecord + 1232);
      for (int i = 0; i < kRecords && !*out; ++i) {
        payload[0] = static_cast<std::uint8_t>(i);
        *out = co_await writeData(*l, c, payload, sealed);
      }
      done->set();
    }(&lane, ctx.ctx, &writeErr, writerDone));
    std::vector<std::uint8_t> frame(transport::kMaxFrame);
    for (; echoed < kRecords; ++echoed) {
      readErr = co_await readEcho(lane, ctx.ctx, frame, 1, echoed);
      if (readErr) break;
    }
    Err waited = co_await writerDone->wait(ctx.ctx);
    if (waited && !writeErr) writeErr = waited;
    ctx.cancel();
  });
  EXPECT_FALSE(writeErr) << writeErr.message();
  EXPECT_FALSE(readErr) << readErr.message();
  EXPECT_EQ(echoed, kRecords);
  closeAll(*lanes);
}

// Once a lane runs, the client's side allocates nothing per record either way: its connection runs
// on a loop of its own, whose thread's allocations are counted while records go out and come back
// one at a time (the gateway's threads are not counted). Under a sanitizer the lane still runs,
// uncounted.
TEST_F(QuicPoolLoopback, LaneAllocatesNothingPerRecordOnTheClientsThread) {
  asio::io_context clientIo;
  auto clientWork = asio::make_work_guard(clientIo);
  std::thread clientThread([&] { clientIo.run(); });
  constexpr int kWarm = 300, kRecords = 2000;
  std::uint64_t allocations = 0;
  Err failed;
  std::promise<void> done;
  asio::co_spawn(clientIo, [&]() -> asio::awaitable<void> {
    auto ctx = withTimeout(Context(), systemClock(), 50s);
    auto lanes = co_await openClientQUICPool(ctx.ctx, session.ctx, parallel, &offer, kGeneration, kEpoch, config, sid);
    if (!lanes) {
      failed = lanes.error();
      co_return;
    }
    const clientLane& lane = (*lanes)[2];
    std::vector<std::uint8_t> payload(1232), sealed(wire::kMinRecord + 1232), frame(transport::kMaxFrame);
    std::uint64_t before = 0;
    for (int i = 0; i < kWarm + kRecords && !failed; ++i) {
      if (i == kWarm) before = test::mallocCallsOfThisThread();
      payload[0] = static_cast<std::uint8_t>(i);
      failed = co_await writeData(lane, ctx.ctx, payload, sealed);
      if (!failed) failed = co_await readEcho(lane, ctx.ctx, frame, 2, i);
    }
    allocations = test::mallocCallsOfThisThread() - before;
    closeAll(*lanes);
    ctx.cancel();
  }, [&](std::exception_ptr) { done.set_value(); });
  auto finished = done.get_future().wait_for(60s);
  clientWork.reset();
  if (finished != std::future_status::ready) clientIo.stop();
  clientThread.join();
  ASSERT_EQ(finished, std::future_status::ready) << "test: the client's loop never answered";
  ASSERT_FALSE(failed) << failed.message();
  if (!test::mallocCounted()) GTEST_SKIP() << "a sanitizer's allocator is not counted";
  EXPECT_LT(allocations, static_cast<std::uint64_t>(kRecords / 20)) << "allocations for " << kRecords << " records";
}

// Only the exact three labels open a pool; anything else asks for no socket at all.
TEST_F(QuicPoolLoopback, OfferWithoutThePoolDialsNothing) {
  struct Case {
    std::string quicProbeOffer::*field;
    std::string value;
  };
  const Case cases[] = {
      {&quicProbeOffer::stream_pool, ""},
      {&quicProbeOffer::stream_pool, "quic-four-streams-v2"},
      {&quicProbeOffer::stream_pool, "Quic-four-streams-v1"},
      {&quicProbeOffer::data, "veltrand-data-stream/2"},
      {&quicProbeOffer::stream_routing, "quic-child-load-v1 "},
  };
  const quicProbeOffer good = offer;
  for (const auto& c : cases) {
    offer = good;
    offer.*c.field = c.value;
    auto lanes = open();
    ASSERT_FALSE(lanes) << "'" << c.value << "' opened a pool";
    EXPECT_TRUE(is(lanes.error(), errQUICPoolNotOffered)) << c.value << ": " << lanes.error().message();
  }
  EXPECT_TRUE(socketAsks.empty());
}

// A welcome or lane-ready answer that does not fit its stream fails the whole pool and closes its
// connection.
TEST_F(QuicPoolLoopback, WelcomeAndReadyFaultsFailThePool) {
  using F = testbed::poolWelcomeFault;
  struct Case {
    F fault;
    const char* why;
  };
  constexpr Case cases[] = {
      {F::wrongStream, "stream 2 says quic_stream 1"},
      {F::primarySession, "lane session is the multipath session"},
      {F::repeatedSession, "lane session repeats stream 1's"},
      {F::poolSessionCase, "pool session differs from its session in case"},
      {F::readyKind2, "lane-ready answer of kind 2"},
      {F::readyText, "lane-ready answer with other text"},
  };
  for (const auto& c : cases) {
    gateway->switches().poolWelcome = c.fault;
    auto lanes = open();
    ASSERT_FALSE(lanes) << c.why << ": the pool opened";
    EXPECT_TRUE(is(lanes.error(), wire::errInvalidRecord)) << c.why << ": " << lanes.error().message();
    EXPECT_TRUE(gatewayIdle()) << c.why << ": the connection stayed open";
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(QuicPoolLoopback, RefusedPoolFails) {
  struct Case {
    bool viaSwitch;
    const char* why;
  };
  for (Case c : {Case{true, "the gateway's switch"}, Case{false, "the session refuses the request"}}) {
    gateway->switches().poolRefused = c.viaSwitch;
    refuseAdmit = !c.viaSwitch;
    auto lanes = open();
    ASSERT_FALSE(lanes) << c.why;
    EXPECT_TRUE(is(lanes.error(), errQUICClosed)) << c.why << ": " << lanes.error().message();
    EXPECT_TRUE(gatewayIdle()) << c.why;
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(QuicPoolLoopback, ClosingTheThirdLaneEndsTheOthers) {
  auto lanes = open();
  ASSERT_TRUE(lanes) << lanes.error().message();
  (*lanes)[2].close();
  for (std::size_t i : {0u, 1u, 3u}) {
    Err e = roundTrip((*lanes)[i], static_cast<std::uint8_t>(i));
    EXPECT_TRUE(e) << "lane " << i << " still carries records";
  }
  EXPECT_TRUE(gatewayIdle());
  for (int i = 0; i < 1000 && servedEnded.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(servedEnded.load(), 1);
}

// Either context ending cancels the open and ends the connection: the opening context while the
// first data stream waits for its welcome (its hook closes the connection, ending the step in
// progress), or the session while the fourth lane-ready answer is on its way (the pool is not
// handed out, and the gateway's four lanes end with it).
TEST_F(QuicPoolLoopback, EndedContextsCancelTheOpen) {
  struct Case {
    std::atomic<bool>* trigger;
    int served;
    const char* why;
  };
  const Case cases[] = {
      {&cancelOpenOnAdmit, 0, "opening context ended at stream 0's request"},
      {&cancelSessionOnServe, 1, "session ended at the fourth lane-ready answer"},
  };
  for (const auto& c : cases) {
    *c.trigger = true;
    auto lanes = open();
    *c.trigger = false;
    ASSERT_FALSE(lanes) << c.why;
    EXPECT_TRUE(is(lanes.error(), errCanceled)) << c.why << ": " << lanes.error().message();
    EXPECT_TRUE(gatewayIdle()) << c.why;
    for (int i = 0; i < 1000 && servedEnded.load() != served.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(served.load(), c.served) << c.why;
    EXPECT_EQ(servedEnded.load(), c.served) << c.why << ": the gateway's lanes outlived the pool";
  }
}

// A stream finished for sending takes no more bytes, also from a writer on another thread: they
// would go out before the FIN.
TEST_F(QuicPoolLoopback, AWriteAfterTheStreamsEndIsRefused) {
  Err wrote, shut;
  run([&]() -> asio::awaitable<void> {
    auto ctx = withTimeout(Context(), systemClock(), 10s);
    auto dialled = co_await dialClientQUIC(ctx.ctx, &offer, kQUICPoolALPN, config);
    if (!dialled) {
      shut = dialled.error();
      co_return;
    }
    auto id = co_await dialled->conn->openStream(ctx.ctx);
    if (id) {
      shut = dialled->conn->shutdownStreamWrite(*id);
      quicStreamConn stream(dialled->conn, *id);
      wrote = co_await stream.write(ctx.ctx, asBytes("late"));
    } else {
      shut = id.error();
    }
    dialled->close();
  });
  EXPECT_FALSE(shut) << shut.message();
  EXPECT_TRUE(wrote) << "the write was taken";
  EXPECT_TRUE(gatewayIdle());
}

TEST_F(QuicPoolLoopback, ResetStreamFailsTheLanes) {
  gateway->switches().streamReset = true;
  auto lanes = open();
  ASSERT_TRUE(lanes) << lanes.error().message();
  Err e = roundTrip((*lanes)[2], 2);
  EXPECT_TRUE(is(e, errQUICStreamReset)) << e.message();
  // The session closes a lane that failed, and with it goes the whole pool.
  (*lanes)[2].close();
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(roundTrip((*lanes)[i], static_cast<std::uint8_t>(i))) << "lane " << i;
  EXPECT_TRUE(gatewayIdle());
}

}  // namespace
}  // namespace kv::tunnel
