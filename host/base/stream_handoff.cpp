#include "host/base/stream_handoff.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace asio = boost::asio;

void handoffDoorbell::ring() {
  if (!rung_.exchange(true)) signal_.notify();
}

asio::awaitable<Err> handoffDoorbell::wait(const Context& ctx) {
  Err e = co_await signal_.wait(ctx);
  // Cleared before the owner looks: a ring it misses from here on wakes it again, and one that
  // found the bell still rung came before this look.
  rung_.store(false);
  co_return e;
}

streamHandoff::streamHandoff(std::size_t receiveRoom, std::size_t sendRoom, std::size_t sendAhead,
                             std::shared_ptr<handoffDoorbell> owner)
    : receiveRoom_(receiveRoom),
      sendRoom_(sendRoom),
      sendAhead_(std::min(sendAhead, sendRoom)),
      owner_(std::move(owner)),
      // Credit goes back in batches of an eighth of the room: the peer, never short of more than
      // that, is not held up, and the owner is not rung per read.
      creditStep_(std::max<std::uint64_t>(1, receiveRoom / 8)) {}

asio::awaitable<Result<std::size_t>> streamHandoff::read(const Context& ctx, MutableBytes buf, std::size_t awaited) {
  const std::uint64_t at = read_.load();
  const std::uint64_t need = std::clamp<std::uint64_t>(awaited, 1, std::min(buf.size(), receiveRoom_));
  std::uint64_t upTo = arrived_.load();
  if (readFailed_.load() || upTo - at < need) {
    // Published before the wait looks at `arrived_`, read by the owner after it moved it: one of
    // the two sees the other, so no wake-up the reader needs is passed over.
    wantedAt_.store(at + need);
    Err ended;
    Err waited = co_await detail::waitUntil(ctx, mu_, reader_, [&] {
      if (readErr_) {
        ended = readErr_;
        return true;
      }
      upTo = arrived_.load();
      if (upTo - at >= need) return true;
      if (!finished_ && !endErr_) return false;
      // The stream ends: what did come is read first.
      if (upTo > at) return true;
      ended = finished_ ? Err::make(errEOF) : endErr_;
      return true;
    });
    wantedAt_.store(kNotWaiting);
    if (waited) co_return waited;
    if (ended) co_return ended;
  }
  // The bytes between `at` and `upTo` stay put until `read_` moves past them.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), upTo - at));
  const std::size_t start = static_cast<std::size_t>(at % receiveRoom_);
  const std::size_t first = std::min(n, receiveRoom_ - start);
  std::memcpy(buf.data(), receiveRing_.get() + start, first);
  std::memcpy(buf.data() + first, receiveRing_.get(), n - first);
  read_.store(at + n);
  if (at + n - credited_.load() >= creditStep_) owner_->ring();
  co_return n;
}

bool streamHandoff::writerMayGoOn() const {
  const std::uint64_t q = queued_.load();
  return q - acked_.load() < sendRoom_ && q - taken_.load() < sendAhead_;
}

asio::awaitable<Err> streamHandoff::write(const Context& ctx, std::span<const Bytes> buffers) {
  std::size_t left = 0;
  for (const auto& b : buffers) left += b.size();
  if (left == 0) co_return Err();
  if (!sendRing_) sendRing_.reset(new std::uint8_t[sendRoom_]);  // touched as used
  std::size_t piece = 0;
  std::size_t within = 0;
  std::uint64_t q = queued_.load();
  while (left > 0) {
    if (writeFailed_.load() || !writerMayGoOn()) {
      // As the reader's mark: published before the wait looks at the positions.
      writerWaits_.store(true);
      Err failed;
      Err waited = co_await detail::waitUntil(ctx, mu_, writer_, [&] {
        if (writeErr_) {
          failed = writeErr_;
          return true;
        }
        return writerMayGoOn();
      });
      writerWaits_.store(false);
      if (waited) co_return waited;
      if (failed) co_return failed;
    }
    // Room up to the oldest unacknowledged byte, which the transport may still send again.
    std::size_t room = static_cast<std::size_t>(sendRoom_ - (q - acked_.load()));
    const std::size_t before = room;
    while (room > 0 && left > 0) {
      while (within == buffers[piece].size()) {
        ++piece;
        within = 0;
      }
      const std::size_t start = static_cast<std::size_t>(q % sendRoom_);
      const std::size_t n = std::min({room, buffers[piece].size() - within, sendRoom_ - start});
      std::memcpy(sendRing_.get() + start, buffers[piece].data() + within, n);
      within += n;
      q += n;
      room -= n;
      left -= n;
    }
    if (room != before) {
      queued_.store(q);
      owner_->ring();
    }
  }
  co_return Err();
}

bool streamHandoff::deliver(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  const std::uint64_t at = arrived_.load();
  if (at + data.size() - read_.load() > receiveRoom_) return false;
  if (!receiveRing_) receiveRing_.reset(new std::uint8_t[receiveRoom_]);  // touched as used
  const std::size_t start = static_cast<std::size_t>(at % receiveRoom_);
  const std::size_t first = std::min(data.size(), receiveRoom_ - start);
  std::memcpy(receiveRing_.get() + start, data.data(), first);
  std::memcpy(receiveRing_.get(), data.data() + first, data.size() - first);
  arrived_.store(at + data.size());
  return true;
}

template <class Change>
void streamHandoff::wakeAfter(detail::WaiterList& waiters, Change change) {
  detail::Wakeups later;  // run once the lock is let go
  std::lock_guard lock(mu_);
  change();
  waiters.wakeAll(&later);
}

void streamHandoff::finishReceive() {
  wakeAfter(reader_, [&] { finished_ = true; });
}

void streamHandoff::endReceive(Err e) {
  wakeAfter(reader_, [&] {
    if (!endErr_) endErr_ = std::move(e);
  });
}

void streamHandoff::failRead(Err e) {
  wakeAfter(reader_, [&] {
    if (!readErr_) readErr_ = std::move(e);
    readFailed_.store(true);
  });
}

void streamHandoff::failWrite(Err e) {
  wakeAfter(writer_, [&] {
    if (!writeErr_) writeErr_ = std::move(e);
    writeFailed_.store(true);
  });
}

void streamHandoff::wakeReader() {
  if (arrived_.load() < wantedAt_.load()) return;  // not waiting, or not yet for this; the ends wake it themselves
  wakeAfter(reader_, [] {});
}

std::uint64_t streamHandoff::takeConsumed() {
  const std::uint64_t r = read_.load();
  return r - credited_.exchange(r);
}

std::size_t streamHandoff::pending(std::uint64_t from, std::array<std::span<const std::uint8_t>, 2>& out) const {
  const std::uint64_t q = queued_.load();
  if (from >= q) return 0;
  const std::size_t len = static_cast<std::size_t>(q - from);
  const std::size_t start = static_cast<std::size_t>(from % sendRoom_);
  const std::size_t first = std::min(len, sendRoom_ - start);
  out[0] = std::span<const std::uint8_t>(sendRing_.get() + start, first);
  if (first == len) return 1;
  out[1] = std::span<const std::uint8_t>(sendRing_.get(), len - first);
  return 2;
}

void streamHandoff::acknowledged(std::uint64_t acked) {
  if (acked > acked_.load()) acked_.store(std::min(acked, queued_.load()));
}

void streamHandoff::wakeWriter() {
  // Not waiting, or it would only wait again; failWrite wakes it itself.
  if (!writerWaits_.load() || !writerMayGoOn()) return;
  wakeAfter(writer_, [] {});
}

}  // namespace kv
