#include "host/tunnel/client/handshake_guard.h"

namespace kv::tunnel {

struct handshakeGuard::State : std::enable_shared_from_this<State> {
  State(Context c, CancelFn f, Clock& k) : session(std::move(c)), cancel(std::move(f)), clock(k) {}

  std::mutex mu;
  Context session;
  CancelFn cancel;
  Clock& clock;
  Clock::TimerId timer = 0;
  std::uint64_t generation = 0;
  bool expired = false;

  Err refusalLocked() const {
    if (expired) return Err::make(errDeadlineExceeded);
    if (session.done()) return session.err();
    return {};
  }

  void abandonLocked() {
    ++generation;
    if (timer) clock.cancel(timer);
    timer = 0;
  }

  void fire(std::uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (gen != generation || expired) return;
      expired = true;
      timer = 0;
    }
    // Cancelled outside the lock: the context's end hooks may call back into the session.
    cancel(Err::make(errDeadlineExceeded));
  }
};

handshakeGuard::handshakeGuard(Context session, CancelFn cancel, Clock& clock)
    : s_(std::make_shared<State>(std::move(session), std::move(cancel), clock)) {}

handshakeGuard::~handshakeGuard() { stop(); }

Err handshakeGuard::enter(Duration budget) {
  std::lock_guard lock(s_->mu);
  if (Err e = s_->refusalLocked()) return e;
  s_->abandonLocked();
  if (budget > Duration::zero()) {
    const std::uint64_t gen = s_->generation;
    std::weak_ptr<State> weak = s_;
    // The budget lies in the future, so no clock fires it inside schedule() while the lock is held.
    s_->timer = s_->clock.schedule(s_->clock.now() + budget, [weak, gen] {
      if (auto s = weak.lock()) s->fire(gen);
    });
  }
  return {};
}

Err handshakeGuard::complete(const std::function<Err()>& action) {
  std::lock_guard lock(s_->mu);
  if (Err e = s_->refusalLocked()) return e;
  s_->abandonLocked();
  return action ? action() : Err();
}

bool handshakeGuard::stop() {
  std::lock_guard lock(s_->mu);
  s_->abandonLocked();
  return s_->expired;
}

namespace {

// The shared part of both watches: `done` is decided under `mu`, so a step is reported at most once
// and no report starts after the step returned; the observer itself runs outside the lock.
struct cleanupWatch {
  std::mutex mu;
  bool done = false;
};

Clock::TimerId armWatch(Clock& clock, Duration limit, const std::shared_ptr<cleanupWatch>& w, std::string step,
                        std::function<void(std::string_view)> observer) {
  return clock.schedule(clock.now() + limit, [w, step = std::move(step), observer = std::move(observer)] {
    {
      std::lock_guard lock(w->mu);
      if (w->done) return;
      w->done = true;  // at most one report per step
    }
    // Outside the lock: the step's end never waits for an observer, and an observer that calls
    // back into the session cannot deadlock against it.
    observer(step);
  });
}

// Ends the watch when the step returns, and also when a task's frame is destroyed while it waits
// inside the step: a timer left armed would report a step that no longer runs.
class watchDisarm {
 public:
  watchDisarm(Clock& clock, std::shared_ptr<cleanupWatch> w, Clock::TimerId id)
      : clock_(clock), w_(std::move(w)), id_(id) {}
  ~watchDisarm() {
    {
      std::lock_guard lock(w_->mu);
      w_->done = true;
    }
    clock_.cancel(id_);
  }
  watchDisarm(const watchDisarm&) = delete;
  watchDisarm& operator=(const watchDisarm&) = delete;

 private:
  Clock& clock_;
  std::shared_ptr<cleanupWatch> w_;
  Clock::TimerId id_;
};

}  // namespace

void observeClientCleanupAfter(Clock& clock, Duration limit, std::string_view step,
                               const std::function<void()>& cleanup,
                               const std::function<void(std::string_view)>& observer) {
  if (!observer) {
    if (cleanup) cleanup();
    return;
  }
  auto w = std::make_shared<cleanupWatch>();
  const watchDisarm disarm(clock, w, armWatch(clock, limit, w, std::string(step), observer));
  if (cleanup) cleanup();
}

boost::asio::awaitable<void> observeClientCleanupAfterAsync(
    Clock& clock, Duration limit, std::string step, std::function<boost::asio::awaitable<void>()> cleanup,
    std::function<void(std::string_view)> observer) {
  if (!observer) {
    if (cleanup) co_await cleanup();
    co_return;
  }
  auto w = std::make_shared<cleanupWatch>();
  const watchDisarm disarm(clock, w, armWatch(clock, limit, w, std::move(step), std::move(observer)));
  if (cleanup) co_await cleanup();
}

}  // namespace kv::tunnel
