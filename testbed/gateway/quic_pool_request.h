#pragma once
// The gateway's reading of a lane request that arrives on a data stream of a QUIC stream pool:
// one JSON object whose keys bind the stream to the multipath session and to its pool.
#include <cstdint>
#include <span>
#include <string>

#include "host/base/result.h"

namespace kv::testbed {

struct poolLaneRequest {
  std::uint64_t quic_probe_epoch = 0;
  std::int64_t version = 0;
  std::string primary_session;
  std::string token;
  std::int64_t index = 0;
  std::uint64_t generation = 0;
  std::string quic_flow_routing;
  std::int64_t quic_streams = 0;
  std::int64_t quic_stream = 0;  // absent: stream 0
  std::string quic_pool_session;
};

// Absent keys keep their zero value; a key of the wrong type, or anything but an object, fails.
Result<poolLaneRequest> decodePoolLaneRequest(std::span<const std::uint8_t> frame);

}  // namespace kv::testbed
