#include "host/hostipc/output.h"

#include "host/base/failure.h"

namespace kv::hostipc {

Output::Output(const Context& parent, std::shared_ptr<OutputSink> sink, std::function<void()> fail,
               Duration writeLimit, Clock& clock)
    : ctx_(withCancel(parent)), sink_(std::move(sink)), fail_(std::move(fail)), writeLimit_(writeLimit), clock_(clock) {}

std::shared_ptr<Output> Output::newOutput(const Context& parent, std::shared_ptr<OutputSink> sink,
                                          std::function<void()> fail, Duration writeLimit, Clock& clock,
                                          const boost::asio::any_io_executor& ex) {
  auto out = std::make_shared<Output>(parent, std::move(sink), std::move(fail), writeLimit, clock);
  // However the output ends, a write blocked on the pipe must give up.
  out->ctx_.ctx.onEnd([sink = out->sink_] { sink->interrupt(); });
  spawn(ex, [](std::shared_ptr<Output> self) -> boost::asio::awaitable<void> { co_await self->writer(); }(out));
  return out;
}

void Output::abort() {
  std::call_once(once_, [this] {
    ctx_.cancel();
    if (fail_) fail_();
  });
}

void Output::Send(std::int64_t id, OrderedJson result, Err error, std::string_view key) {
  if (ctx_.ctx.done()) return;
  std::string line = encodeResponse(Response{id, std::move(result), std::move(error)});
  if (line.size() > kMaxOutputLine && key.empty()) {
    // One answer too large for a line (a control reply grows when it is encoded again) fails
    // that request alone: the host, and a VPN session with it, stays up.
    line = encodeResponse(Response{id, nullptr, makeFailure(code::kInvalidResponse)});
  }
  if (line.size() > kMaxOutputLine) {
    abort();
    return;
  }
  line.push_back('\n');
  if (!key.empty()) {
    {
      std::lock_guard lock(mu_);
      auto it = events_.find(key);
      if (it != events_.end()) {
        it->second = std::move(line);
      } else if (events_.size() < kEventKeys) {
        events_.emplace(std::string(key), std::move(line));
      } else {
        return;  // sixteen other events already wait: this one is dropped
      }
    }
    ready_.notify();
    return;
  }
  if (!replies_.trySend(std::move(line))) {
    if (ctx_.ctx.done()) return;
    abort();  // a reader that leaves 32 replies waiting is gone
    return;
  }
  ready_.notify();
}

std::optional<std::string> Output::nextLine() {
  if (auto reply = replies_.tryReceive()) return reply;
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  auto node = events_.extract(events_.begin());
  return std::move(node.mapped());
}

boost::asio::awaitable<void> Output::writer() {
  const Context& ctx = ctx_.ctx;
  while (!ctx.done()) {
    auto line = nextLine();
    if (!line) {
      Err ended = co_await ready_.wait(ctx);
      if (ended) break;
      continue;
    }
    // The timer names its write, so a late one cannot abort the next, healthy write.
    const std::uint64_t number = ++writes_;
    writing_ = number;
    auto self = shared_from_this();
    auto timer = clock_.schedule(clock_.now() + writeLimit_, [weak = std::weak_ptr<Output>(self), number] {
      auto out = weak.lock();
      if (out && out->writing_ == number) out->abort();
    });
    Err e = co_await sink_->write(*line);
    writing_ = 0;
    clock_.cancel(timer);
    if (e) {
      // A write interrupted because the output was closed or its parent ended is no failure.
      if (!ctx.done()) abort();
      break;
    }
  }
  // Lines still waiting are dropped with the output.
  sink_->close();
  done_.set();
}

boost::asio::awaitable<Err> Output::Close(const Context& ctx) {
  ctx_.cancel();
  Err late = co_await done_.wait(ctx);
  if (late) co_return Err::make(std::string(kOutputCloseTimeout));
  co_return Err();
}

}  // namespace kv::hostipc
