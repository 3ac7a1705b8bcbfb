// The gateway's reading of a pool lane request from outside bytes: whatever it accepts must come
// back field for field when written out again and read once more.
#include <string>

#include "host/base/json.h"
#include "testbed/gateway/quic_pool_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = kv::testbed::decodePoolLaneRequest(std::span<const std::uint8_t>(data, size));
  if (!r) return 0;
  kv::Json j = kv::Json::object();
  j["quic_probe_epoch"] = r->quic_probe_epoch;
  j["version"] = r->version;
  j["primary_session"] = r->primary_session;
  j["token"] = r->token;
  j["index"] = r->index;
  j["generation"] = r->generation;
  j["quic_flow_routing"] = r->quic_flow_routing;
  j["quic_streams"] = r->quic_streams;
  j["quic_stream"] = r->quic_stream;
  j["quic_pool_session"] = r->quic_pool_session;
  const std::string text = kv::dumpJson(j);
  auto again = kv::testbed::decodePoolLaneRequest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (text.size() <= 4096 && !again) __builtin_trap();
  if (!again) return 0;
  if (again->quic_probe_epoch != r->quic_probe_epoch || again->version != r->version ||
      again->primary_session != r->primary_session || again->token != r->token || again->index != r->index ||
      again->generation != r->generation || again->quic_flow_routing != r->quic_flow_routing ||
      again->quic_streams != r->quic_streams || again->quic_stream != r->quic_stream ||
      again->quic_pool_session != r->quic_pool_session) {
    __builtin_trap();
  }
  return 0;
}
