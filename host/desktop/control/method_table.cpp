#include "host/desktop/control/method_table.h"

#include <array>
#include <cctype>

#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/country/dataset.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_replies.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxReleaseValue = 64;    // bytes of each release query value
constexpr std::size_t kMaxProbeRequestId = 64;  // bytes

// A text argument; absent, or of another type, reads as "".
std::string text(const Json& arguments, std::string_view key) { return stringOr(arguments, key); }

MethodResult value(OrderedJson v) { return MethodResult{std::move(v), {}}; }
MethodResult failed(Err e) { return MethodResult{nullptr, std::move(e)}; }

template <class T>
MethodResult fromResult(Result<T> r) {
  if (!r) return failed(r.error());
  return value(OrderedJson(std::move(*r)));
}

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

asio::awaitable<MethodResult> status(Client& c, Context, Json) {
  auto runtime = c.runtime();
  co_return value(runtime ? runtime->Status() : std::string("disconnected"));
}

asio::awaitable<MethodResult> connect(Client& c, Context ctx, Json) {
  auto runtime = c.runtime();
  if (!runtime) co_return failed(makeFailure(code::kConnectionFailed));
  Err failed = co_await runtime->Connect(ctx);
  co_return MethodResult{nullptr, std::move(failed)};
}

asio::awaitable<MethodResult> disconnect(Client& c, Context ctx, Json) {
  auto runtime = c.runtime();
  if (!runtime) co_return value(nullptr);
  Err failed = co_await runtime->Disconnect(ctx);
  co_return MethodResult{nullptr, std::move(failed)};
}

asio::awaitable<MethodResult> deviceID(Client& c, Context, Json) { co_return value(c.deviceID()); }

asio::awaitable<MethodResult> deviceIdentity(Client& c, Context, Json) {
  Json o;
  o["identityID"] = c.deviceID();
  o["recoveryRequired"] = false;
  co_return value(o);
}

asio::awaitable<MethodResult> listNodes(Client& c, Context ctx, Json arguments) {
  auto rows = co_await c.Nodes(ctx, text(arguments, "lang"));
  if (!rows) co_return failed(rows.error());
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(nodeListEntry(row));
  co_return value(list);
}

asio::awaitable<MethodResult> probeNode(Client& c, Context ctx, Json arguments) {
  const std::string requestId = text(arguments, "requestId");
  Client::ProbeProgress sink;
  if (validProbeRequestId(requestId)) {
    sink = [&c, requestId](const Json& record) {
      if (c.OnProbeProgress) c.OnProbeProgress(requestId, record);
    };
  }
  auto measured = co_await c.probe(ctx, text(arguments, "id"), std::move(sink));
  co_return fromResult(std::move(measured));
}

asio::awaitable<MethodResult> selectNode(Client& c, Context ctx, Json arguments) {
  auto selected = co_await c.Select(ctx, text(arguments, "id"));
  co_return fromResult(std::move(selected));
}

asio::awaitable<MethodResult> prepareDevice(Client& c, Context ctx, Json) {
  auto prepared = co_await c.Prepare(ctx);
  co_return fromResult(std::move(prepared));
}

asio::awaitable<MethodResult> connectionMigrationStatus(Client& c, Context ctx, Json) {
  auto status = co_await c.connectionMigrationStatus(ctx);
  co_return fromResult(std::move(status));
}

asio::awaitable<MethodResult> diagnostics(Client& c, Context, Json) {
  Json snapshot = c.diagnosticsSnapshot().value_or(Json::object());
  if (!snapshot.contains("recentNodeProbes")) snapshot["recentNodeProbes"] = c.ProbeDiagnostics();
  if (!snapshot.contains("backendTransport")) snapshot["backendTransport"] = Json(c.ControlDiagnostics());
  co_return value(dumpJson(snapshot));
}

asio::awaitable<MethodResult> trafficStats(Client& c, Context, Json) {
  auto runtime = c.runtime();
  co_return value(runtime ? OrderedJson(runtime->Traffic()) : OrderedJson(nullptr));
}

asio::awaitable<MethodResult> getBypassRules(Client& c, Context ctx, Json arguments) {
  co_return co_await c.bypass(ctx, "getBypassRules", arguments);
}

asio::awaitable<MethodResult> setBypassRules(Client& c, Context ctx, Json arguments) {
  co_return co_await c.bypass(ctx, "setBypassRules", arguments);
}

asio::awaitable<MethodResult> supportRequest(Client& c, Context ctx, Json arguments) {
  const std::string path = text(arguments, "path");
  if (!validSupportPath(path)) co_return failed(makeFailure(code::kInvalidRequest));
  std::optional<OrderedJson> body;
  if (auto it = arguments.find("body"); it != arguments.end() && !it->is_null()) body = OrderedJson(*it);
  OrderedJson reply;
  Client::Decode read = [&reply](OrderedJson v) {
    if (!v.is_object()) return Err::make("control reply: support reply is not an object");
    reply = std::move(v);
    return Err();
  };
  const char* method = body ? "POST" : "GET";
  if (Err e = co_await c.authenticated(ctx, method, path, std::move(body), read)) co_return failed(e);
  co_return value(std::move(reply));
}

asio::awaitable<MethodResult> supportMetadata(Client& c, Context, Json) {
  const OrderedJson s = c.summary();
  auto node = s.find("nodeId");
  Json o;
  o["platform"] = "windows";
  o["appVersion"] = "development";
  o["nodeId"] = node != s.end() && node->is_string() ? node->get<std::string>() : std::string();
  o["connectionState"] = "disconnected";
  o["errorCode"] = "";
  co_return value(o);
}

asio::awaitable<MethodResult> getChinaRouteInfo(Client&, Context, Json) { co_return value(country::chinaRouteInfo()); }

asio::awaitable<MethodResult> fetchClientRelease(Client& c, Context ctx, Json arguments) {
  const std::string platform = text(arguments, "platform"), channel = text(arguments, "channel"),
                    architecture = text(arguments, "architecture"), os = text(arguments, "os");
  for (const auto* v : {&platform, &channel, &architecture, &os}) {
    if (v->size() > kMaxReleaseValue) co_return failed(makeFailure(code::kInvalidRequest));
  }
  OrderedJson release;
  Client::Decode read = readInto(release, readReleaseReply);
  const std::string path = "/v1/client-update?" + clientReleaseQuery(architecture, channel, os, platform);
  if (Err e = co_await c.request(ctx, "GET", path, std::nullopt, "", read)) co_return failed(e);
  co_return value(std::move(release));
}

asio::awaitable<MethodResult> setForceWSS(Client&, Context, Json) { co_return value(nullptr); }

using L = MethodLane;
constexpr std::array<MethodEntry, 19> kMethods = {{
    {"status", L::Reads, status},
    {"connect", L::Jobs, connect},
    {"disconnect", L::Urgent, disconnect},
    {"deviceID", L::Jobs, deviceID},
    {"deviceIdentity", L::Jobs, deviceIdentity},
    {"listNodes", L::Jobs, listNodes},
    {"probeNode", L::Jobs, probeNode},
    {"selectNode", L::Jobs, selectNode},
    {"prepareDevice", L::Jobs, prepareDevice},
    {"connectionMigrationStatus", L::Jobs, connectionMigrationStatus},
    {"diagnostics", L::Reads, diagnostics},
    {"trafficStats", L::Reads, trafficStats},
    {"getBypassRules", L::Jobs, getBypassRules},
    {"setBypassRules", L::Jobs, setBypassRules},
    {"supportRequest", L::Jobs, supportRequest},
    {"supportMetadata", L::Jobs, supportMetadata},
    {"getChinaRouteInfo", L::Jobs, getChinaRouteInfo},
    {"fetchClientRelease", L::Jobs, fetchClientRelease},
    {"setForceWSS", L::Jobs, setForceWSS},
}};

}  // namespace

std::span<const MethodEntry> methodTable() { return kMethods; }

const MethodEntry* findMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

bool validSupportPath(std::string_view path) {
  constexpr std::string_view kTickets = "/v1/support/tickets";
  if (path.substr(0, kTickets.size()) != kTickets) return false;
  std::string_view rest = path.substr(kTickets.size());
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    constexpr std::string_view kPage = "?page=";
    if (rest.substr(q, kPage.size()) != kPage || !digits(rest.substr(q + kPage.size()), 1, 4)) return false;
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return true;
  if (rest.size() < 65 || rest[0] != '/' || !lowerHex(rest.substr(1, 64))) return false;
  rest = rest.substr(65);
  if (rest.empty() || rest == "/messages" || rest == "/read") return true;
  constexpr std::string_view kImages = "/images/";
  return rest.substr(0, kImages.size()) == kImages && digits(rest.substr(kImages.size()), 1, rest.size());
}

bool validProbeRequestId(std::string_view id) {
  if (id.size() > kMaxProbeRequestId || id.empty() || id[0] != 'p') return false;
  const std::size_t underscore = id.find('_');
  if (underscore == std::string_view::npos) return false;
  return digits(id.substr(1, underscore - 1), 1, id.size()) && digits(id.substr(underscore + 1), 1, id.size());
}

std::string clientReleaseQuery(std::string_view architecture, std::string_view channel, std::string_view os,
                               std::string_view platform) {
  return "architecture=" + queryEscape(architecture) + "&channel=" + queryEscape(channel) + "&os=" + queryEscape(os) +
         "&platform=" + queryEscape(platform);
}

boost::asio::awaitable<MethodResult> Client::Handle(Context ctx, std::string method, Json arguments) {
  if (ctx.done()) co_return failed(ctx.err());
  const MethodEntry* entry = findMethod(method);
  if (!entry) co_return failed(makeFailure(code::kUnsupportedMethod));
  co_return co_await entry->run(*this, std::move(ctx), std::move(arguments));
}

}  // namespace kv::desktop
