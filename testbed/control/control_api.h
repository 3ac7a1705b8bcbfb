#pragma once
// The control server's API past login and enrollment: the node catalog and node status, the
// connection leases and the support tickets, each only for the device a valid bearer token names
// (401 otherwise), and the client release query, which needs no token.

#include <mutex>
#include <string_view>

#include "host/base/json.h"
#include "testbed/control/control_auth.h"
#include "testbed/control/control_leases.h"
#include "testbed/http.h"
#include "testbed/control/nodes.h"
#include "testbed/control/support.h"

namespace kv::testbed {

class ControlApi {
 public:
  ControlApi(ControlAuth& auth, NodeCatalog& nodes, LeaseService& leases, SupportStore& support)
      : auth_(auth), nodes_(nodes), leases_(leases), support_(support) {}

  static bool handles(const HttpRequest& req);
  // `catalogSpoil` is a catalog fault switch ("" for none).
  HttpResponse reply(const HttpRequest& req, std::string_view catalogSpoil);

  // What "/v1/client-update" offers under "release": any JSON value, null (none) at start.
  void setRelease(Json release);
  Json release() const;

 private:
  ControlAuth& auth_;
  NodeCatalog& nodes_;
  LeaseService& leases_;
  SupportStore& support_;
  mutable std::mutex mu_;
  Json release_ = nullptr;
};

}  // namespace kv::testbed
