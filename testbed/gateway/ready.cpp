#include "testbed/gateway/ready.h"

#include <algorithm>

namespace kv::testbed {
namespace {

// The host's tokens are 16 random bytes in lower-case hex; anything else is no probe of its.
bool probeToken(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

HttpResponse readyReply(const HttpRequest& req) {
  if (req.method != "GET") return HttpResponse::error(405, "method_not_allowed");
  auto token = req.queryParam("probe");
  if (!token || !probeToken(*token)) return HttpResponse::error(400, "invalid_probe");
  OrderedJson body = OrderedJson::object();
  body["ready"] = true;
  body["probe"] = *token;
  HttpResponse r = HttpResponse::json(200, body);
  // Every probe measures a round trip to the gateway itself, never a cache on the way.
  r.setHeader("cache-control", "no-store");
  return r;
}

}  // namespace kv::testbed
