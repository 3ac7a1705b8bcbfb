#pragma once
// The device reader's way to the session that forwards. While a session's forwarding is attached,
// the reader hands each batch it read to it on the reader's own thread: the dispatch, and the lane
// writes that need not wait, run there, with no hop to another thread per batch. Otherwise the
// batch waits in the packet queue (32) for whichever session takes it: the one that drops what it
// reads until its path is confirmed, or the next one, which drops what an earlier one left.
//
// Order: what waits in the queue when a consumer is attached goes through it first, before
// anything the reader reads from then on; the consumer's calls never overlap.

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/sync.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

class uplinkConsumer {
 public:
  virtual ~uplinkConsumer() = default;
  // Forwards the packets of `batch`, taking over each it forwards (the caller releases the rest).
  // False once nothing more is forwarded (the session ended).
  virtual boost::asio::awaitable<bool> forwardBatch(std::span<packetPayload> batch) = 0;
};

class uplinkPort {
 public:
  explicit uplinkPort(Channel<packetPayload>& queue) : queue_(queue) {}
  uplinkPort(const uplinkPort&) = delete;
  uplinkPort& operator=(const uplinkPort&) = delete;

  Channel<packetPayload>& queue() { return queue_; }

  // The reader's hand-over of one batch: to the consumer, or into the queue, waiting for room
  // there. `done` ends the wait (its error); the packets not handed on stay in `batch`.
  boost::asio::awaitable<Err> deliver(const Context& done, std::span<packetPayload> batch);

  // The consumer takes over from the queue: `first` (a packet its session took from the queue)
  // and what waits in the queue go through it before anything the reader reads from now on. Once
  // per consumer; the consumer stays until detach().
  boost::asio::awaitable<void> attach(uplinkConsumer& consumer, std::optional<packetPayload> first);
  // The reader hands on to the queue again; once this returns, no call of the consumer is in
  // progress or made.
  boost::asio::awaitable<void> detach();

 private:
  Channel<packetPayload>& queue_;
  std::mutex mu_;  // after the queue's own lock (the reader checks the consumer under both)
  uplinkConsumer* consumer_ = nullptr;
  WaitGroup inUse_;  // the reader's calls of the consumer in progress
  AsyncLock turn_;   // the consumer's calls, one at a time, in order
};

}  // namespace kv::tunnel
