#pragma once
// The bytes of one stream of a multiplexed transport (a QUIC connection, whose library guards none
// of its state and so runs on one thread, its owner's) passed between that owner and the one task
// that reads the stream and the one that writes it, which may run on other threads.
//
// Each direction is a ring of fixed room, made on first use. The owner copies received bytes in
// and the reader copies them out; the writer copies its bytes in and the owner's transport sends
// them from where they lie, keeping them until the peer acknowledges them. Positions are stream
// offsets. No lock is taken to move bytes: the lock guards the waits only, and the owner wakes a
// waiting reader or writer at most once per burst of its own (a reader only once the bytes it
// awaits are in), not once per packet. The owner hears of the
// reader's and writer's progress through its doorbell, which rings once until the owner answers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/base/sync.h"

namespace kv {

// Wakes the owner's task that answers the streams of one connection. Thread-safe.
class handoffDoorbell {
 public:
  // Any thread: the owner's task is woken, once however often it rings before the task answers.
  void ring();
  // The owner's task: until rung; ctx.err() when the context ends first. What rang before the
  // wait returned is seen by the owner's next look at its streams.
  boost::asio::awaitable<Err> wait(const Context& ctx);

 private:
  std::atomic<bool> rung_{false};
  Signal signal_;
};

class streamHandoff {
 public:
  // `receiveRoom` bounds the received bytes not yet read (the credit the owner gives the peer must
  // not exceed it), `sendRoom` the written bytes not yet acknowledged, `sendAhead` those of them
  // not yet taken by the transport (what a writer may queue before it waits).
  streamHandoff(std::size_t receiveRoom, std::size_t sendRoom, std::size_t sendAhead,
                std::shared_ptr<handoffDoorbell> owner);
  streamHandoff(const streamHandoff&) = delete;
  streamHandoff& operator=(const streamHandoff&) = delete;

  // ---- the reader's side: one reader at a time, on any thread ----

  // At least one byte into `buf`, and it waits for `awaited` (bounded by the buffer and the room)
  // unless the stream ends first: the error given to failRead at once; once every received byte is
  // read, errEOF after finishReceive, or the error given to endReceive; ctx.err() when the context
  // ends first.
  boost::asio::awaitable<Result<std::size_t>> read(const Context& ctx, MutableBytes buf, std::size_t awaited = 1);

  // ---- the writer's side: one writer at a time, on any thread ----

  // Returns once every byte is in the ring (waiting for the transport to take or the peer to
  // acknowledge what came before), or with the error given to failWrite; ctx.err() when the
  // context ends first, with the bytes copied in until then still queued.
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers);

  // ---- the owner's side: its thread only ----

  // Received bytes in stream order; false when they do not fit the room (the peer went past the
  // credit it was given), and nothing is kept.
  bool deliver(std::span<const std::uint8_t> data);
  // The peer finished its side: errEOF once the reader has read everything.
  void finishReceive();
  // Reads end with `e` once everything received is read (the connection ended)...
  void endReceive(Err e);
  // ...or at once (the stream was reset).
  void failRead(Err e);
  // Writes end with `e` at once; nothing more is taken.
  void failWrite(Err e);
  // After a burst: wakes the reader if it waits and what it waits for is in.
  void wakeReader();
  // Bytes read since the last call: the credit to give back to the peer. The reader rings the
  // doorbell once a batch of them has built up.
  std::uint64_t takeConsumed();

  // Stream offset up to which the writer has queued bytes.
  std::uint64_t queued() const { return queued_.load(); }
  // The bytes from `from` (at or past the last one acknowledged) up to queued(), in at most two
  // pieces (the ring wraps); how many pieces.
  std::size_t pending(std::uint64_t from, std::array<std::span<const std::uint8_t>, 2>& out) const;
  // The transport has taken the bytes up to `offset`, and the peer acknowledged those up to `acked`.
  void taken(std::uint64_t offset) { taken_.store(offset); }
  void acknowledged(std::uint64_t acked);
  // After a flush: wakes the writer if it waits and may go on.
  void wakeWriter();

 private:
  bool writerMayGoOn() const;
  // Runs `change` under the lock, then wakes `waiters`.
  template <class Change>
  void wakeAfter(detail::WaiterList& waiters, Change change);

  const std::size_t receiveRoom_;
  const std::size_t sendRoom_;
  const std::size_t sendAhead_;
  const std::shared_ptr<handoffDoorbell> owner_;
  const std::uint64_t creditStep_;

  std::unique_ptr<std::uint8_t[]> receiveRing_;
  std::unique_ptr<std::uint8_t[]> sendRing_;
  // Received: the owner writes at `arrived_`, the reader reads at `read_`.
  std::atomic<std::uint64_t> arrived_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> credited_{0};  // read bytes handed back as credit
  // Where `arrived_` must reach for the waiting reader to go on; none while it does not wait.
  static constexpr std::uint64_t kNotWaiting = ~std::uint64_t{0};
  std::atomic<std::uint64_t> wantedAt_{kNotWaiting};
  // Sent: the writer fills up to `queued_`; the owner's transport has taken up to `taken_` and the
  // peer acknowledged up to `acked_`.
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> acked_{0};
  std::atomic<bool> writerWaits_{false};

  std::mutex mu_;  // guards the errors, the end flags and the waits
  bool finished_ = false;
  Err endErr_;   // after the received bytes
  Err readErr_;  // at once
  Err writeErr_;
  std::atomic<bool> readFailed_{false};
  std::atomic<bool> writeFailed_{false};
  detail::WaiterList reader_;
  detail::WaiterList writer_;
};

}  // namespace kv
