#include "testbed/gateway/quic_pool_request.h"

#include "host/base/json.h"

namespace kv::testbed {

namespace {

constexpr std::size_t kMaxRequest = 4096;  // one frame

bool text(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <class T>
bool number(const Json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return true;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return readUint64(*it, out);
  } else {
    return readInt64(*it, out);
  }
}

}  // namespace

Result<poolLaneRequest> decodePoolLaneRequest(std::span<const std::uint8_t> frame) {
  auto doc = parseJson(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), kMaxRequest);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Err::make("pool lane request: not an object");
  poolLaneRequest r;
  const bool ok = number(*doc, "quic_probe_epoch", r.quic_probe_epoch) && number(*doc, "version", r.version) &&
                  text(*doc, "primary_session", r.primary_session) && text(*doc, "token", r.token) &&
                  number(*doc, "index", r.index) && number(*doc, "generation", r.generation) &&
                  text(*doc, "quic_flow_routing", r.quic_flow_routing) &&
                  number(*doc, "quic_streams", r.quic_streams) && number(*doc, "quic_stream", r.quic_stream) &&
                  text(*doc, "quic_pool_session", r.quic_pool_session);
  if (!ok) return Err::make("pool lane request: a field of the wrong type");
  return r;
}

}  // namespace kv::testbed
