#include "host/hostipc/dispatcher.h"

#include "host/base/failure.h"

namespace kv::hostipc {

Dispatcher::Dispatcher(const Context& root, Handler handle, ReplySender reply, Clock& clock, LaneOf laneOf)
    : ctx_(withCancel(root)),
      handle_(std::move(handle)),
      reply_(std::move(reply)),
      clock_(clock),
      laneOf_(std::move(laneOf)) {}

std::shared_ptr<Dispatcher> Dispatcher::NewDispatcher(const Context& root, Handler handle, ReplySender reply,
                                                      Clock& clock, const boost::asio::any_io_executor& ex,
                                                      LaneOf laneOf) {
  auto d = std::make_shared<Dispatcher>(root, std::move(handle), std::move(reply), clock, std::move(laneOf));
  auto start = [&](Channel<CallPtr>& lane, int n) {
    for (int i = 0; i < n; ++i) {
      d->workers_.add();
      spawn(ex, [](std::shared_ptr<Dispatcher> self, Channel<CallPtr>* l) -> boost::asio::awaitable<void> {
        co_await self->worker(*l);
      }(d, &lane));
    }
  };
  start(d->jobs_, kJobWorkers);
  start(d->reads_, 1);
  start(d->urgent_, 1);
  return d;
}

boost::asio::awaitable<void> Dispatcher::worker(Channel<CallPtr>& lane) {
  for (;;) {
    auto call = co_await lane.receive(ctx_.ctx);
    if (!call) break;
    co_await execute(std::move(*call));
  }
  workers_.done();
}

boost::asio::awaitable<void> Dispatcher::execute(CallPtr call) {
  const Context& rctx = call->ctx.ctx;
  Outcome out;
  if (rctx.done()) {
    out.error = rctx.err();
  } else {
    out = co_await handle_(rctx, call->req.method, call->req.arguments);
    // An answer that arrives after the deadline or a cancel is not the answer the UI waits for.
    if (rctx.done()) out = Outcome{nullptr, rctx.err()};
  }
  call->ctx.cancel();
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(call->req.id);
    if (it != calls_.end() && it->second == call) calls_.erase(it);
    if (call->req.method == "disconnect") disconnecting_ = false;
  }
  if (ctx_.ctx.done()) co_return;
  reply_(Response{call->req.id, std::move(out.value), std::move(out.error)});
}

void Dispatcher::Submit(Request req) {
  if (req.isCancel()) {
    Cancel(req.cancelId);
    return;
  }
  if (ctx_.ctx.done()) return;

  std::chrono::milliseconds deadline = req.method == "connect" ? kConnectDeadline : kRequestDeadline;
  // The UI may only shorten the deadline. Compared in milliseconds: any 64-bit value is allowed.
  // Time in the queue counts against it.
  if (req.timeoutMs > 0 && req.timeoutMs < deadline.count()) deadline = std::chrono::milliseconds(req.timeoutMs);
  auto call = std::make_shared<Call>(Call{std::move(req), withTimeout(ctx_.ctx, clock_, deadline)});
  const std::string& method = call->req.method;
  const Lane which = laneOf_ ? laneOf_(method) : Lane::Jobs;
  Channel<CallPtr>& lane = which == Lane::Reads ? reads_ : which == Lane::Urgent ? urgent_ : jobs_;

  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (calls_.count(call->req.id) || calls_.size() >= kMaxInFlight ||
        ((method == "connect" || method == "disconnect") && disconnecting_)) {
      refused = true;
    } else {
      if (method == "disconnect") {
        disconnecting_ = true;
        for (auto& [id, c] : calls_) {
          if (c->req.method == "connect") c->ctx.cancel();
        }
      }
      calls_.emplace(call->req.id, call);
      if (!lane.trySend(call)) {
        calls_.erase(call->req.id);
        if (method == "disconnect") disconnecting_ = false;
        refused = true;
      }
    }
    if (refused) call->ctx.cancel();
  }
  if (refused) reply_(Response{call->req.id, nullptr, makeFailure(code::kBusy)});
}

void Dispatcher::Cancel(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it != calls_.end()) it->second->ctx.cancel();
}

boost::asio::awaitable<Err> Dispatcher::Close(const Context& ctx) {
  ctx_.cancel();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : calls_) c->ctx.cancel();
    calls_.clear();
  }
  co_return co_await workers_.wait(ctx);
}

}  // namespace kv::hostipc
