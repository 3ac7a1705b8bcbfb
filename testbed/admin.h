#pragma once
// The admin API: JSON over plain HTTP on a loopback port or a unix socket, for tests to set fault
// switches, edit the DNS zone, reissue certificates, read the request log, change the node
// catalog, offer a release, answer support tickets and see the leases granted.
//
//   GET    /v1/admin/status                      endpoints, PKI folder, origin
//   GET    /v1/admin/faults                      {"faults": [...]}
//   POST   /v1/admin/faults                      a fault object -> {"id": n}
//   DELETE /v1/admin/faults[/<id>]               all (releases hung requests), or one
//   GET    /v1/admin/log[?target=&path=&since=]  {"entries", "counts", "total"}
//   DELETE /v1/admin/log
//   GET    /v1/admin/zone                        the zone by name
//   PUT    /v1/admin/zone/<name>                 {"a", "aaaa", "cname", "delayMs", "ttl"}
//   DELETE /v1/admin/zone[/<name>]               back to the config's names, or one name
//   POST   /v1/admin/certificates/<target>       {"notBeforeMs", "notAfterMs"}
//   GET    /v1/admin/nodes                       {"nodes": [...]}
//   POST   /v1/admin/nodes                       a node -> {"node"}
//   GET|PUT|DELETE /v1/admin/nodes/<id>          one node; PUT changes the keys it gives
//   GET|PUT /v1/admin/release                    {"release": any JSON value}
//   GET    /v1/admin/support                     {"tickets": [...]}
//   POST   /v1/admin/support/<ticket id>         {"text", "status"}: a staff answer
//   GET    /v1/admin/leases                      {"leases": [...]}
//   DELETE /v1/admin/tokens                      every bearer token stops working

#include "testbed/http.h"

namespace kv::testbed {

class Testbed;

inline constexpr std::size_t kMaxAdminBodyBytes = 256 * 1024;

Handler adminHandler(Testbed& testbed);

}  // namespace kv::testbed
