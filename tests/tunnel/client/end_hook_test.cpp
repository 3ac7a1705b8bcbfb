// The end hook a step arms and takes back: whether it ran, and what taking it back answers.

#include <gtest/gtest.h>

#include "host/base/context.h"
#include "host/tunnel/client/end_hook.h"

namespace kv::tunnel {
namespace {

TEST(EndHook, TakenBackBeforeTheEndItNeverRunsAndSaysSo) {
  WithCancel c = withCancel(Context());
  int runs = 0;
  // The block counts its runs in a local captured by reference, so `runs` is declared before the
  // hook and outlives it.
  endHook hook(c.ctx, [&] { ++runs; });
  EXPECT_TRUE(hook.disarm());
  c.cancel();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(hook.disarm()) << "a later call gives the first answer";
  EXPECT_EQ(c.ctx.pendingHooks(), 0u);
}

TEST(EndHook, OnceTheContextEndedTakingItBackFails) {
  struct Case {
    bool endBeforeArming;
    const char* why;
  };
  constexpr Case kCases[] = {
      {false, "the end ran the hook"},
      {true, "armed on an ended context, it ran at once"},
  };
  for (const auto& k : kCases) {
    WithCancel c = withCancel(Context());
    int runs = 0;
    if (k.endBeforeArming) c.cancel();
    endHook hook(c.ctx, [&] { ++runs; });
    // With `endBeforeArming` set this is a second cancel, and `runs` must still be 1: the hook
    // runs once, whichever way the end was reached.
    c.cancel();
    EXPECT_EQ(runs, 1) << k.why;
    EXPECT_FALSE(hook.disarm()) << k.why;
    EXPECT_FALSE(hook.disarm()) << k.why;
  }
}

TEST(EndHook, AHookThatGoesAwayIsTakenBack) {
  WithCancel c = withCancel(Context());
  int runs = 0;
  { endHook hook(c.ctx, [&] { ++runs; }); }
  // Read while the context is still live, so the zero comes from the hook's destructor and not
  // from the cancel below.
  EXPECT_EQ(c.ctx.pendingHooks(), 0u);
  c.cancel();
  EXPECT_EQ(runs, 0);

  // Armed again, the first arming is taken back.
  WithCancel a = withCancel(Context());
  WithCancel b = withCancel(Context());
  runs = 0;
  // The two steps differ so that the sum names the hook that ran: 1 is the first, 11 both, 10 only
  // the second.
  endHook hook(a.ctx, [&] { runs += 1; });
  hook.arm(b.ctx, [&] { runs += 10; });
  a.cancel();
  b.cancel();
  EXPECT_EQ(runs, 10);
}

}  // namespace
}  // namespace kv::tunnel
