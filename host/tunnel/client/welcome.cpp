/*
 * Turns handshake frames into plain structs and back, and judges the offers they carry. Both
 * decoders parse a frame under a size cap, then copy named members through shared typed readers;
 * the first failure ends the decode and comes back wrapped with the message's name. A plain field
 * is checked for its type alone, so one left out looks the same as one sent as zero or empty, and
 * its value still has to be judged afterwards. The offer checks work on the decoded structs and
 * keep no state.
 */
#include "host/tunnel/client/welcome.h"

#include <algorithm>

#include "host/base/encoding.h"
#include "host/base/json.h"

namespace kv::tunnel {

const ErrTag errInvalidParallelOffer{"invalid parallel WSS offer"};

namespace {

constexpr std::size_t kMaxMessage = 4096;  // one frame

// ---- typed member reads: absent or null keeps the zero value, a wrong type fails ----

Err typeError(std::string_view key, std::string_view want) {
  return Err::make("json: \"" + std::string(key) + "\" must be " + std::string(want));
}

// The pointer borrows from `obj`, so it must not outlive the document or be kept across a change
// to it.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Err readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "a string");
  out = v->get<std::string>();
  return {};
}

Err readInteger(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = member(obj, key);
  // A missing member skips the conversion, which leaves `out` at the default its struct gave it.
  if (v && !readInt64(*v, out)) return typeError(key, "an integer");
  return {};
}

Err readUnsigned(const Json& obj, std::string_view key, std::uint64_t& out) {
  const Json* v = member(obj, key);
  if (v && !readUint64(*v, out)) return typeError(key, "an unsigned integer");
  return {};
}

struct textField {
  std::string_view key;
  std::string* out;
};
struct intField {
  std::string_view key;
  std::int64_t* out;
};
struct uintField {
  std::string_view key;
  std::uint64_t* out;
};

// Reads texts, then integers, then unsigned values, whatever their order in the frame, so the
// error names the first bad member in that order: a Welcome with a text "mtu" and a numeric
// "session" fails on "session". Fields read before the failure stay written, so the target must be
// dropped on error, as both decoders do.
Err readFields(const Json& obj, std::initializer_list<textField> texts, std::initializer_list<intField> ints,
               std::initializer_list<uintField> uints = {}) {
  for (const auto& f : texts) {
    if (Err e = readText(obj, f.key, *f.out)) return e;
  }
  for (const auto& f : ints) {
    if (Err e = readInteger(obj, f.key, *f.out)) return e;
  }
  for (const auto& f : uints) {
    if (Err e = readUnsigned(obj, f.key, *f.out)) return e;
  }
  return {};
}

// A nested object: absent or null gives none; anything but an object fails.
template <class T, class Decode>
Err readObject(const Json& obj, std::string_view key, std::optional<T>& out, Decode decode) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_object()) return typeError(key, "an object");
  // Decoded into a local, so `out` stays empty when the nested decode fails. An empty object still
  // sets `out`, with default fields: "parallel_wss": {} counts as an offer, and
  // validateClientParallelOffer then refuses it for its version 0.
  T value;
  if (Err e = decode(*v, value)) return e;
  out = std::move(value);
  return {};
}

// Arrays and bare values are refused here, so the member lookups that follow always start from an
// object. The parser gets a view of the frame's bytes rather than a copy.
Result<Json> parseMessage(std::span<const std::uint8_t> frame, std::string_view what) {
  auto doc = parseJson(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), kMaxMessage);
  if (!doc) return doc.error().wrap(what);
  if (!doc->is_object()) return Err::make(std::string(what) + ": not a JSON object");
  return doc;
}

// The length is compared first, so a short or long string fails whatever it holds. Upper-case
// digits fail too: with `digits` 2, "ab" passes and "AB" does not.
bool lowerHex(std::string_view s, std::size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<Welcome> decodeWelcome(std::span<const std::uint8_t> frame) {
  auto doc = parseMessage(frame, "welcome");
  if (!doc) return doc.error();
  const Json& j = *doc;
  Welcome w;
  if (Err e = readFields(j, {{"session", &w.session}, {"ipv4", &w.ipv4}, {"rekey", &w.rekey}, {"ipv6", &w.ipv6}},
                         {{"version", &w.version}, {"mtu", &w.mtu}, {"lifetime_seconds", &w.lifetime_seconds}},
                         {{"rekey_records", &w.rekey_records}})) {
    return e.wrap("welcome");
  }
  Err e = readObject(j, "primary_resume", w.primary_resume, [](const Json& o, primaryResumeOffer& r) {
    return readFields(o, {{"capability", &r.capability}, {"secret", &r.secret}},
                      {{"window_seconds", &r.window_seconds}});
  });
  // Each nested object is read only while the earlier ones succeeded, so `e` holds the first
  // failure in this order and the single wrap at the end serves them all.
  if (!e) {
    e = readObject(j, "quic_probe", w.quic_probe, [](const Json& o, quicProbeOffer& q) {
      return readFields(o,
                        {{"route_probe", &q.route_probe},
                         {"probe_policy", &q.probe_policy},
                         {"token", &q.token},
                         {"data", &q.data},
                         {"stream_pool", &q.stream_pool},
                         {"stream_routing", &q.stream_routing},
                         {"admission", &q.admission}},
                        {{"version", &q.version}, {"port", &q.port}});
    });
  }
  if (!e) {
    e = readObject(j, "parallel_wss", w.parallel_wss, [](const Json& o, parallelOffer& p) {
      return readFields(o,
                        {{"token", &p.token},
                         {"flow_retirement", &p.flow_retirement},
                         {"flow_routing", &p.flow_routing},
                         {"late_join", &p.late_join},
                         {"late_retry", &p.late_retry},
                         {"lane_recovery", &p.lane_recovery},
                         {"primary_control", &p.primary_control},
                         {"pressure_feedback", &p.pressure_feedback},
                         {"pressure_route_context", &p.pressure_route_context}},
                        {{"version", &p.version}, {"max_lanes", &p.max_lanes}});
    });
  }
  if (!e) {
    e = readObject(j, "connection", w.connection, [](const Json& o, connectionlease::Configuration& c) {
      // The lease decoder returns a Result where readObject expects an Err and an output argument;
      // the lambda bridges the two and passes the decoder's error on, to be wrapped like the
      // others.
      auto d = connectionlease::decodeConfiguration(o);
      if (!d) return d.error();
      c = std::move(*d);
      return Err();
    });
  }
  if (!e) {
    e = readObject(j, "gatewayRenewal", w.gatewayRenewal, [](const Json& o, connectionlease::Renewal& r) {
      auto d = connectionlease::decodeRenewal(o);
      if (!d) return d.error();
      r = std::move(*d);
      return Err();
    });
  }
  if (e) return e.wrap("welcome");
  return w;
}

// The version, primary session, token and index are written even when zero or empty; the rest
// appear only when set. A request that sets just index 1, the session and the token therefore
// carries four members.
std::vector<std::uint8_t> encodeLaneRequest(const laneRequest& r) {
  OrderedJson j = OrderedJson::object();
  if (r.quic_probe_epoch != 0) j["quic_probe_epoch"] = r.quic_probe_epoch;
  j["version"] = r.version;
  j["primary_session"] = r.primary_session;
  j["token"] = r.token;
  j["index"] = r.index;
  if (r.generation != 0) j["generation"] = r.generation;
  if (!r.quic_flow_routing.empty()) j["quic_flow_routing"] = r.quic_flow_routing;
  if (r.quic_streams != 0) j["quic_streams"] = r.quic_streams;
  if (r.quic_stream != 0) j["quic_stream"] = r.quic_stream;
  if (!r.quic_pool_session.empty()) j["quic_pool_session"] = r.quic_pool_session;
  const std::string text = dumpJson(j);
  return {text.begin(), text.end()};
}

Result<laneWelcome> decodeLaneWelcome(std::span<const std::uint8_t> frame) {
  auto doc = parseMessage(frame, "lane welcome");
  if (!doc) return doc.error();
  laneWelcome w;
  // The message is flat, so one call reads it all. The numbers get no range check here: an index
  // above max_lanes decodes without error and is left to the caller.
  if (Err e = readFields(*doc,
                         {{"session", &w.session},
                          {"primary_session", &w.primary_session},
                          {"quic_flow_routing", &w.quic_flow_routing},
                          {"quic_pool_session", &w.quic_pool_session},
                          {"rekey", &w.rekey}},
                         {{"version", &w.version},
                          {"index", &w.index},
                          {"max_lanes", &w.max_lanes},
                          {"quic_streams", &w.quic_streams},
                          {"quic_stream", &w.quic_stream}},
                         {{"generation", &w.generation}, {"rekey_records", &w.rekey_records}})) {
    return e.wrap("lane welcome");
  }
  return w;
}

Err validateClientParallelOffer(const std::optional<parallelOffer>& offer, bool rekey) {
  if (!offer) return {};
  // Every cause gives the same tag, so the caller cannot tell which condition failed. A max_lanes
  // of 1 or 5 is refused, as is an otherwise good offer when rekey is off.
  if (!rekey || offer->version != kParallelVersion || offer->max_lanes < 2 || offer->max_lanes > 4 ||
      !lowerHex(offer->token, 64)) {
    return Err::make(errInvalidParallelOffer);
  }
  return {};
}

// False means only that the offers do not fit; no error is raised. The lane count is stricter than
// in validateClientParallelOffer, where 2 or 3 also pass, but the parallel offer's version and
// token are not looked at, so this does not replace that check.
bool modernOffer(const std::optional<parallelOffer>& parallel, const std::optional<primaryResumeOffer>& resume,
                 bool rekey) {
  if (!parallel || !resume || !rekey) return false;
  if (resume->capability != "primary-resume-v1" || resume->window_seconds != 20) return false;
  auto secret = hexDecode(resume->secret);
  // The verdict is stored before the overwrite, so a secret of the wrong length is overwritten too
  // before the function returns. 64 digits decode to the 32 bytes wanted.
  const bool secretOk = secret && secret->size() == 32;
  if (secret) std::fill(secret->begin(), secret->end(), std::uint8_t{0});
  if (!secretOk) return false;
  return parallel->max_lanes == 4 && parallel->flow_retirement == "flow-retire-v2" &&
         parallel->late_join == "flow-late-v1" && parallel->lane_recovery == "lane-replace-v1";
}

}  // namespace kv::tunnel
