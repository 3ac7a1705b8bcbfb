#pragma once
// The node catalog the control server serves: each node's names by language, whether it may be
// chosen, where the host reaches its gateway, and how its connections are granted. The admin API
// adds, changes and removes nodes; "/v1/nodes" and "/v1/node-status" read them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/json.h"
#include "host/base/result.h"
#include "testbed/http.h"

namespace kv::testbed {

inline constexpr std::string_view kDefaultNode = "testbed-1";
inline constexpr std::string_view kLeaseProtocol = "connection-lease-v1";

// A gateway that runs outside the testbed: the host resolves `name` (the testbed's DNS zone maps
// it to `address`) and dials `port`.
struct RemoteGateway {
  std::string name;
  std::string address;
  std::uint16_t port = 443;
};

struct Node {
  std::string id;  // [a-z0-9-]{1,50}
  bool enabled = true;
  OrderedJson nameI18n = OrderedJson::object();  // language tag -> text; holds "en"
  OrderedJson regionI18n = OrderedJson::object();
  std::string connectionMode = "cdn";  // "direct": the outer TLS chains to the inner root
  bool leaseRequired = true;   // registrations name "connection-lease-v1" as the node's protocol
  bool leasesEnabled = true;   // what "/v1/connection/status" says of the node
  bool migrationReady = true;  // a device that asks to move onto leases counts as moved
  bool online = true;          // the testbed's own gateway for the node listens
  std::optional<RemoteGateway> remote;  // none: the testbed runs the gateway

  // Filled in by the testbed: the gateway's name and its URL ("wss://name[:port]/v1/tunnel").
  std::string gatewayName;
  std::string url;
};

bool validNodeId(std::string_view id);

// A node from the admin API's JSON ("id", "enabled", "nameI18n", "regionI18n", "connectionMode",
// "connectionProtocol", "leasesEnabled", "migrationReady", "online", "gateway"); with `current`,
// the keys given change that node and the others stay.
Result<Node> parseNode(const Json& j, const Node* current = nullptr);
OrderedJson nodeJson(const Node& n);

// The text of an i18n map for a language as the host sends it (lower case, "-"): that tag, then
// its primary language, then English.
std::string localizedText(const OrderedJson& i18n, std::string_view lang);

// The catalog the testbed starts with: two enabled nodes (one "cdn", one "direct") and a disabled
// one, named in the app's languages.
std::vector<Node> defaultNodes();

class NodeCatalog {
 public:
  std::vector<Node> list() const;
  std::optional<Node> find(std::string_view id) const;
  Err add(Node n);
  Err replace(Node n);
  bool remove(std::string_view id);

 private:
  mutable std::mutex mu_;
  std::vector<Node> nodes_;
};

// Fault switches that spoil the catalog the way a broken control server would.
inline constexpr std::string_view kCatalogOverflow = "overflow";        // past 100 rows
inline constexpr std::string_view kCatalogDuplicateId = "duplicateId";  // the last row repeats the first id
inline constexpr std::string_view kCatalogMalformedId = "malformedId";  // the first id in capitals
inline constexpr std::string_view kCatalogWrongTypes = "wrongTypes";    // texts for booleans, numbers for texts
bool validCatalogSwitch(std::string_view s);

// GET "/v1/nodes?lang=": {"nodes": [{"id", "name", "region", "nameI18n", "regionI18n", "enabled",
// "url"}, ...]} in catalog order.
HttpResponse catalogReply(const std::vector<Node>& nodes, std::string_view lang, std::string_view spoil);
// GET "/v1/node-status?id=": {"id", "name", "region", "nameI18n", "regionI18n", "enabled",
// "connectionMode"}.
HttpResponse nodeStatusReply(const NodeCatalog& nodes, const HttpRequest& req);

}  // namespace kv::testbed
