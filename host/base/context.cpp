#include "host/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/base/sync.h"

namespace kv {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  bool ended = false;
  Err err;
  Err cause;
  std::optional<MonoTime> deadline;
  Context::HookId nextHook = 1;
  std::map<Context::HookId, std::function<void()>> hooks;
  // Once the context has ended: the hooks the ending thread has yet to run, the one it runs now
  // and that thread. A removal waits out a hook that is running, so that what the hook holds is
  // let go before the remover goes on to destroy what it shares with it.
  std::map<Context::HookId, std::function<void()>> ending;
  Context::HookId running = 0;
  std::thread::id endingThread;
  std::condition_variable hookDone;

  // Link to the parent, removed when this context ends first.
  std::shared_ptr<ContextState> parent;
  Context::HookId parentHook = 0;
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;

  // Attached hooks, run under `mu` as the context ends, so that detaching waits for a running one.
  EndHook* attachedHead = nullptr;
  std::size_t attachedCount = 0;

  void link(EndHook& h) {
    h.prev_ = nullptr;
    h.next_ = attachedHead;
    if (attachedHead) attachedHead->prev_ = &h;
    attachedHead = &h;
    h.attached_ = true;
    ++attachedCount;
  }
  void unlink(EndHook& h) {
    if (h.prev_) {
      h.prev_->next_ = h.next_;
    } else {
      attachedHead = h.next_;
    }
    if (h.next_) h.next_->prev_ = h.prev_;
    h.prev_ = h.next_ = nullptr;
    h.attached_ = false;
    --attachedCount;
  }

  void end(Err e, Err c) {
    std::shared_ptr<ContextState> p;
    Context::HookId ph = 0;
    Clock* clk = nullptr;
    Clock::TimerId t = 0;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      ending.swap(hooks);
      endingThread = std::this_thread::get_id();
      p = std::move(parent);
      ph = parentHook;
      clk = clock;
      t = timer;
      timer = 0;
      while (attachedHead) {
        EndHook& h = *attachedHead;
        unlink(h);
        h.fn_(h);
      }
    }
    if (clk && t) clk->cancel(t);
    if (p && ph) {
      // The link to this child holds it weakly: dropping it needs no wait for a parent's end.
      std::lock_guard lock(p->mu);
      if (!p->hooks.erase(ph)) p->ending.erase(ph);
    }
    // Each hook is destroyed as soon as it has run, before a removal waiting for it returns: what
    // it captured may be the last reference to an object whose executor another thread is about
    // to tear down once the hook has woken it.
    for (;;) {
      decltype(ending)::node_type node;
      {
        std::lock_guard lock(mu);
        if (ending.empty()) {
          endingThread = {};
          break;
        }
        node = ending.extract(ending.begin());
        running = node.key();
      }
      node.mapped()();
      node = {};
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      hookDone.notify_all();
    }
  }

  // True when the hook was removed before it ran. A hook that another thread is running is waited
  // for; one that this thread is running (the hook removing itself) is not.
  bool remove(Context::HookId id) {
    decltype(hooks)::node_type node;
    std::unique_lock lock(mu);
    node = hooks.extract(id);
    if (node.empty()) node = ending.extract(id);
    if (!node.empty()) {
      lock.unlock();
      return true;  // what it captured goes here, outside the lock
    }
    if (running == id && endingThread != std::this_thread::get_id()) {
      hookDone.wait(lock, [&] { return running != id; });
    }
    return false;
  }
};

}  // namespace detail

using detail::ContextState;

Context::Context() : s_(nullptr) {}

bool Context::done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->ended;
}

Err Context::err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Err Context::cause() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<MonoTime> Context::deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Context::HookId Context::onEnd(std::function<void()> fn) const {
  if (!s_) return 0;  // never ends; nothing to keep
  {
    std::lock_guard lock(s_->mu);
    if (!s_->ended) {
      HookId id = s_->nextHook++;
      s_->hooks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::removeOnEnd(HookId id) const {
  if (!s_ || id == 0) return false;
  return s_->remove(id);
}

std::size_t Context::pendingHooks() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->mu);
  return s_->hooks.size() + s_->ending.size() + s_->attachedCount;
}

bool Context::attach(EndHook& hook) const {
  if (!s_) return true;  // never ends
  std::lock_guard lock(s_->mu);
  if (s_->ended) {
    hook.fn_(hook);
    return false;
  }
  s_->link(hook);
  return true;
}

void Context::detach(EndHook& hook) const {
  if (!s_) return;
  // Taking the lock also waits out a hook that the ending thread is running right now.
  std::lock_guard lock(s_->mu);
  if (hook.attached_) s_->unlink(hook);
}

boost::asio::awaitable<void> Context::wait() const {
  if (!s_) {
    // Never ends: suspend for good (the task is destroyed with its executor).
    co_await detail::suspend([](std::shared_ptr<detail::Waker>) {});
    co_return;
  }
  HookId id = 0;
  co_await detail::suspend([&](std::shared_ptr<detail::Waker> w) { id = onEnd([w] { w->wake(); }); });
  removeOnEnd(id);
}

void CancelFn::operator()(Err cause) const {
  if (auto s = s_.lock()) s->end(Err::make(errCanceled), std::move(cause));
}

WithCancel makeChild(const Context& parent, Clock* clock, std::optional<MonoTime> at) {
  auto s = std::make_shared<ContextState>();
  std::optional<MonoTime> parentDeadline = parent.deadline();
  s->deadline = parentDeadline;
  bool ownTimer = false;
  if (at && (!parentDeadline || *at < *parentDeadline)) {
    s->deadline = at;
    ownTimer = true;
  }
  Context child(s);
  CancelFn cancel{std::weak_ptr<ContextState>(s)};

  if (parent.s_) {
    std::weak_ptr<ContextState> weak = s;
    auto hook = parent.onEnd([weak, parentState = std::weak_ptr<ContextState>(parent.s_)] {
      auto c = weak.lock();
      auto p = parentState.lock();
      if (!c || !p) return;
      Err e, cause;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        cause = p->cause;
      }
      c->end(std::move(e), std::move(cause));
    });
    if (hook == 0) return {child, cancel};  // the parent had already ended: so has the child
    std::lock_guard lock(s->mu);
    if (!s->ended) {
      s->parent = parent.s_;
      s->parentHook = hook;
    }
  }

  if (ownTimer) {
    if (*at <= clock->now()) {
      s->end(Err::make(errDeadlineExceeded), {});
    } else {
      std::weak_ptr<ContextState> weak = s;
      auto id = clock->schedule(*at, [weak] {
        if (auto c = weak.lock()) c->end(Err::make(errDeadlineExceeded), {});
      });
      std::lock_guard lock(s->mu);
      if (s->ended) {
        clock->cancel(id);
      } else {
        s->clock = clock;
        s->timer = id;
      }
    }
  }
  return {child, cancel};
}

WithCancel withCancel(const Context& parent) { return makeChild(parent, nullptr, std::nullopt); }

WithCancel withDeadline(const Context& parent, Clock& clock, MonoTime at) { return makeChild(parent, &clock, at); }

WithCancel withTimeout(const Context& parent, Clock& clock, Duration d) {
  return makeChild(parent, &clock, clock.now() + d);
}

}  // namespace kv
