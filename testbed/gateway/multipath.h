#pragma once
// The gateway's side of a multipath session: the lane selector and switch on the primary, four
// lane slots (the primary and three rebuilt WebSocket lanes, slot 3 perhaps the QUIC pool), the rebuild's prepare and commit,
// flow binding notices checked per connection, retirement of bindings, and downlink packets sent
// on the lane their flow is bound to. The tunnel server hands it the primary once the Welcome
// offered the session, and every lane that names a prepared rebuild.
//
// Its own reading of the protocol: it shares the record and frame codecs with the host, nothing of
// the host's session.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/sync.h"
#include "host/transport/stream.h"
#include "host/wire/record.h"
#include "testbed/gateway/packets.h"

namespace kv::testbed {

struct TunnelCounters;

// Switches a test flips while a session runs; every multipath session reads them as it goes.
struct MultipathSwitches {
  std::atomic<bool> refuseRebuild{false};      // prepares of a rebuild go unanswered
  std::atomic<bool> ignoreRetire{false};       // retire requests go unanswered, their bindings stay
  std::atomic<int> upgradeData{0};             // data records sent before the switch's answer

  // The slot's connection is neither read nor written while its stall is on.
  void setStall(int slot, bool on);
  bool stalled(int slot) const { return stall_[static_cast<std::size_t>(slot)].load(); }
  // Set at the next change of any stall: connections wait on it rather than look every so often.
  std::shared_ptr<Event> stallChange() const;

 private:
  std::array<std::atomic<bool>, 4> stall_{};
  mutable std::mutex mu_;
  std::shared_ptr<Event> changed_ = std::make_shared<Event>();  // [mu_]
};

// One authenticated connection as the tunnel server hands it over.
struct mpLane {
  std::shared_ptr<transport::Stream> stream;
  std::unique_ptr<wire::Sender> sender;
  std::unique_ptr<wire::Receiver> receiver;
  std::function<void()> close;  // closes the connection at once; may run more than once
  // Where the connection's reader and writer run (a QUIC pool lane's thread); none: beside the
  // task that serves it.
  boost::asio::any_io_executor ex;
};

class gwMultipath {
 public:
  struct deps {
    Context ctx;                // the session's
    std::function<void()> end;  // ends the whole session
    boost::asio::any_io_executor ex;
    Clock* clock = nullptr;
    TunnelCounters* counters = nullptr;
    MultipathSwitches* switches = nullptr;
    IpAddr v4;
    bool noHeartbeatEcho = false;
    // The Welcome offered the QUIC stream pool: the client names it in its lane selector.
    bool poolOffered = false;
    // A lost primary leaves the session waiting this long for a resume (zero: it ends at once).
    Duration resumeWindow{};
    // An uplink packet leaves the tunnel: reflected, or gathered in the reader's batch for the
    // gateway's TUN device, which `flush` writes.
    std::function<boost::asio::awaitable<void>(std::span<std::uint8_t>, uplinkBatch&)> forward;
    std::function<void(uplinkBatch&)> flush;
    // A renewal record that arrived on the primary.
    std::function<boost::asio::awaitable<void>(std::span<const std::uint8_t>)> renewal;
  };

  static std::shared_ptr<gwMultipath> make(deps d);
  ~gwMultipath();

  // Serves the primary until the session ends.
  boost::asio::awaitable<void> servePrimary(mpLane primary);
  // Whether the lane switch has been acknowledged: the client forwards from then on.
  bool upgraded() const;
  // Whether a lane request for this slot and generation belongs to a prepared rebuild.
  bool acceptsLane(int slot, std::uint64_t generation);
  // Holds a rebuilt lane until its commit, then serves it until it or the session ends.
  boost::asio::awaitable<void> serveLane(int slot, std::uint64_t generation, mpLane lane);
  // The same for slot 3 rebuilt as the QUIC pool: four streams in stream order, writer lanes 3 to
  // 6. A flow is bound to one stream; the end of any stream ends the pool and empties slot 3.
  boost::asio::awaitable<void> servePool(std::uint64_t generation, std::vector<mpLane> lanes);
  // A record on the slot's current connection (dropped when the slot has none).
  boost::asio::awaitable<void> send(int slot, std::uint8_t kind, std::span<const std::uint8_t> bytes);
  // A packet toward the device, on the lane of its flow's binding.
  boost::asio::awaitable<void> sendData(std::span<const std::uint8_t> packet);
  // The same without waiting: false (the packet is dropped) when that lane's queue is full.
  bool offerData(std::span<const std::uint8_t> packet);
  // Closes the slot's current connection, as a dying network path would.
  void killLane(int slot);
  // A resumed primary at `generation`: it takes over the lost one's record sender and receiver
  // (`fresh` brings only its stream and close) and serves until it, too, ends. False when the
  // session cannot take it (ended, or the generation is stale).
  boost::asio::awaitable<bool> resumePrimary(std::uint64_t generation, mpLane fresh);

  struct Impl;

 private:
  explicit gwMultipath(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::testbed
