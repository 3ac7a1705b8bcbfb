#include "host/base/sync.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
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

namespace {
// A waiter's steps: parked (or not waiting), asleep with its resumption stored, woken.
constexpr int kParked = 0;
constexpr int kAsleep = 1;
constexpr int kWoken = 2;
}  // namespace

ParkedWaiter::ParkedWaiter() : EndHook(&ParkedWaiter::contextEnded) {}

ParkedWaiter::~ParkedWaiter() = default;

void ParkedWaiter::park(WaiterList& list) {
  state_.store(kParked, std::memory_order_relaxed);
  list_ = &list;
  prev_ = list.tail_;
  next_ = nullptr;
  if (list.tail_) {
    list.tail_->next_ = this;
  } else {
    list.head_ = this;
  }
  list.tail_ = this;
}

void ParkedWaiter::leave() {
  if (list_) list_->unlink(*this);
  ctx_.detach(*this);
  ctx_ = Context();
}

void ParkedWaiter::contextEnded(EndHook& hook) noexcept { static_cast<ParkedWaiter&>(hook).wake(); }

void ParkedWaiter::wake() noexcept {
  // Whoever finds the waiter asleep owns its resumption; a waiter not yet asleep sees kWoken when
  // it tries to fall asleep and does not.
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) resume_(*this, true);
}

namespace {

// Whether this thread is running an io_context's handlers, and so has Asio's recycled memory: a
// wake-up from anywhere else (a test driving a manual clock, a plain thread) costs what it always
// did and keeps the order of posting.
bool inTaskThread() { return asio::detail::thread_context::top_of_thread_call_stack() != nullptr; }

// A waiter's executor, counted as outstanding work: an io_context's, or a task's strand of one
// (see spawn).
using TrackedIoExecutor = std::decay_t<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                                             asio::execution::outstanding_work.tracked))>;

}  // namespace

// Hands out a waiter's wake-up storage (or the heap, should an operation not fit it or it be in use).
template <class T>
class WakeAllocator {
 public:
  using value_type = T;
  explicit WakeAllocator(ParkedWaiter& w) : w_(&w) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& o) : w_(o.w_) {}
  T* allocate(std::size_t n) {
    if (!w_->wakeOpUsed_ && n * sizeof(T) <= sizeof(w_->wakeOp_) && alignof(T) <= alignof(std::max_align_t)) {
      w_->wakeOpUsed_ = true;
      return reinterpret_cast<T*>(w_->wakeOp_);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (reinterpret_cast<unsigned char*>(p) == w_->wakeOp_) {
      w_->wakeOpUsed_ = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WakeAllocator<U>& o) const {
    return w_ == o.w_;
  }

 private:
  template <class U>
  friend class WakeAllocator;
  ParkedWaiter* w_;
};

template <class Handler>
void ParkedWaiter::fallAsleep(Handler&& h) {
  using H = std::decay_t<Handler>;
  static_assert(sizeof(H) <= sizeof(handler_) && alignof(H) <= alignof(std::max_align_t));
  // Tracked, so that the executor's context keeps running while the task waits on something
  // outside Asio.
  executor_ = asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
  new (handler_) H(std::move(h));
  resume_ = [](ParkedWaiter& w, bool run) noexcept {
    H* stored = std::launder(reinterpret_cast<H*>(w.handler_));
    H handler(std::move(*stored));
    stored->~H();
    w.resume_ = nullptr;
    auto ex = std::move(w.executor_);
    // Without `run` the task's frames, this waiter's among them, go with `handler` (Asio unwinds
    // them on the task's executor).
    if (!run) return;
    // From a task of another io_context's thread, the resumption goes to the task's io_context in
    // the waiter's own operation (its memory is given back before it runs, so the task may end the
    // waiter meanwhile); a task on a strand is put on it there, so that the strand's operations
    // are made and freed on the woken thread. A resumption so carried may come after what this
    // thread posts to the strand next; a woken task checks its condition again, whatever ran first.
    const bool away = inTaskThread();
    if (const auto* strand = ex.target<asio::strand<TrackedIoExecutor>>();
        strand && away && !strand->get_inner_executor().running_in_this_thread()) {
      const auto io = strand->get_inner_executor();  // before `ex` moves into the operation
      auto onStrand = [handler = std::move(handler), ex = std::move(ex)]() mutable {
        asio::dispatch(ex, std::move(handler));
      };
      asio::post(io, asio::bind_allocator(WakeAllocator<void>(w), std::move(onStrand)));
      return;
    }
    if (const auto* io = ex.target<TrackedIoExecutor>(); io && away && !io->running_in_this_thread()) {
      const auto to = *io;
      asio::post(to, asio::bind_allocator(WakeAllocator<void>(w), std::move(handler)));
      return;
    }
    asio::post(ex, std::move(handler));
  };
  ctx_.attach(*this);  // wakes at once when the context has ended
  int expected = kParked;
  if (!state_.compare_exchange_strong(expected, kAsleep, std::memory_order_acq_rel)) resume_(*this, true);
}

asio::awaitable<void> ParkedWaiter::sleep(const Context& ctx) {
  ctx_ = ctx;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { fallAsleep(std::move(handler)); }, asio::use_awaitable);
}

void ParkedWaiter::abandon() noexcept {
  // The owner is going away with this task still waiting: the task cannot go on, so its frames
  // are destroyed with its resumption, as Asio does with the handlers of an ended context.
  ctx_.detach(*this);
  ctx_ = Context();
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) resume_(*this, false);
}

void WaiterList::unlink(ParkedWaiter& w) {
  if (w.prev_) {
    w.prev_->next_ = w.next_;
  } else {
    head_ = w.next_;
  }
  if (w.next_) {
    w.next_->prev_ = w.prev_;
  } else {
    tail_ = w.prev_;
  }
  w.prev_ = w.next_ = nullptr;
  w.list_ = nullptr;
}

void WaiterList::wake(ParkedWaiter& w, Wakeups* later) {
  unlink(w);
  if (later) {
    later->claim(w);
  } else {
    w.wake();
  }
}

bool WaiterList::wakeOne(Wakeups* later) {
  if (!head_) return false;
  wake(*head_, later);
  return true;
}

void WaiterList::wakeAll(Wakeups* later) {
  while (head_) wake(*head_, later);
}

void Wakeups::claim(ParkedWaiter& w) noexcept {
  // A waiter not yet asleep sees that it was woken and does not fall asleep: nothing to post.
  if (w.state_.exchange(kWoken, std::memory_order_acq_rel) != kAsleep) return;
  if (count_ < claimed_.size()) {
    claimed_[count_++] = &w;
  } else {
    w.resume_(w, true);
  }
}

Wakeups::~Wakeups() {
  for (std::size_t i = 0; i < count_; ++i) claimed_[i]->resume_(*claimed_[i], true);
}

WaiterList::~WaiterList() {
  while (head_) {
    ParkedWaiter& w = *head_;
    unlink(w);
    w.abandon();
  }
}

asio::awaitable<Err> waitUntil(const Context& ctx, std::mutex& mu, WaiterList& waiters, TakeFn take) {
  ParkedWaiter w;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (take()) co_return Err();
      if (ctx.done()) co_return ctx.err();
      w.park(waiters);
    }
    co_await w.sleep(ctx);
    std::lock_guard lock(mu);
    w.leave();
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

asio::any_io_executor strandOf(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(strandOf(ex), std::move(task), [](std::exception_ptr e) {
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
