#pragma once
// The gateway's sending side of one lane: records wait in the lane's queue and its writer seals
// what is waiting into as few frame-stream writes as the batch limit allows.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/base/stream.h"
#include "host/transport/stream.h"
#include "host/wire/record.h"

namespace kv::testbed {

inline constexpr std::size_t kLaneOutQueue = 512;  // records waiting for one lane's writer

struct outRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> bytes;
};

// One lane's queue of records for its writer. A record's bytes are copied into a buffer of the
// queue's spares, which the writer gives back once it has sealed them: steady traffic allocates
// nothing.
class recordQueue {
 public:
  recordQueue() : queue_(kLaneOutQueue) {}
  // Never waits: false (nothing queued) when the queue is full or closed.
  bool offer(std::uint8_t kind, std::span<const std::uint8_t> bytes);
  // Waits for room; the context's error, or errChannelClosed once closed.
  boost::asio::awaitable<Err> send(const Context& ctx, std::uint8_t kind, std::span<const std::uint8_t> bytes);
  void close() { queue_.close(); }

  Channel<outRecord>& queue() { return queue_; }
  // A buffer for a record's bytes: a spare one, else a new one.
  std::vector<std::uint8_t> take();
  void give(std::vector<std::uint8_t>&& bytes);

 private:
  Channel<outRecord> queue_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> spares_;  // [mu_]
};

// The two record keys of a lane, exported from its inner TLS connection for its session id (the
// label by the negotiated protocol, "veltrand/3" or "veltrand/2").
struct laneKeys {
  std::array<std::uint8_t, 32> clientToServer{};
  std::array<std::uint8_t, 32> serverToClient{};
};
Result<laneKeys> exportLaneKeys(const TlsConnection& tls, const wire::SessionId& sid);

// Writes the queue's records until the context ends, the queue closes or a write fails; the
// error of a failed seal or write.
boost::asio::awaitable<Err> writeRecords(const Context& ctx, recordQueue& out, wire::Sender& sender,
                                         transport::Stream& stream);

}  // namespace kv::testbed
