#pragma once
// The classic session's receive side of one lane: each record is opened in its pooled buffer;
// data packets that pass the downlink check go to the downlink, the primary's other records to the
// session loop. The downlink check holds the gateway to the classic placement rule: a flow's
// packets arrive on the lane of its keyed hash, and only packets for the tunnel's own addresses
// are delivered.

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/dataplane/downlink.h"
#include "host/tunnel/dataplane/flow_key.h"
#include "host/tunnel/dataplane/heartbeat.h"

namespace kv::tunnel {

inline constexpr auto kRecordHandOverLimit = std::chrono::seconds(5);

extern const ErrTag errDownlinkLaneMismatch;     // "downlink lane mismatch"
extern const ErrTag errAuxiliaryControlMismatch;  // "auxiliary control mismatch"

// A packet received before the lanes were committed must arrive on the primary; after the commit
// a flow's packets must arrive on the lane of its hash: either breach is "downlink lane mismatch"
// (the gateway does not keep flows where both sides put them). Otherwise true when the packet is
// addressed to the tunnel, false (drop it) when not or when it does not parse.
Result<bool> validateClientDownlink(int lanes, int lane, std::span<const std::uint8_t> packet, bool preCommit,
                                    const ClientConfig& config, const wire::SessionId& session);

// The same with the hash seed and addresses worked out once per session.
class clientDownlinkCheck {
 public:
  clientDownlinkCheck(int lanes, const ClientConfig& config, const wire::SessionId& session);
  Result<bool> operator()(int lane, std::span<const std::uint8_t> packet, bool preCommit) const;
  int lanes() const { return lanes_; }

 private:
  int lanes_;
  wssFlowHashSeed seed_;
  IpAddr v4_;
  bool v6Enabled_;
  IpAddr v6_;
};

// What one lane reader works with. Everything it points to outlives the reader: the session waits
// for its readers before it lets go of them.
struct laneReader {
  Context ctx;
  CancelFn cancel;  // ends the session with the reader's error
  clientLane lane;
  int index = 0;
  Channel<incoming>* records = nullptr;  // the primary's records other than data
  Channel<Err>* errors = nullptr;        // the first reader error
  clientDownlink* downlink = nullptr;
  const clientDownlinkCheck* check = nullptr;
  clientPrimaryHealth* health = nullptr;
  Signal* wake = nullptr;  // the session loop's
  Clock* clock = nullptr;
};

// The reader task of one lane; it ends on the first error, which ends the whole session.
boost::asio::awaitable<void> readDecodedClientLane(laneReader r);

}  // namespace kv::tunnel
