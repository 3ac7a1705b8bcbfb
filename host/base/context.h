#pragma once
// Context: cancellation with a cause, deadlines, parent/child, callbacks when it ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/error.h"

namespace kv {

namespace detail {
struct ContextState;
}

// A callback for the end of a context that lives in the caller's own storage (a waiting task's
// frame), so that attaching and detaching it allocate nothing. It runs on the ending thread while
// the context's own lock is held: it may only wake a task, never call into a context.
class EndHook {
 public:
  using Fn = void (*)(EndHook&) noexcept;
  explicit EndHook(Fn fn) : fn_(fn) {}
  EndHook(const EndHook&) = delete;
  EndHook& operator=(const EndHook&) = delete;

 private:
  friend class Context;
  friend struct detail::ContextState;
  Fn fn_;
  EndHook* prev_ = nullptr;
  EndHook* next_ = nullptr;
  bool attached_ = false;
};

class Context {
 public:
  using HookId = std::uint64_t;

  // The background context: never ends.
  Context();

  bool done() const;
  // "context canceled" or "context deadline exceeded" once ended; no error before.
  Err err() const;
  // The cause given to cancel; the same as err() when none was given.
  Err cause() const;
  std::optional<MonoTime> deadline() const;

  // Runs `fn` once when the context ends, on the ending thread; at once when it has already
  // ended (then 0 is returned). Callbacks must not block.
  HookId onEnd(std::function<void()> fn) const;
  // True when the callback was removed before it ran. Once this returns the callback is neither
  // waiting nor running, and what it captured is gone: a callback that another thread is running
  // is waited for (one removing itself is not).
  bool removeOnEnd(HookId id) const;
  // Callbacks waiting for the end (children and attached hooks count one each): a leak shows here.
  std::size_t pendingHooks() const;

  // Runs `hook` once when the context ends; at once when it has already ended (then false is
  // returned). A hook is attached to one context at a time.
  bool attach(EndHook& hook) const;
  // Once this returns, the hook is neither attached nor running.
  void detach(EndHook& hook) const;

  // Completes when the context ends.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class CancelFn;
  friend struct detail::ContextState;
  friend struct WithCancel makeChild(const Context&, Clock*, std::optional<MonoTime>);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Ends its context with "context canceled"; the optional cause is kept as cause().
// Calling it again, or after the context ended, does nothing. Safe from any thread.
class CancelFn {
 public:
  CancelFn() = default;
  void operator()(Err cause = {}) const;

 private:
  friend struct WithCancel makeChild(const Context&, Clock*, std::optional<MonoTime>);
  explicit CancelFn(std::weak_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::ContextState> s_;
};

struct WithCancel {
  Context ctx;
  CancelFn cancel;
};

WithCancel withCancel(const Context& parent);
// The deadline is the earlier of the parent's and `at`; it reads `clock`, which must outlive the context.
WithCancel withDeadline(const Context& parent, Clock& clock, MonoTime at);
WithCancel withTimeout(const Context& parent, Clock& clock, Duration d);

// Removes a hook when it goes out of scope.
class ScopedHook {
 public:
  ScopedHook(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onEnd(std::move(fn))) {}
  ~ScopedHook() {
    if (id_) ctx_.removeOnEnd(id_);
  }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Context ctx_;
  Context::HookId id_;
};

}  // namespace kv
