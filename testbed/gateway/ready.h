#pragma once
// The gateway's readiness answer to a node probe: GET "/ready?probe=<token>" gives
// {"ready": true, "probe": <token>}, so the prober knows the answer is this request's own.

#include "testbed/http.h"

namespace kv::testbed {

inline constexpr std::string_view kReadyPath = "/ready";

HttpResponse readyReply(const HttpRequest& req);

}  // namespace kv::testbed
