#include "host/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_loop.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_EQ(bg.onEnd([] { FAIL(); }), 0u);
}

TEST(Context, CancelWithCauseReachesChildren) {
  auto [parent, cancel] = withCancel(Context());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  int calls = 0;
  child.onEnd([&] { ++calls; });

  cancel(Err::make("user pressed disconnect"));
  cancel(Err::make("second cancel is ignored"));
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(is(c->err(), errCanceled));
    EXPECT_EQ(c->err().message(), "context canceled");
    EXPECT_EQ(c->cause().message(), "user pressed disconnect");
  }
  EXPECT_EQ(calls, 1);
}

TEST(Context, CauseDefaultsToErr) {
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_EQ(ctx.cause().message(), "context canceled");
}

TEST(Context, ChildCancelLeavesParentAndUnhooks) {
  auto [parent, cancel] = withCancel(Context());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancelChild] = withCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.done());
  }
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(parent.pendingHooks(), 0u);  // ended children leave nothing behind in their parent
  auto [live, cancelLive] = withCancel(parent);
  EXPECT_EQ(parent.pendingHooks(), 1u);
  cancel();
  EXPECT_TRUE(live.done());
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  auto [parent, cancel] = withTimeout(Context(), clock, 10s);
  auto [early, c1] = withTimeout(parent, clock, 3s);
  auto [late, c2] = withTimeout(parent, clock, 60s);
  EXPECT_EQ(*late.deadline(), *parent.deadline());  // a later deadline than the parent's is the parent's
  EXPECT_EQ(*early.deadline(), clock.now() + 3s);

  clock.advance(2999ms);
  EXPECT_FALSE(early.done());
  clock.advance(1ms);
  EXPECT_TRUE(early.done());
  EXPECT_EQ(early.err().message(), "context deadline exceeded");
  EXPECT_TRUE(is(early.cause(), errDeadlineExceeded));
  EXPECT_FALSE(parent.done());

  clock.advance(7s);
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(is(late.err(), errDeadlineExceeded));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Context, EarlyCancelReleasesTimer) {
  ManualClock clock;
  auto [ctx, cancel] = withTimeout(Context(), clock, 10s);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(20s);
  EXPECT_TRUE(is(ctx.err(), errCanceled));
}

TEST(Context, PastDeadlineEndsAtOnce) {
  ManualClock clock;
  auto [ctx, cancel] = withDeadline(Context(), clock, clock.now());
  EXPECT_TRUE(is(ctx.err(), errDeadlineExceeded));
}

TEST(Context, HooksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = withCancel(Context());
  int a = 0, b = 0;
  ctx.onEnd([&] { ++a; });
  auto id = ctx.onEnd([&] { ++b; });
  EXPECT_TRUE(ctx.removeOnEnd(id));
  EXPECT_FALSE(ctx.removeOnEnd(id));
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // A hook on an ended context runs at once.
  int c = 0;
  EXPECT_EQ(ctx.onEnd([&] { ++c; }), 0u);
  EXPECT_EQ(c, 1);
}

// The owner of a hook removes it while the context ends on another thread. Its removal must
// leave nothing of the hook behind: a hook still to run, or one running, would otherwise keep what
// it captured (a stream's state) alive past the owner, to be destroyed later on the ending thread.
TEST(Context, RemovalLeavesNothingOfTheHookBehindWhileTheEndRunsElsewhere) {
  auto [ctx, cancel] = withCancel(Context());
  std::atomic<bool> firstRunning{false}, removing{false}, secondRan{false};
  auto firstState = std::make_shared<int>(1);
  auto secondState = std::make_shared<int>(2);
  const std::weak_ptr<int> first = firstState, second = secondState;
  const auto spinUntil = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
  };
  const auto firstHook = ctx.onEnd([s = std::move(firstState), &firstRunning, &removing, spinUntil] {
    firstRunning = true;
    spinUntil(removing);
    // The remover is inside its removal now; it must not come out before this hook is done.
    std::this_thread::sleep_for(50ms);
  });
  const auto secondHook = ctx.onEnd([s = std::move(secondState), &secondRan] { secondRan = true; });
  std::thread ending([&, cancel = cancel] { cancel(); });
  spinUntil(firstRunning);
  ASSERT_TRUE(firstRunning.load());

  // Not yet run: removed, and its state goes with the removal.
  EXPECT_TRUE(ctx.removeOnEnd(secondHook));
  EXPECT_TRUE(second.expired());
  // Running: the removal waits until the hook has finished and its state is gone.
  removing = true;
  EXPECT_FALSE(ctx.removeOnEnd(firstHook));
  EXPECT_TRUE(first.expired());
  ending.join();
  EXPECT_FALSE(secondRan.load());

  // A hook that removes itself is not waited for.
  // Named, not bound: lambdas capture it (clang 14 cannot capture a structured binding).
  WithCancel made = withCancel(Context());
  Context& other = made.ctx;
  CancelFn& end = made.cancel;
  Context::HookId self = 0;
  bool removedItself = true;
  std::atomic<bool> ready{false};
  self = other.onEnd([&] {
    spinUntil(ready);
    removedItself = other.removeOnEnd(self);
  });
  ready = true;
  end();
  EXPECT_FALSE(removedItself);
}

// Hooks kept in the caller's storage (a waiting task's own frame).
struct CountingHook : EndHook {
  CountingHook() : EndHook([](EndHook& h) noexcept { ++static_cast<CountingHook&>(h).runs; }) {}
  int runs = 0;
};

TEST(Context, AttachedHooksRunOnceOrNotAtAllOnceDetached) {
  auto [ctx, cancel] = withCancel(Context());
  CountingHook kept, gone;
  EXPECT_TRUE(ctx.attach(kept));
  EXPECT_TRUE(ctx.attach(gone));
  EXPECT_EQ(ctx.pendingHooks(), 2u);
  ctx.detach(gone);
  ctx.detach(gone);  // detaching twice is harmless
  EXPECT_EQ(ctx.pendingHooks(), 1u);
  cancel();
  cancel();
  EXPECT_EQ(kept.runs, 1);
  EXPECT_EQ(gone.runs, 0);
  EXPECT_EQ(ctx.pendingHooks(), 0u);
  ctx.detach(kept);  // after the end: nothing left to detach
  // On an ended context a hook runs at once and stays detached.
  CountingHook late;
  EXPECT_FALSE(ctx.attach(late));
  EXPECT_EQ(late.runs, 1);
  EXPECT_EQ(ctx.pendingHooks(), 0u);
  // The background context never ends: nothing is kept.
  CountingHook never;
  EXPECT_TRUE(Context().attach(never));
  Context().detach(never);
  EXPECT_EQ(never.runs, 0);
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = withCancel(Context());
  cancel(Err::make("gone"));
  auto [child, c] = withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.cause().message(), "gone");
}

TEST(Context, WaitCompletesWhenEnded) {
  test::TestLoop loop;
  auto [ctx, cancel] = withTimeout(Context(), loop.clock, 5s);
  auto finished = loop.start(ctx.wait());
  EXPECT_FALSE(*finished);
  loop.advance(5s);
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace kv
