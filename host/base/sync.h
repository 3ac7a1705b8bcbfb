#pragma once
// Coroutine synchronisation on Asio: bounded channels, one-slot signals, wait groups, sleeps,
// and the binding of Asio operations to a Context. Every wait takes a Context and ends with it.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/circular_buffer.hpp>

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

class WaiterList;
class Wakeups;

// One task's place in a WaiterList, kept in the waiting task's own frame: parking, waking and
// parking again allocate nothing (the task's resumption is kept in the waiter itself and posted
// through Asio's per-thread recycling). A waiter is never touched after it has moved on: whoever
// wakes it either holds a lock that the woken task takes before it goes on (the owner's mutex, or
// the context's own for the end of the context) or has claimed its resumption, without which it
// cannot go on.
class ParkedWaiter : private EndHook {
 public:
  ParkedWaiter();
  ~ParkedWaiter();
  ParkedWaiter(const ParkedWaiter&) = delete;
  ParkedWaiter& operator=(const ParkedWaiter&) = delete;

  // Under the owner's mutex, once the owner's check has failed: joins the tail of `list`.
  void park(WaiterList& list);
  // Without the owner's mutex, after park(): suspends until the owner wakes this waiter or `ctx`
  // ends; returns at once when either has happened already. Await it at once.
  boost::asio::awaitable<void> sleep(const Context& ctx);
  // Under the owner's mutex, after sleep(): leaves the list if the owner has not taken it off (the
  // context ended first), and the context.
  void leave();

 private:
  friend class WaiterList;
  friend class Wakeups;
  template <class Handler>
  void fallAsleep(Handler&& h);
  static void contextEnded(EndHook& hook) noexcept;
  void wake() noexcept;
  void abandon() noexcept;

  WaiterList* list_ = nullptr;
  ParkedWaiter* prev_ = nullptr;
  ParkedWaiter* next_ = nullptr;
  std::atomic<int> state_{0};
  Context ctx_;  // the context it sleeps on, until it leaves
  // The suspended task's completion handler, stored in place; `resume_` posts it (or, with false,
  // destroys it and with it the task) and empties the storage.
  alignas(std::max_align_t) unsigned char handler_[32];
  void (*resume_)(ParkedWaiter&, bool run) noexcept = nullptr;
  boost::asio::any_io_executor executor_;
  // The operation that carries a wake-up from another thread to the task's io_context. Asio
  // recycles an operation's memory on the thread that frees it, so one allocated by the waking
  // thread and freed by the woken one would be a heap allocation per wake-up; it lives here instead.
  template <class T>
  friend class WakeAllocator;
  alignas(std::max_align_t) unsigned char wakeOp_[160];
  bool wakeOpUsed_ = false;
};

// Resumptions claimed under an owner's mutex and posted once it is released, so that the owner's
// lock is not held across the executor's own locks and thread wake-ups: declare it before the lock
// guard, so that it goes after it. A claimed waiter cannot go on before its resumption is posted.
class Wakeups {
 public:
  Wakeups() = default;
  ~Wakeups();
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;

 private:
  friend class WaiterList;
  void claim(ParkedWaiter& w) noexcept;
  std::array<ParkedWaiter*, 8> claimed_{};
  std::size_t count_ = 0;
};

// The waiters of one condition of an owner, in the order they parked. Guarded by the owner's
// mutex: every call is made with it held. Waking takes the waiter off the list and posts its
// resumption, at once or, given Wakeups, once the lock is released. Destroying a list with waiters
// still parked destroys their tasks.
class WaiterList {
 public:
  WaiterList() = default;
  ~WaiterList();
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  // Wakes the longest-parked waiter; false when none is parked.
  bool wakeOne(Wakeups* later = nullptr);
  void wakeAll(Wakeups* later = nullptr);
  // Wakes every waiter for which `pick(waiter)` is true, in parking order.
  template <class Pick>
  void wakeIf(Wakeups& later, Pick&& pick) {
    for (ParkedWaiter* w = head_; w;) {
      ParkedWaiter* next = w->next_;
      if (pick(*w)) wake(*w, &later);
      w = next;
    }
  }

 private:
  friend class ParkedWaiter;
  void wake(ParkedWaiter& w, Wakeups* later);
  void unlink(ParkedWaiter& w);
  ParkedWaiter* head_ = nullptr;
  ParkedWaiter* tail_ = nullptr;
};

// What waitUntil runs under the lock: a borrowed callable, valid while the wait that it was passed
// to is awaited (the caller's lambda lives until its co_await completes).
class TakeFn {
 public:
  template <class F>
  TakeFn(F&& f)  // implicit, as std::function's constructor: call sites pass their lambda as before
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

// Waits until `take()` (run under `mu`) succeeds, or `ctx` ends. No error when taken, else ctx.err().
boost::asio::awaitable<Err> waitUntil(const Context& ctx, std::mutex& mu, WaiterList& waiters, TakeFn take);

}  // namespace detail

// A bounded multi-producer, multi-consumer queue. Thread-safe. Its ring of `capacity` slots is
// made once: queueing and taking allocate nothing.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity), items_(capacity) {}

  // Never waits: false when full or closed.
  bool trySend(T v) { return tryOffer(v); }

  // The same, but a refused value stays with the caller: `v` is moved from only when accepted.
  bool tryOffer(T& v) {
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

  // Queues every item of `items` in order: waits for room, takes as many as fit under one lock
  // (one wake-up of the receivers for all of them), and so on until all are queued. ctx.err() when
  // the context ends first, errChannelClosed when closed; the items queued before that stay
  // queued, the rest stay in `items` (an item is moved from only when it is queued).
  boost::asio::awaitable<Err> sendAll(const Context& ctx, std::span<T> items) {
    std::size_t at = 0;
    while (at < items.size()) {
      bool closed = false;
      Err e = co_await detail::waitUntil(ctx, mu_, send_, [&] {
        if (closed_) return closed = true;
        if (items_.size() >= capacity_) return false;
        while (at < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[at++]));
        recv_.wakeAll();
        return true;
      });
      if (e) co_return e;
      if (closed) co_return Err::make(errChannelClosed);
    }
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

  // Waits for at least one item and takes, in order, as many as there are up to out.size() (at
  // least 1) under one lock: how many. Errors as receive.
  boost::asio::awaitable<Result<std::size_t>> receiveSome(const Context& ctx, std::span<T> out) {
    std::size_t n = 0;
    Err e = co_await detail::waitUntil(ctx, mu_, recv_, [&] {
      if (items_.empty()) return closed_;
      while (n < out.size() && !items_.empty()) {
        out[n++] = std::move(items_.front());
        items_.pop_front();
      }
      send_.wakeAll();
      return true;
    });
    if (e) co_return e;
    if (n == 0) co_return Err::make(errChannelClosed);
    co_return n;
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
  boost::circular_buffer<T> items_;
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

// A new strand of `ex`, of the io_context's own executor where `ex` is one: the type-erased
// executor holds that strand in its own storage, while a strand of a type-erased executor is too
// large for it, so every copy its operations make of it (each post, each wake-up) would allocate.
boost::asio::any_io_executor strandOf(const boost::asio::any_io_executor& ex);

}  // namespace kv
