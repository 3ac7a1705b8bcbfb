#pragma once
// A set-up written as a list of named steps. A step may report the stage it belongs to before it
// runs, and arms its undo only once it has succeeded, so that undoing takes back exactly what was
// set up, in the reverse of the order it was set up in. Rule: a step's undo must hold for any way
// the set-up ends after that step, since it runs whether a later step failed or the set-up closed.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/error.h"
#include "host/base/stage.h"

namespace kv {

class SetupSteps {
 public:
  using Action = std::function<boost::asio::awaitable<Err>()>;
  using Undo = std::function<boost::asio::awaitable<void>()>;
  // Hears of a step's stage before the step runs; an error ends the set-up there.
  using StageReport = std::function<Err(Stage)>;
  // Runs one undo, named by its step, under a watch that reports a slow one without stopping it.
  using Watch = std::function<boost::asio::awaitable<void>(std::string_view step, const Undo& undo)>;

  struct Step {
    std::string_view name;
    std::optional<Stage> stage;  // reported before the step runs
    Action run;                  // none: the step only arms its undo
    Undo undo;                   // armed once `run` succeeded; none: nothing to undo
    bool when = true;            // false: the step is left out
  };

  explicit SetupSteps(StageReport report = {}, Watch watch = {});
  SetupSteps(const SetupSteps&) = delete;
  SetupSteps& operator=(const SetupSteps&) = delete;

  // Runs the steps in order up to the first that fails, whose error (or its stage's) it returns;
  // the steps after it do not run. What the steps before it armed stays armed for close().
  boost::asio::awaitable<Err> run(std::vector<Step> steps);
  // Runs the armed undos, the last armed first, each once.
  boost::asio::awaitable<void> close();
  // Forgets the armed undos: what they would take back now belongs to the caller's caller.
  void release() { armed_.clear(); }

  // A step or an undo that is a member function of the set-up's own state, which outlives the steps.
  template <class T>
  static Action call(T& owner, boost::asio::awaitable<Err> (T::*step)()) {
    return [&owner, step] { return (owner.*step)(); };
  }
  template <class T>
  static Action call(T& owner, Err (T::*step)()) {
    return [&owner, step]() -> boost::asio::awaitable<Err> { co_return (owner.*step)(); };
  }
  template <class T>
  static Undo undo(T& owner, boost::asio::awaitable<void> (T::*step)()) {
    return [&owner, step] { return (owner.*step)(); };
  }
  template <class T>
  static Undo undo(T& owner, void (T::*step)()) {
    return [&owner, step]() -> boost::asio::awaitable<void> {
      (owner.*step)();
      co_return;
    };
  }

  // The step that failed in the last run, empty when none did.
  std::string_view failedStep() const { return failed_; }

 private:
  struct armedUndo {
    std::string_view step;
    Undo undo;
  };
  StageReport report_;
  Watch watch_;
  std::vector<armedUndo> armed_;
  std::string_view failed_;
};

}  // namespace kv
