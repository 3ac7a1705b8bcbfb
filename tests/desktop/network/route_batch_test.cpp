// Route batches: what is removed and added, the journal widened before any change and narrowed
// only after all succeeded, the capacity, and the refresh loop's coalescing and first failure.
#include "host/desktop/network/route_batch.h"

#include <gtest/gtest.h>

#include "support/test_loop.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;

Route owned(const char* prefix, const char* kind = "", const char* hop = "0.0.0.0", std::uint32_t index = 12) {
  return Route{kind, prefix, index, hop, kOwnedRouteMetric, 0, false};
}

struct Recorder {
  std::vector<std::vector<Route>> saved;
  std::vector<std::string> commands;
  std::string failOn;  // "add <prefix>" or "delete <prefix>"
  Err saveError;

  PersistRoutes persist() {
    return [this](std::span<const Route> r) {
      if (saveError) return saveError;
      saved.emplace_back(r.begin(), r.end());
      return Err();
    };
  }
  RouteCommand command() {
    return [this](const Context&, std::string_view action, const Route& r) {
      const std::string what = std::string(action) + " " + r.Prefix;
      commands.push_back(what);
      return what == failOn ? Err::make("route creation failed") : Err();
    };
  }
};

TEST(RouteBatch, MovesTheOwnedSetWithTheJournalAlwaysCoveringTheTable) {
  const Route split = owned("0.0.0.0/1"), oldBypass = owned("93.184.216.0/24", "bypass", "192.168.1.1", 3),
              newBypass = owned("93.184.216.0/24", "bypass", "10.0.0.1", 4),
              gone = owned("198.18.0.0/24", "bypass", "192.168.1.1", 3);
  const std::vector<Route> oldSet = {oldBypass, gone, split}, newSet = {newBypass, split};
  const std::vector<Route> live = {oldBypass, split};  // `gone` was dropped by the system already

  Recorder r;
  ASSERT_TRUE(applyRouteBatch(Context(), oldSet, newSet, r.persist(), live, r.command()).ok());
  EXPECT_EQ(r.commands, (std::vector<std::string>{"delete 93.184.216.0/24", "add 93.184.216.0/24"}))
      << "a removed row the table lacks is not deleted again";
  ASSERT_EQ(r.saved.size(), 2u);
  EXPECT_EQ(r.saved[0], (std::vector<Route>{oldBypass, gone, split, newBypass})) << "old plus added, first";
  EXPECT_EQ(r.saved[1], newSet);

  Recorder same;
  ASSERT_TRUE(applyRouteBatch(Context(), oldSet, oldSet, same.persist(), live, same.command()).ok());
  EXPECT_TRUE(same.saved.empty() && same.commands.empty()) << "equal sets: no call, no journal";

  Recorder keep;
  ASSERT_TRUE(applyRouteBatch(Context(), oldSet, std::vector<Route>{oldBypass, gone}, keep.persist(), live, keep.command()).ok());
  EXPECT_TRUE(keep.commands.empty()) << "a split row is never removed by a batch";

  // An answer to another program's route goes when that route went (or became the LAN's).
  const Route answer = owned("100.64.80.0/24", "override");
  Recorder follows;
  ASSERT_TRUE(applyRouteBatch(Context(), std::vector<Route>{split, answer}, std::vector<Route>{split}, follows.persist(),
                              std::vector<Route>{split, answer}, follows.command())
                  .ok());
  EXPECT_EQ(follows.commands, (std::vector<std::string>{"delete 100.64.80.0/24"}));

  Recorder failing;
  failing.failOn = "add 8.8.8.0/24";
  const std::vector<Route> twoNew = {owned("8.8.4.0/24", "bypass", "10.0.0.1", 4), owned("8.8.8.0/24", "bypass", "10.0.0.1", 4), split};
  Err e = applyRouteBatch(Context(), std::vector<Route>{split}, twoNew, failing.persist(), live, failing.command());
  EXPECT_FALSE(e.ok());
  ASSERT_EQ(failing.saved.size(), 1u) << "the journal keeps old plus every added row";
  EXPECT_EQ(failing.saved[0].size(), 3u);

  Recorder unsaved;
  unsaved.saveError = Err::make("disk full");
  EXPECT_FALSE(applyRouteBatch(Context(), std::vector<Route>{split}, twoNew, unsaved.persist(), live, unsaved.command()).ok());
  EXPECT_TRUE(unsaved.commands.empty()) << "no route changes before the journal is written";

  Recorder invalid;
  Route bad = owned("128.0.0.1/1");
  EXPECT_TRUE(is(applyRouteBatch(Context(), std::vector<Route>{}, std::vector<Route>{bad}, invalid.persist(), live, invalid.command()),
                 errInvalidRouteBatch));
}

TEST(RouteBatch, Capacity) {
  std::vector<Route> many;
  for (std::uint32_t i = 0; i < kMaxBatchRoutes; ++i) {
    many.push_back(owned(IpPrefix(IpAddr::v4({11, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0}), 24)
                             .toString()
                             .c_str(),
                         "bypass", "192.168.1.1", 3));
  }
  Recorder r;
  EXPECT_TRUE(applyRouteBatch(Context(), std::vector<Route>{}, many, r.persist(), std::vector<Route>{}, r.command()).ok()) << "40,000 rows";
  std::vector<Route> oneMore(many.begin(), many.begin() + 1);
  oneMore[0].Index = 5;
  Recorder over;
  EXPECT_TRUE(is(applyRouteBatch(Context(), many, oneMore, over.persist(), std::vector<Route>{}, over.command()), errRouteBatchCapacity));
  EXPECT_TRUE(over.saved.empty() && over.commands.empty());
}

TEST(RouteBatch, RefreshLoopCoalescesAndEndsAtItsFirstFailure) {
  test::TestLoop loop;
  auto events = std::make_shared<Channel<bool>>(1);
  int refreshes = 0, failures = 0;
  bool failNext = false;
  auto life = withCancel(Context());
  std::function<asio::awaitable<Err>(const Context&)> refresh = [&](const Context&) -> asio::awaitable<Err> {
    // Twenty notices while the first refresh runs leave one pending event.
    if (++refreshes == 1) {
      for (int i = 0; i < 20; ++i) events->trySend(true);
    }
    co_return failNext ? Err::make("bypass_route_unavailable") : Err();
  };
  auto ended = loop.start(runBypassRefresh(life.ctx, events, refresh, [&](const Err&) { ++failures; }));
  events->trySend(true);
  loop.settle();
  EXPECT_EQ(refreshes, 2) << "the notices during the first refresh cause exactly one more";
  events->trySend(true);
  failNext = true;
  loop.settle();
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(*ended) << "no refresh after the first failure";
  events->trySend(true);
  loop.settle();
  EXPECT_EQ(refreshes, 3);
  life.cancel();
}

}  // namespace
}  // namespace kv::desktop
