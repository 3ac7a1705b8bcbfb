#pragma once
// The admin API: JSON over plain HTTP on a loopback port or a unix socket, for tests to set fault
// switches, edit the DNS zone, reissue certificates and read the request log.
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

#include "testbed/http.h"

namespace kv::testbed {

class Testbed;

inline constexpr std::size_t kMaxAdminBodyBytes = 256 * 1024;

Handler adminHandler(Testbed& testbed);

}  // namespace kv::testbed
