#include "host/desktop/control/control_replies.h"

#include <set>

namespace kv::desktop {
namespace {

Err malformed(std::string what) { return Err::make("control reply: " + std::move(what)); }

const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<MigrationState> readMigration(const OrderedJson& v) {
  MigrationState m;
  if (v.is_null()) return m;
  if (!v.is_object()) return malformed("\"migration\" is not an object");
  if (const OrderedJson* s = member(v, "state"); s && !s->is_null()) {
    if (!s->is_string()) return malformed("\"state\" is not a text");
    m.state = s->get<std::string>();
  }
  if (const OrderedJson* r = member(v, "connectionReady")) m.connectionReady = *r;
  return m;
}

}  // namespace

bool validNodeId(std::string_view id) {
  if (id.empty() || id.size() > 50) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::vector<OrderedJson>> readNodeCatalog(const OrderedJson& reply) {
  if (!reply.is_object()) return malformed("catalog is not an object");
  std::vector<OrderedJson> rows;
  const OrderedJson* nodes = member(reply, "nodes");
  if (!nodes || nodes->is_null()) return rows;
  if (!nodes->is_array()) return malformed("\"nodes\" is not a list");
  if (nodes->size() > kMaxCatalogRows) return malformed("more than 100 nodes");
  std::set<std::string> seen;
  for (const auto& row : *nodes) {
    if (!row.is_object()) return malformed("a node is not an object");
    const OrderedJson* id = member(row, "id");
    if (!id || !id->is_string() || !validNodeId(id->get<std::string>())) return malformed("a node without a valid id");
    if (!seen.insert(id->get<std::string>()).second) return malformed("a node id repeats");
    rows.push_back(row);
  }
  return rows;
}

Json nodeListEntry(const OrderedJson& row) {
  Json out = Json::object();
  for (const char* key : {"id", "name", "region", "nameI18n", "regionI18n", "enabled"}) {
    const OrderedJson* v = row.is_object() ? member(row, key) : nullptr;
    out[key] = v ? Json(*v) : Json(nullptr);
  }
  return out;
}

bool nodeEnabled(const OrderedJson& row) {
  const OrderedJson* v = row.is_object() ? member(row, "enabled") : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

bool MigrationState::ready() const {
  if (connectionReady) return connectionReady->is_boolean() && connectionReady->get<bool>();
  return state == "completed";
}

Result<ConnectionStatusReply> readConnectionStatus(const OrderedJson& reply) {
  if (!reply.is_object()) return malformed("status is not an object");
  ConnectionStatusReply out;
  if (const OrderedJson* e = member(reply, "enabled"); e && !e->is_null()) {
    if (!e->is_boolean()) return malformed("\"enabled\" is not a boolean");
    out.enabled = *e;
  }
  if (const OrderedJson* m = member(reply, "migration"); m && !m->is_null()) {
    auto migration = readMigration(*m);
    if (!migration) return migration.error();
    out.migration = std::move(*migration);
  }
  return out;
}

Result<MigrationState> readMigrationReply(const OrderedJson& reply) {
  if (!reply.is_object()) return malformed("migration reply is not an object");
  const OrderedJson* m = member(reply, "migration");
  if (!m) return MigrationState{};
  return readMigration(*m);
}

Result<connectionlease::Configuration> readLease(const OrderedJson& reply) {
  if (!reply.is_object()) return malformed("lease is not an object");
  return connectionlease::decodeConfiguration(Json(reply));
}

Result<OrderedJson> readReleaseReply(const OrderedJson& reply) {
  if (!reply.is_object()) return malformed("release reply is not an object");
  const OrderedJson* release = member(reply, "release");
  if (!release || release->is_null()) return OrderedJson(nullptr);
  if (!release->is_object()) return malformed("\"release\" is not an object");
  return *release;
}

bool readinessAnswerValid(std::string_view body, std::string_view token) {
  if (body.size() > kMaxReadinessAnswer) return false;
  auto j = parseJson(body, kMaxReadinessAnswer);
  if (!j || !j->is_object()) return false;
  auto ready = j->find("ready");
  auto probe = j->find("probe");
  return ready != j->end() && ready->is_boolean() && ready->get<bool>() && probe != j->end() && probe->is_string() &&
         probe->get<std::string>() == token;
}

}  // namespace kv::desktop
