/*
 * Runs set-up steps in order and keeps a stack of undos for those that succeeded, which close()
 * unwinds from the end.
 */
#include "host/base/setup_steps.h"

namespace kv {

namespace asio = boost::asio;

SetupSteps::SetupSteps(StageReport report, Watch watch) : report_(std::move(report)), watch_(std::move(watch)) {}

asio::awaitable<Err> SetupSteps::run(std::vector<Step> steps) {
  failed_ = {};
  for (auto& step : steps) {
    if (!step.when) continue;
    Err e;
    if (step.stage && report_) e = report_(*step.stage);
    if (!e && step.run) e = co_await step.run();
    if (e) {
      failed_ = step.name;
      co_return e;
    }
    if (step.undo) armed_.push_back({step.name, std::move(step.undo)});
  }
  co_return Err();
}

asio::awaitable<void> SetupSteps::close() {
  while (!armed_.empty()) {
    // Moved out and popped before the await, so the undo is off the list while it runs and cannot
    // be started twice.
    armedUndo last = std::move(armed_.back());
    armed_.pop_back();
    if (watch_) {
      co_await watch_(last.step, last.undo);
    } else {
      co_await last.undo();
    }
  }
}

}  // namespace kv
