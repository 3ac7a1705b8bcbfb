#include "host/net/flat_stream.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/net/errors.h"

namespace asio = boost::asio;

namespace kv::net::detail {

namespace {
constexpr std::size_t kReadSize = 64 * 1024;  // one read of the bottom stream
// Answers the layers owe their peer that may wait for the bottom before reading stops: a peer that
// pings without reading gets at most this much and one read's answers on their way at once.
constexpr std::size_t kReplyBacklog = 64 * 1024;  // bytes
// What a buffer keeps once it is empty: the batches of the data path fit, a burst is given back.
constexpr std::size_t kKeptBuffer = 128 * 1024;  // bytes
// Views a layer may hand up from one read without growing its list: a read's frames.
constexpr std::size_t kViews = 64;

// Seals `in` with layer `top` and every layer below it; the bottom's output joins `pending`. A
// layer that seals in pieces over one that frames them fills that layer's output itself. Under
// the core's lock.
Err sealFrom(FlatCore& c, std::size_t top, std::span<const Bytes> in) {
  Bytes one[1];
  std::span<const Bytes> cur = in;
  ByteBuf* taken = nullptr;  // the output of the layer above, which this layer takes whole
  for (std::size_t i = top;;) {
    Link* framer = i > 0 && c.links[i]->sealsInPieces() && c.links[i - 1]->framesPieces() ? c.links[i - 1].get()
                                                                                            : nullptr;
    const std::size_t into = framer ? i - 1 : i;  // the layer whose output this seal fills
    ByteBuf& out = into == 0 ? c.pending : c.sealed[into];
    if (into != 0) out.clear();
    Err e = c.links[i]->seal(cur, out, framer);
    if (taken) taken->clear();
    if (e) return e;
    if (into == 0) return Err();
    one[0] = out.bytes();
    cur = std::span<const Bytes>(one);
    taken = &out;
    i = into - 1;
  }
}

// The error layer `from` and the layers above it report for `e`.
Err mapUp(const FlatCore& c, std::size_t from, Err e) {
  for (std::size_t i = from; i < c.links.size(); ++i) e = c.links[i]->lowerFailed(std::move(e));
  return e;
}

// Seals the answers layer `i` owes its peer with the layers below it, into `pending`.
void sealReply(FlatCore& c, std::size_t i) {
  if (c.reply.empty() || c.writeErr) return;
  const std::size_t before = c.pending.size();
  if (i == 0) {
    c.pending.append(c.reply.bytes());
  } else {
    const Bytes one[1] = {c.reply.bytes()};
    if (Err w = sealFrom(c, i - 1, one)) c.writeErr = w;
  }
  c.repliesPending += c.pending.size() - before;
  c.reply.clear();
  c.reply.trim(kKeptBuffer);
}

// Opens `in` with layer `from` and every layer above it; the top's output stays in its `opened`
// buffer for the reader. `holding` is the buffer whose bytes `in` views, if the stack keeps it;
// it is cleared once the layer that takes them has. Answers of a layer are sealed by the layers
// below it. Under the lock.
void openFrom(FlatCore& c, std::size_t from, std::span<const Bytes> in, ByteBuf* holding) {
  const std::size_t top = c.links.size() - 1;
  std::span<const Bytes> cur = in;
  Bytes one[1];
  for (std::size_t i = from; i <= top && !c.readErr; ++i) {
    ByteBuf& up = c.opened[i];
    std::vector<Bytes>* views = nullptr;
    if (i < top) {
      views = &c.views[i];
      views->clear();
    }
    c.reply.clear();
    Err e = c.links[i]->open(cur, up, views, c.reply);
    const bool viewed = views && !views->empty();
    // Taken whole by this layer, unless its views still point into it.
    if (!viewed && holding) {
      holding->clear();
      holding = nullptr;
    }
    sealReply(c, i);
    if (i == top) {
      if (e && !c.readErr) c.readErr = std::move(e);
      return;
    }
    if (viewed) {
      cur = *views;
    } else {
      one[0] = up.bytes();
      cur = std::span<const Bytes>(one);
      holding = &up;
    }
    if (e) {
      // What this layer produced before its end still goes up.
      if (viewed || !up.empty()) {
        openFrom(c, i + 1, cur, holding);
        holding = nullptr;
      }
      if (!c.readErr) c.readErr = mapUp(c, i + 1, std::move(e));
      break;
    }
    if (!viewed && up.empty()) break;
  }
  if (holding) holding->clear();
}

// Writes `pending` to the bottom until it is empty; the caller holds the flushing role.
asio::awaitable<Err> flushAll(std::shared_ptr<FlatCore> c, Context ctx) {
  for (;;) {
    {
      kv::detail::Wakeups later;
      std::lock_guard lock(c->mu);
      c->sending.clear();
      if (c->repliesSending > 0) {
        c->repliesSending = 0;
        c->replyWaiters.wakeAll(&later);
      }
      if (c->pending.empty() || c->writeErr) {
        c->flushing = false;
        c->pending.clear();
        c->repliesPending = 0;
        c->pending.trim(kKeptBuffer);
        c->sending.trim(kKeptBuffer);
        c->flushWaiters.wakeAll(&later);
        c->replyWaiters.wakeAll(&later);
        co_return c->writeErr;
      }
      c->sending.swap(c->pending);
      c->repliesSending = c->repliesPending;
      c->repliesPending = 0;
    }
    // The span overload itself: the one of a single buffer would cost a coroutine frame more.
    const Bytes one[1] = {c->sending.bytes()};
    Err e = co_await c->bottom->write(ctx, std::span<const Bytes>(one));
    if (e) {
      std::lock_guard lock(c->mu);
      if (!c->writeErr) c->writeErr = e;
    }
  }
}

// After a read produced answers and no writer is at the bottom, the reader takes the flushing role
// for a task of its own, so that it never waits for the peer to take bytes. Under the lock; the
// task starts once the lock is released (it may run at once on this thread, and it takes the lock).
bool claimFlush(FlatCore& c) {
  if (c.pending.empty() || c.flushing || c.writeErr) return false;
  c.flushing = true;
  return true;
}

}  // namespace

void ByteBuf::makeRoom(std::size_t n) {
  const std::size_t used = size();
  if (begin_ > 0 && cap_ - used >= n && used <= cap_ / 2) {
    std::memmove(store_.get(), store_.get() + begin_, used);
    wipe(used, begin_ + used);  // what is left of the bytes' old place
    begin_ = 0;
    end_ = used;
    return;
  }
  std::size_t cap = std::max<std::size_t>({cap_ * 2, used + n, 4096});
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (used) std::memcpy(fresh.get(), store_.get() + begin_, used);
  wipe(begin_, end_);
  store_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = used;
}

FlatCore::FlatCore(std::shared_ptr<ByteStream> b)
    : bottom(std::move(b)), in(std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize)) {}

FlatCore::~FlatCore() = default;

void FlatCore::markPlaintext() {
  std::size_t from = links.size();
  for (std::size_t i = links.size(); i-- > 0;) {
    if (links[i]->encrypts()) {
      from = i;
      break;
    }
  }
  // Without an encrypting layer nothing on the path is secret from the wire.
  reply.setWipes(from < links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    const bool plain = from < links.size() && i >= from;
    links[i]->carriesPlaintext(plain);
    opened[i].setWipes(plain);
    sealed[i].setWipes(plain && i > from);
  }
}

void FlatCore::close() {
  if (!closed.exchange(true)) bottom->close();
}

bool FlatCore::repliesBacklogged() const {
  return repliesPending + repliesSending > kReplyBacklog && !writeErr && !closed;
}

FlatStream FlatStream::stack(std::shared_ptr<ByteStream> lower, std::unique_ptr<Link> link) {
  FlatStream out;
  if (auto* src = dynamic_cast<FlatSource*>(lower.get()); src && src->flatStream().core_) {
    out = std::move(src->flatStream());
  } else {
    out.core_ = std::make_shared<FlatCore>(std::move(lower));
  }
  FlatCore& core = *out.core_;
  std::lock_guard lock(core.mu);
  core.links.push_back(std::move(link));
  core.sealed.emplace_back();
  core.opened.emplace_back();
  core.views.emplace_back().reserve(kViews);
  const std::size_t top = core.links.size() - 1;
  ByteBuf carry;
  if (top > 0) {
    carry.setWipes(core.opened[top - 1].wipes());
    carry.swap(core.opened[top - 1]);
  }
  core.markPlaintext();
  const Bytes carried[1] = {carry.bytes()};
  openFrom(core, top, carried, nullptr);
  return out;
}

FlatStream::~FlatStream() {
  for (auto& b : bound_) {
    if (b.id) b.ctx.removeOnEnd(b.id);
  }
  if (core_) core_->close();
}

void FlatStream::bindTo(const Context& ctx) {
  Bound b{ctx, 0};
  b.id = ctx.onEnd([w = std::weak_ptr<FlatCore>(core_)] {
    if (auto c = w.lock()) c->close();
  });
  bound_.push_back(std::move(b));
}

void FlatStream::close() {
  if (core_) core_->close();
}

Err FlatStream::boundErr(Err e) const {
  for (const auto& b : bound_) {
    if (b.ctx.done()) return b.ctx.err();
  }
  return e;
}

asio::awaitable<Result<std::size_t>> FlatStream::readSome(const Context& ctx, MutableBytes buf) {
  if (ctx.done()) co_return ctx.err();
  auto c = core_;
  if (!c) co_return Err::make(errClosed);
  if (Err e = boundErr(Err())) co_return e;
  if (c->closed) co_return Err::make(errClosed);
  if (buf.empty()) co_return std::size_t{0};
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::size_t n = 0;
    Err end;
    bool answer = false, held = false;
    std::size_t awaited = 1;
    {
      std::lock_guard lock(c->mu);
      // Answers the layers owe their peers (also those decoded while the top joined the stack).
      answer = claimFlush(*c);
      ByteBuf& plain = c->opened.back();
      if (!plain.empty()) {
        n = std::min(plain.size(), buf.size());
        std::memcpy(buf.data(), plain.data(), n);
        plain.consume(n);
      } else if (c->readErr) {
        end = c->readErr;
      } else {
        held = c->readerHeld = c->repliesBacklogged();
        awaited = c->links.front()->bytesAwaited();
      }
    }
    if (answer) asio::co_spawn(ex, flushAll(c, Context()), asio::detached);
    if (n > 0) co_return n;
    if (end) co_return boundErr(end);
    if (held) {
      // Reading on would only queue more answers behind those the peer has not taken.
      Err waited = co_await kv::detail::waitUntil(ctx, c->mu, c->replyWaiters, [&] {
        if (c->repliesBacklogged()) return false;
        c->readerHeld = false;
        return true;
      });
      if (waited) {
        std::lock_guard lock(c->mu);
        c->readerHeld = false;
        co_return waited;
      }
      continue;
    }
    auto r = co_await c->bottom->readAwaiting(ctx, MutableBytes(c->in.get(), kReadSize), awaited);
    if (ctx.done()) {
      // Bytes read but not decoded would leave every layer out of step with its peer.
      if (r && *r > 0) c->close();
      co_return ctx.err();
    }
    std::lock_guard lock(c->mu);
    if (!r) {
      if (!c->readErr) c->readErr = mapUp(*c, 0, r.error());
      continue;
    }
    const Bytes read[1] = {Bytes(c->in.get(), *r)};
    openFrom(*c, 0, read, nullptr);
  }
}

asio::awaitable<Err> FlatStream::write(const Context& ctx, std::span<const Bytes> buffers) {
  if (ctx.done()) co_return ctx.err();
  auto c = core_;
  if (!c) co_return Err::make(errClosed);
  if (Err e = boundErr(Err())) co_return e;
  if (c->closed) co_return Err::make(errClosed);
  bool any = false;
  for (const auto& b : buffers) any = any || !b.empty();
  if (!any) co_return Err();
  bool mine = false;
  {
    std::lock_guard lock(c->mu);
    if (c->writeErr) co_return boundErr(c->writeErr);
    if (Err e = sealFrom(*c, c->links.size() - 1, buffers)) {
      c->writeErr = e;
      co_return e;
    }
    if (!c->flushing) c->flushing = mine = true;
  }
  if (!mine) {
    // Answers of the read side are on their way; these bytes go with them or after them.
    Err failed;
    Err waited = co_await kv::detail::waitUntil(ctx, c->mu, c->flushWaiters, [&] {
      if (c->writeErr) {
        failed = c->writeErr;
        return true;
      }
      if (c->flushing) return false;
      c->flushing = mine = true;
      return true;
    });
    if (waited) {
      c->close();  // bytes of this write may be sealed already: the stream is done
      co_return waited;
    }
    if (!mine) co_return boundErr(failed);
  }
  Err e = co_await flushAll(c, ctx);
  if (ctx.done()) co_return ctx.err();
  if (e) co_return boundErr(e);
  co_return Err();
}

}  // namespace kv::net::detail
