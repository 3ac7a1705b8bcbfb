#pragma once
// Coroutine synchronisation on Asio: bounded channels, one-slot signals, wait groups, sleeps,
// and the binding of Asio operations to a Context. Every wait takes a Context and ends with it.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"

namespace kv {

namespace detail {

// Resumes one suspended coroutine on its own executor. Thread-safe; the first wake() wins.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

// Suspends the calling coroutine until the Waker handed to `arm` is woken. `arm` runs before the
// coroutine is suspended and may wake at once.
boost::asio::awaitable<void> suspend(std::function<void(std::shared_ptr<Waker>)> arm);

// Waiters of one primitive. Guarded by the owner's mutex; wakeAll() only posts, so it is called
// with that mutex held. Waking all keeps a wake-up from being lost to a waiter that left.
class WaiterList {
 public:
  void add(std::shared_ptr<Waker> w) { waiters_.push_back(std::move(w)); }
  void remove(const std::shared_ptr<Waker>& w);
  void wakeAll();

 private:
  std::vector<std::shared_ptr<Waker>> waiters_;
};

// Waits until `take()` (run under `mu`) succeeds, or `ctx` ends. No error when taken, else ctx.err().
boost::asio::awaitable<Err> waitUntil(const Context& ctx, std::mutex& mu, WaiterList& waiters,
                                      std::function<bool()> take);

}  // namespace detail

// A bounded multi-producer, multi-consumer queue. Thread-safe.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: false when full or closed.
  bool trySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    recv_.wakeAll();
    return true;
  }

  // Waits for room; ctx.err() when the context ends first, errChannelClosed when closed.
  boost::asio::awaitable<Err> send(const Context& ctx, T v) {
    bool closed = false;
    Err e = co_await detail::waitUntil(ctx, mu_, send_, [&] {
      if (closed_) return closed = true;
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      recv_.wakeAll();
      return true;
    });
    if (e) co_return e;
    if (closed) co_return Err::make(errChannelClosed);
    co_return Err();
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    std::optional<T> v;
    if (items_.empty()) return v;
    v.emplace(std::move(items_.front()));
    items_.pop_front();
    send_.wakeAll();
    return v;
  }

  // Waits for an item; ctx.err() when the context ends first, errChannelClosed once closed and drained.
  boost::asio::awaitable<Result<T>> receive(const Context& ctx) {
    std::optional<T> v;
    Err e = co_await receiveInto(ctx, v);
    if (e) co_return e;
    co_return std::move(*v);
  }

  // The same, for items a Result cannot carry (a queue of errors): the item goes into `out`.
  boost::asio::awaitable<Err> receiveInto(const Context& ctx, std::optional<T>& out) {
    Err e = co_await detail::waitUntil(ctx, mu_, recv_, [&] {
      if (items_.empty()) return closed_;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      send_.wakeAll();
      return true;
    });
    if (e) co_return e;
    if (!out) co_return Err::make(errChannelClosed);
    co_return Err();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    recv_.wakeAll();
    send_.wakeAll();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::WaiterList recv_;
  detail::WaiterList send_;
};

// A wake-up signal of capacity one: a pending signal absorbs further ones.
class Signal {
 public:
  void notify();
  // Consumes a pending signal, or waits for one; ctx.err() when the context ends first.
  boost::asio::awaitable<Err> wait(const Context& ctx);

 private:
  std::mutex mu_;
  bool pending_ = false;
  detail::WaiterList waiters_;
};

// A manual-reset event: once set, every wait completes.
class Event {
 public:
  void set();
  bool isSet() const;
  boost::asio::awaitable<Err> wait(const Context& ctx);

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  detail::WaiterList waiters_;
};

// A mutex for tasks: waiting for it suspends the task instead of blocking a thread.
class AsyncLock {
 public:
  // No error once held; ctx.err() when the context ends first.
  boost::asio::awaitable<Err> lock(const Context& ctx);
  void unlock();

 private:
  std::mutex mu_;
  bool held_ = false;
  detail::WaiterList waiters_;
};

// Counts running tasks so that shutdown can wait for them.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  int count() const;
  boost::asio::awaitable<Err> wait(const Context& ctx);

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  detail::WaiterList waiters_;
};

// Sleeps on `clock`; no error when the time passed, ctx.err() when the context ended first.
boost::asio::awaitable<Err> sleepFor(const Context& ctx, Clock& clock, Duration d);
boost::asio::awaitable<Err> sleepUntil(const Context& ctx, Clock& clock, MonoTime at);

// Cancels the Asio operations awaited with token() when `ctx` ends. Use from a task that runs on
// a strand (see spawn): the cancellation is delivered on that executor, never concurrently with
// the operation's own handlers.
class ContextOps {
 public:
  ContextOps(const Context& ctx, boost::asio::any_io_executor ex);
  ~ContextOps();
  ContextOps(const ContextOps&) = delete;
  ContextOps& operator=(const ContextOps&) = delete;

  // Completion token: results arrive as a tuple (error_code first), never as exceptions.
  auto token() {
    return boost::asio::bind_cancellation_slot(state_->signal.slot(),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool finished = false;  // touched only on the executor
  };
  std::shared_ptr<State> state_;
  Context ctx_;
  Context::HookId hook_ = 0;
};

// Starts a task on its own strand of `ex`. A task that throws is a bug: the process aborts.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

}  // namespace kv
