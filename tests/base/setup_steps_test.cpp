#include "host/base/setup_steps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_loop.h"

namespace kv {
namespace {

namespace asio = boost::asio;

// Four steps, "a" to "d", of which "c" is left out; `fails` names the step whose run fails, or
// whose stage is refused when it is "stage b".
std::vector<std::string> runSteps(const std::string& fails, bool closeAfter = true) {
  test::TestLoop loop;
  std::vector<std::string> calls;
  SetupSteps steps([&](Stage stage) {
    calls.push_back("stage " + std::string(stageName(stage)));
    return fails == "stage " + std::string(stageName(stage)) ? Err::make("refused") : Err();
  });
  auto run = [&](std::string name) -> SetupSteps::Action {
    return [&calls, &fails, name]() -> asio::awaitable<Err> {
      calls.push_back("run " + name);
      co_return fails == name ? Err::make("failed") : Err();
    };
  };
  auto undo = [&](std::string name) -> SetupSteps::Undo {
    return [&calls, name]() -> asio::awaitable<void> {
      calls.push_back("undo " + name);
      co_return;
    };
  };
  auto done = loop.start([&]() -> asio::awaitable<void> {
    std::vector<SetupSteps::Step> list{
        {.name = "a", .stage = Stage::Access, .run = run("a"), .undo = undo("a")},
        {.name = "b", .stage = Stage::TrustedTime, .run = run("b")},
        {.name = "c", .stage = Stage::BootstrapDns, .run = run("c"), .undo = undo("c"), .when = false},
        {.name = "d", .run = run("d"), .undo = undo("d")},
    };
    Err e = co_await steps.run(std::move(list));
    calls.push_back(e ? "failed at " + std::string(steps.failedStep()) : "set up");
    if (closeAfter) {
      co_await steps.close();
      co_await steps.close();  // a second close finds nothing armed
    } else {
      steps.release();
      co_await steps.close();
    }
  });
  EXPECT_TRUE(*done);
  return calls;
}

TEST(SetupSteps, ArmsEachUndoOnceItsStepSucceededAndUndoesInReverse) {
  struct Case {
    std::string fails;
    std::vector<std::string> calls;
    const char* why;
  };
  const Case kCases[] = {
      {"", {"stage access", "run a", "stage trusted_time", "run b", "run d", "set up", "undo d", "undo a"},
       "all set up; a step left out reports no stage and arms nothing"},
      {"a", {"stage access", "run a", "failed at a"}, "a failed step's own undo is not armed"},
      {"b", {"stage access", "run a", "stage trusted_time", "run b", "failed at b", "undo a"},
       "the steps after a failure do not run; what came before is undone"},
      {"d", {"stage access", "run a", "stage trusted_time", "run b", "run d", "failed at d", "undo a"},
       "a step without an undo takes nothing back"},
      {"stage trusted_time", {"stage access", "run a", "stage trusted_time", "failed at b", "undo a"},
       "a refused stage ends the set-up before its step runs"},
  };
  for (const auto& c : kCases) EXPECT_EQ(runSteps(c.fails), c.calls) << c.why;
}

TEST(SetupSteps, ReleasedUndosAreNotRun) {
  EXPECT_EQ(runSteps("", false),
            (std::vector<std::string>{"stage access", "run a", "stage trusted_time", "run b", "run d", "set up"}));
}

TEST(SetupSteps, TheWatchRunsEveryUndoByItsStepsName) {
  test::TestLoop loop;
  std::vector<std::string> calls;
  SetupSteps::Watch watch = [&calls](std::string_view step, const SetupSteps::Undo& undo) -> asio::awaitable<void> {
    calls.push_back("watch " + std::string(step));
    co_await undo();
  };
  SetupSteps steps({}, watch);
  auto undo = [&](std::string name) -> SetupSteps::Undo {
    return [&calls, name]() -> asio::awaitable<void> {
      calls.push_back("undo " + name);
      co_return;
    };
  };
  auto done = loop.start([&]() -> asio::awaitable<void> {
    std::vector<SetupSteps::Step> list{{.name = "first", .undo = undo("first")}, {.name = "second", .undo = undo("second")}};
    Err e = co_await steps.run(std::move(list));
    EXPECT_FALSE(e);
    co_await steps.close();
  });
  EXPECT_TRUE(*done);
  EXPECT_EQ(calls, (std::vector<std::string>{"watch second", "undo second", "watch first", "undo first"}));
}

}  // namespace
}  // namespace kv
