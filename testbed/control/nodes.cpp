/*
 * Keeps the nodes in memory behind one mutex and turns them to and from JSON. parseNode builds a
 * whole new value from admin input, and add or replace then stores it. Readers get copies, so a
 * reply is built without the lock and shows the catalog as it was when copied. catalogReply can
 * bend its rows by one named switch; that touches the rows of this reply and leaves the stored
 * nodes alone.
 */
#include "testbed/control/nodes.h"

#include <algorithm>
#include <cctype>

#include "host/base/ip.h"

namespace kv::testbed {
namespace {

constexpr std::size_t kMaxCatalogRows = 100;  // what the host accepts in one catalog
constexpr std::size_t kMaxI18nEntries = 16;
constexpr std::size_t kMaxI18nText = 200;  // bytes

Err bad(std::string_view what) { return Err::make("node: " + std::string(what)); }

std::string normalizedTag(std::string_view tag) {
  std::string out(tag);
  // std::tolower needs a value in unsigned char range, hence the inner cast. "zh_CN" comes out as
  // "zh-cn".
  for (char& c : out) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Without a "-" find returns npos and substr keeps the whole tag: "zh-cn" gives "zh", "en" stays
// "en". Expects a tag from normalizedTag, since "_" does not split here.
std::string primaryOf(std::string_view tag) { return std::string(tag.substr(0, tag.find('-'))); }

bool validTag(std::string_view tag) {
  return !tag.empty() && tag.size() <= 35 && std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

bool validHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

Result<OrderedJson> parseI18n(const Json& v, std::string_view key) {
  if (!v.is_object() || v.empty() || v.size() > kMaxI18nEntries) {
    return bad("\"" + std::string(key) + "\" must be an object of 1 to 16 texts");
  }
  OrderedJson out = OrderedJson::object();
  for (const auto& [tag, text] : v.items()) {
    if (!validTag(tag) || !text.is_string() || text.get<std::string>().size() > kMaxI18nText) {
      return bad("\"" + std::string(key) + "\" holds a bad language tag or text");
    }
    out[tag] = text.get<std::string>();
  }
  // Runs once all entries are in and uses the same lookup as the replies, so what passes here can
  // serve as the fallback. A map with only "en-GB" passes, because that tag shares the primary
  // language "en"; an empty English text does not.
  if (localizedText(out, "en").empty()) return bad("\"" + std::string(key) + "\" needs an English text");
  return out;
}

Result<RemoteGateway> parseRemote(const Json& v) {
  if (!v.is_object()) return bad("\"gateway\" must be an object or null");
  RemoteGateway g;
  g.name = stringOr(v, "name");
  g.address = stringOr(v, "address");
  // Read as 64 bits and narrowed only after the range check; narrowed first, 65537 would turn into
  // 1 and pass.
  std::int64_t port = 443;
  if (v.contains("port") && !readInt64(v["port"], port)) return bad("\"gateway.port\" must be an integer");
  if (!validHostName(g.name)) return bad("\"gateway.name\" must be a lower-case host name");
  auto ip = IpAddr::parse(g.address);
  // The round trip refuses an address that parses but is written differently from how IpAddr
  // prints it, so one address has one spelling in the catalog.
  if (!ip || ip->toString() != g.address) return bad("\"gateway.address\" must be an IP address in canonical form");
  if (port < 1 || port > 65535) return bad("\"gateway.port\" must be 1 to 65535");
  g.port = static_cast<std::uint16_t>(port);
  return g;
}

OrderedJson i18nMap(std::initializer_list<std::pair<const char*, const char*>> entries) {
  OrderedJson m = OrderedJson::object();
  for (const auto& [tag, text] : entries) m[tag] = text;
  return m;
}

// The row as the catalog serves it; the switches below bend copies of it.
OrderedJson catalogRow(const Node& n, std::string_view lang) {
  OrderedJson row = OrderedJson::object();
  row["id"] = n.id;
  row["name"] = localizedText(n.nameI18n, lang);
  row["region"] = localizedText(n.regionI18n, lang);
  row["nameI18n"] = n.nameI18n;
  row["regionI18n"] = n.regionI18n;
  row["enabled"] = n.enabled;
  row["url"] = n.url;
  return row;
}

// Applies one fault to the finished rows. A text that names no switch leaves them as they are, and
// the two id faults need at least one row to work on.
void spoilCatalog(OrderedJson& rows, std::string_view spoil) {
  if (spoil == kCatalogOverflow) {
    const OrderedJson model = rows.empty() ? OrderedJson::object() : rows.front();
    // The "<=" stops at 101 rows, one past the limit: three nodes gain 98 copies of the first row,
    // "extra-1" to "extra-98". The ids differ, so the row count is the fault and not a repeated
    // id.
    for (std::size_t i = 0; rows.size() <= kMaxCatalogRows; ++i) {
      OrderedJson extra = model;
      extra["id"] = "extra-" + std::to_string(i + 1);
      rows.push_back(std::move(extra));
    }
  } else if (spoil == kCatalogDuplicateId && !rows.empty()) {
    // A copy of the last row under the first row's id. With a single row it is an exact repeat,
    // which still doubles the id.
    OrderedJson copy = rows.back();
    copy["id"] = rows.front()["id"];
    rows.push_back(std::move(copy));
  } else if (spoil == kCatalogMalformedId && !rows.empty()) {
    std::string id = rows.front()["id"].get<std::string>();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    rows.front()["id"] = id;
  } else if (spoil == kCatalogWrongTypes) {
    for (auto& row : rows) {
      row["enabled"] = row["enabled"].get<bool>() ? "true" : "false";
      row["nameI18n"] = row["nameI18n"].dump();
      row["name"] = 7;
    }
  }
}

}  // namespace

bool validNodeId(std::string_view id) {
  return !id.empty() && id.size() <= 50 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// One pass remembers a candidate for each rank, and the choice falls after the loop, so a later
// exact match still beats an earlier partial one. With "en" and "zh-CN" in the map, "zh-tw" finds
// no exact tag and gets the "zh-CN" text, while "de" gets the English one. Without any candidate
// the result is empty, which parseI18n uses as its test.
std::string localizedText(const OrderedJson& i18n, std::string_view lang) {
  if (!i18n.is_object()) return {};
  const std::string want = normalizedTag(lang);
  const std::string primary = primaryOf(want);
  const std::string* exact = nullptr;
  const std::string* samePrimary = nullptr;
  const std::string* english = nullptr;
  for (const auto& [tag, text] : i18n.items()) {
    if (!text.is_string()) continue;
    const std::string t = normalizedTag(tag);
    const std::string& value = text.get_ref<const std::string&>();
    if (t == want) exact = &value;
    // Keeps the first entry of the same primary language; later ones do not replace it.
    if (!samePrimary && (t == primary || primaryOf(t) == primary)) samePrimary = &value;
    if (t == "en") english = &value;
  }
  if (exact) return *exact;
  if (samePrimary) return *samePrimary;
  return english ? *english : std::string();
}

// Works on a copy of `current`, or on a default node, and returns it only when all the given keys
// pass, so a refused edit changes nothing. The getters answer in two layers: a failed result is an
// error to pass on, and an empty optional inside a good result means there is nothing to change.
Result<Node> parseNode(const Json& j, const Node* current) {
  if (!j.is_object()) return bad("must be a JSON object");
  Node n = current ? *current : Node{};
  if (auto id = getString(j, "id"); !id) {
    return id.error();
  } else if (*id) {
    // NodeCatalog::replace finds the stored node by its id, so a changed id would miss it or
    // overwrite another node.
    if (current && **id != current->id) return bad("\"id\" cannot change");
    n.id = **id;
  }
  if (!validNodeId(n.id)) return bad("\"id\" must match [a-z0-9-]{1,50}");
  auto flag = [&](std::string_view key, bool& out) -> Err {
    auto v = getBool(j, key);
    if (!v) return v.error();
    if (*v) out = **v;
    return Err();
  };
  Err e;
  // An Err counts as true when it holds an error, so the chain stops at the first bad flag and e
  // carries that one.
  if ((e = flag("enabled", n.enabled)) || (e = flag("leasesEnabled", n.leasesEnabled)) ||
      (e = flag("migrationReady", n.migrationReady)) || (e = flag("online", n.online))) {
    return e;
  }
  for (const char* key : {"nameI18n", "regionI18n"}) {
    // A null here means "leave it", unlike "gateway" below, where null removes the value.
    if (!j.contains(key) || j[key].is_null()) continue;
    auto m = parseI18n(j[key], key);
    if (!m) return m.error();
    (std::string_view(key) == "nameI18n" ? n.nameI18n : n.regionI18n) = std::move(*m);
  }
  // A new node starts with an empty map, so this catches one sent without names; an edit inherits
  // the names of `current`.
  if (n.nameI18n.empty()) return bad("\"nameI18n\" is required");
  if (n.regionI18n.empty()) n.regionI18n = i18nMap({{"en", "Testbed"}});
  if (auto mode = getString(j, "connectionMode"); !mode) {
    return mode.error();
  } else if (*mode) {
    if (**mode != "cdn" && **mode != "direct") return bad("\"connectionMode\" must be \"cdn\" or \"direct\"");
    n.connectionMode = **mode;
  }
  if (auto protocol = getString(j, "connectionProtocol"); !protocol) {
    return protocol.error();
  } else if (*protocol) {
    // Only a yes or no is kept: the lease protocol's name turns leaseRequired on, an empty text
    // turns it off, and a missing key leaves it alone. nodeJson turns the flag back into the text.
    if (!protocol->value().empty() && **protocol != kLeaseProtocol) {
      return bad("\"connectionProtocol\" must be \"connection-lease-v1\" or empty");
    }
    n.leaseRequired = !protocol->value().empty();
  }
  // Three cases: a missing key keeps the gateway, null drops it, and an object replaces it whole.
  // Nothing is merged, so an object without "port" goes back to 443 even if the old gateway used
  // another port.
  if (auto it = j.find("gateway"); it != j.end()) {
    if (it->is_null()) {
      n.remote.reset();
    } else {
      auto g = parseRemote(*it);
      if (!g) return g.error();
      n.remote = std::move(*g);
    }
  }
  return n;
}

// Uses the keys parseNode reads, so its output can be edited and sent back. "url" is the
// exception: parseNode does not look at it.
OrderedJson nodeJson(const Node& n) {
  OrderedJson j = OrderedJson::object();
  j["id"] = n.id;
  j["enabled"] = n.enabled;
  j["nameI18n"] = n.nameI18n;
  j["regionI18n"] = n.regionI18n;
  j["connectionMode"] = n.connectionMode;
  j["connectionProtocol"] = n.leaseRequired ? std::string(kLeaseProtocol) : "";
  j["leasesEnabled"] = n.leasesEnabled;
  j["migrationReady"] = n.migrationReady;
  j["online"] = n.online;
  if (n.remote) {
    j["gateway"] = {{"name", n.remote->name}, {"address", n.remote->address}, {"port", n.remote->port}};
  } else {
    j["gateway"] = nullptr;
  }
  j["url"] = n.url;
  return j;
}

std::vector<Node> defaultNodes() {
  Node lakeside;
  lakeside.id = std::string(kDefaultNode);
  lakeside.nameI18n = i18nMap({{"en", "Lakeside"}, {"zh-CN", "湖畔"}, {"th", "ริมทะเลสาบ"},
                               {"ms", "Tepi Tasik"}, {"ru", "Озёрный"}, {"fr", "Bord du lac"}});
  lakeside.regionI18n = i18nMap({{"en", "North"}, {"zh-CN", "北部"}, {"th", "ภาคเหนือ"},
                                 {"ms", "Utara"}, {"ru", "Север"}, {"fr", "Nord"}});
  Node harbour;
  harbour.id = "testbed-2";
  harbour.connectionMode = "direct";
  harbour.nameI18n = i18nMap({{"en", "Harbour"}, {"zh-CN", "海港"}, {"th", "ท่าเรือ"},
                              {"ms", "Pelabuhan"}, {"ru", "Гавань"}, {"fr", "Port"}});
  harbour.regionI18n = i18nMap({{"en", "South"}, {"zh-CN", "南部"}, {"th", "ภาคใต้"},
                                {"ms", "Selatan"}, {"ru", "Юг"}, {"fr", "Sud"}});
  Node highland;
  highland.id = "testbed-3";
  highland.enabled = false;
  highland.nameI18n = i18nMap({{"en", "Highland"}, {"zh-CN", "高地"}, {"th", "ที่ราบสูง"},
                               {"ms", "Tanah Tinggi"}, {"ru", "Нагорье"}, {"fr", "Hautes terres"}});
  highland.regionI18n = i18nMap({{"en", "West"}, {"zh-CN", "西部"}, {"th", "ภาคตะวันตก"},
                                 {"ms", "Barat"}, {"ru", "Запад"}, {"fr", "Ouest"}});
  return {lakeside, harbour, highland};
}

std::vector<Node> NodeCatalog::list() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

// The copy is made under the lock, so the caller's node stays usable when another thread replaces
// or removes the entry.
std::optional<Node> NodeCatalog::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& n : nodes_) {
    if (n.id == id) return n;
  }
  return std::nullopt;
}

Err NodeCatalog::add(Node n) {
  std::lock_guard lock(mu_);
  // Search and insertion share one lock; otherwise two threads adding the same id could both find
  // it free.
  for (const auto& have : nodes_) {
    if (have.id == n.id) return bad("\"" + n.id + "\" exists already");
  }
  nodes_.push_back(std::move(n));
  return Err();
}

Err NodeCatalog::replace(Node n) {
  std::lock_guard lock(mu_);
  for (auto& have : nodes_) {
    if (have.id == n.id) {
      // Overwrites in place, so the node keeps its position in the catalog; removing and adding it
      // would move it to the end.
      have = std::move(n);
      return Err();
    }
  }
  return bad("no node \"" + n.id + "\"");
}

bool NodeCatalog::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  return std::erase_if(nodes_, [&](const Node& n) { return n.id == id; }) > 0;
}

bool validCatalogSwitch(std::string_view s) {
  return s == kCatalogOverflow || s == kCatalogDuplicateId || s == kCatalogMalformedId || s == kCatalogWrongTypes;
}

HttpResponse catalogReply(const std::vector<Node>& nodes, std::string_view lang, std::string_view spoil) {
  OrderedJson rows = OrderedJson::array();
  for (const auto& n : nodes) rows.push_back(catalogRow(n, lang.empty() ? "en" : lang));
  spoilCatalog(rows, spoil);
  OrderedJson body = OrderedJson::object();
  body["nodes"] = std::move(rows);
  return HttpResponse::json(200, body);
}

HttpResponse nodeStatusReply(const NodeCatalog& nodes, const HttpRequest& req) {
  // A request without "id" looks up the empty text, which parseNode accepts as no node's id, and
  // so gets the same 404 as an unknown one.
  auto node = nodes.find(req.queryParam("id").value_or(""));
  if (!node) return HttpResponse::error(404, "node_unavailable");
  OrderedJson body = OrderedJson::object();
  body["id"] = node->id;
  // There is no language parameter here: the plain texts are English and the maps carry the rest.
  // A disabled node is still answered, with its flag.
  body["name"] = localizedText(node->nameI18n, "en");
  body["region"] = localizedText(node->regionI18n, "en");
  body["nameI18n"] = node->nameI18n;
  body["regionI18n"] = node->regionI18n;
  body["enabled"] = node->enabled;
  body["connectionMode"] = node->connectionMode;
  return HttpResponse::json(200, body);
}

}  // namespace kv::testbed
