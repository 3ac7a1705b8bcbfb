#include "host/base/sync.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace kv {
namespace detail {
namespace {

class HandlerWaker final : public Waker {
 public:
  HandlerWaker(asio::any_completion_handler<void()> h, const asio::any_io_executor& ex)
      : handler_(std::move(h)),
        // Keeps the executor's context running while the task waits on something outside Asio.
        work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  void wake() override {
    std::optional<asio::any_completion_handler<void()>> h;
    asio::any_io_executor work;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      h.swap(handler_);
      work = std::move(work_);
    }
    // `work` is the suspended coroutine's own executor (its strand, when it runs on one).
    auto ex = work;
    asio::post(ex, [h = std::move(*h), work = std::move(work)]() mutable { std::move(h)(); });
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_completion_handler<void()>> handler_;
  asio::any_io_executor work_;
};

}  // namespace

asio::awaitable<void> suspend(std::function<void(std::shared_ptr<Waker>)> arm) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&arm, &ex](asio::any_completion_handler<void()> h) {
        arm(std::make_shared<HandlerWaker>(std::move(h), ex));
      },
      asio::use_awaitable);
}

void WaiterList::remove(const std::shared_ptr<Waker>& w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::wakeAll() {
  for (auto& w : waiters_) w->wake();
  waiters_.clear();
}

asio::awaitable<Err> waitUntil(const Context& ctx, std::mutex& mu, WaiterList& waiters,
                               std::function<bool()> take) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (take()) co_return Err();
    }
    if (ctx.done()) co_return ctx.err();
    std::shared_ptr<Waker> mine;
    Context::HookId hook = 0;
    bool taken = false;
    co_await suspend([&](std::shared_ptr<Waker> w) {
      mine = w;
      {
        std::lock_guard lock(mu);
        if (take()) {
          taken = true;
          w->wake();
          return;
        }
        waiters.add(w);
      }
      hook = ctx.onEnd([w] { w->wake(); });
    });
    ctx.removeOnEnd(hook);
    if (taken) co_return Err();
    std::lock_guard lock(mu);
    waiters.remove(mine);
  }
}

}  // namespace detail

void Signal::notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  waiters_.wakeAll();
}

// The waits are coroutines themselves (not functions returning an awaitable) so that a
// temporary Context passed by the caller lives as long as the wait: g++ 12 otherwise destroys it
// twice.
asio::awaitable<Err> Signal::wait(const Context& ctx) {
  co_return co_await detail::waitUntil(ctx, mu_, waiters_, [this] {
    if (!pending_) return false;
    pending_ = false;
    return true;
  });
}

void Event::set() {
  std::lock_guard lock(mu_);
  set_ = true;
  waiters_.wakeAll();
}

bool Event::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

asio::awaitable<Err> Event::wait(const Context& ctx) {
  co_return co_await detail::waitUntil(ctx, mu_, waiters_, [this] { return set_; });
}

asio::awaitable<Err> AsyncLock::lock(const Context& ctx) {
  co_return co_await detail::waitUntil(ctx, mu_, waiters_, [this] {
    if (held_) return false;
    held_ = true;
    return true;
  });
}

void AsyncLock::unlock() {
  std::lock_guard lock(mu_);
  held_ = false;
  waiters_.wakeAll();
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) waiters_.wakeAll();
}

int WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

asio::awaitable<Err> WaitGroup::wait(const Context& ctx) {
  co_return co_await detail::waitUntil(ctx, mu_, waiters_, [this] { return count_ <= 0; });
}

asio::awaitable<Err> sleepUntil(const Context& ctx, Clock& clock, MonoTime at) {
  if (ctx.done()) co_return ctx.err();
  if (clock.now() >= at) co_return Err();
  Clock::TimerId timer = 0;
  Context::HookId hook = 0;
  co_await detail::suspend([&](std::shared_ptr<detail::Waker> w) {
    timer = clock.schedule(at, [w] { w->wake(); });
    hook = ctx.onEnd([w] { w->wake(); });
  });
  clock.cancel(timer);
  ctx.removeOnEnd(hook);
  if (ctx.done()) co_return ctx.err();
  co_return Err();
}

asio::awaitable<Err> sleepFor(const Context& ctx, Clock& clock, Duration d) {
  co_return co_await sleepUntil(ctx, clock, clock.now() + d);
}

ContextOps::ContextOps(const Context& ctx, asio::any_io_executor ex) : state_(std::make_shared<State>()), ctx_(ctx) {
  hook_ = ctx_.onEnd([st = state_, ex = std::move(ex)] {
    asio::post(ex, [st] {
      if (!st->finished) st->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

ContextOps::~ContextOps() {
  ctx_.removeOnEnd(hook_);
  state_->finished = true;
  state_->signal.slot().clear();
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "kestrova: task failed: %s\n", x.what());
    } catch (...) {
      std::fprintf(stderr, "kestrova: task failed\n");
    }
    std::abort();
  });
}

}  // namespace kv
