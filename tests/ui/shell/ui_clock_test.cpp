#include "shell/ui_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv::ui {
namespace {

TEST(ManualUiClock, RunsDueTimersInOrderAndSkipsCancelledOnes) {
  ManualUiClock clock;
  std::vector<int> ran;
  auto a = clock.singleShot(200, [&] { ran.push_back(2); });
  auto b = clock.singleShot(100, [&] { ran.push_back(1); });
  auto c = clock.singleShot(100, [&] { ran.push_back(3); });
  c->cancel();
  std::unique_ptr<UiTimer> nested;
  auto d = clock.singleShot(150, [&] { nested = clock.singleShot(10, [&] { ran.push_back(4); }); });
  clock.advance(170);
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_EQ(clock.nowMs(), 170);
  a.reset();  // destroying the handle cancels
  clock.advance(1000);
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace kv::ui
