#include "testbed/control/control_api.h"

namespace kv::testbed {
namespace {

constexpr std::string_view kNodes = "/v1/nodes";
constexpr std::string_view kNodeStatus = "/v1/node-status";
constexpr std::string_view kClientUpdate = "/v1/client-update";

}  // namespace

bool ControlApi::handles(const HttpRequest& req) {
  return req.target == "control" && (req.path == kNodes || req.path == kNodeStatus || req.path == kClientUpdate ||
                                     LeaseService::handles(req.path) || SupportStore::handles(req.path));
}

HttpResponse ControlApi::reply(const HttpRequest& req, std::string_view catalogSpoil) {
  if (req.path == kClientUpdate) {
    if (req.method != "GET") return HttpResponse::error(405, "method_not_allowed");
    OrderedJson body = OrderedJson::object();
    body["release"] = release();
    return HttpResponse::json(200, body);
  }
  const std::string device = auth_.tokenDevice(req.header("authorization"));
  if (device.empty()) return HttpResponse::error(401, "unauthorized");
  if (req.path == kNodes) {
    if (req.method != "GET") return HttpResponse::error(405, "method_not_allowed");
    return catalogReply(nodes_.list(), req.queryParam("lang").value_or(""), catalogSpoil);
  }
  if (req.path == kNodeStatus) {
    if (req.method != "GET") return HttpResponse::error(405, "method_not_allowed");
    return nodeStatusReply(nodes_, req);
  }
  if (LeaseService::handles(req.path)) return leases_.reply(req, device, nodes_);
  return support_.reply(req, device);
}

void ControlApi::setRelease(Json release) {
  std::lock_guard lock(mu_);
  release_ = std::move(release);
}

Json ControlApi::release() const {
  std::lock_guard lock(mu_);
  return release_;
}

}  // namespace kv::testbed
