#include "testbed/faults.h"

#include <algorithm>
#include <cctype>

#include "testbed/control/nodes.h"

namespace kv::testbed {
namespace {

bool targetMatches(std::string_view pattern, std::string_view target) {
  if (pattern == "*" || pattern == target) return true;
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return target.substr(0, pattern.size()) == pattern;
  }
  return false;
}

Err bad(std::string_view what) { return Err::make("fault: " + std::string(what)); }

}  // namespace

Result<Fault> parseFault(const Json& entry) {
  if (!entry.is_object()) return bad("not an object");
  Fault f;
  auto str = [&](std::string_view key, std::string& out) -> Err {
    auto v = getString(entry, key);
    if (!v) return v.error();
    if (*v) out = **v;
    return Err();
  };
  auto flag = [&](std::string_view key, bool& out) -> Err {
    auto v = getBool(entry, key);
    if (!v) return v.error();
    if (*v) out = **v;
    return Err();
  };
  auto num = [&](std::string_view key, std::int64_t lo, std::int64_t hi, auto setter) -> Err {
    auto v = getInt64(entry, key);
    if (!v) return v.error();
    if (!*v) return Err();
    if (**v < lo || **v > hi) return bad("\"" + std::string(key) + "\" out of range");
    setter(**v);
    return Err();
  };
  std::string action;
  Err e;
  if ((e = str("target", f.target)) || (e = str("path", f.path)) || (e = str("redirect", f.redirect)) ||
      (e = str("contentType", f.contentType)) || (e = str("action", action)) || (e = str("catalog", f.catalog))) {
    return e;
  }
  if (!f.catalog.empty() && !validCatalogSwitch(f.catalog)) return bad("unknown catalog switch \"" + f.catalog + "\"");
  if (f.target.empty() || f.path.empty()) return bad("empty target or path");
  if (action.empty() || action == "none") {
    f.action = Fault::Action::None;
  } else if (action == "close") {
    f.action = Fault::Action::Close;
  } else if (action == "hang") {
    f.action = Fault::Action::Hang;
  } else {
    return bad("unknown action \"" + action + "\"");
  }
  if ((e = flag("malformed", f.malformed)) || (e = flag("wrongSignature", f.wrongSignature)) ||
      (e = flag("wrongNonce", f.wrongNonce)) || (e = flag("wrongId", f.wrongId)) ||
      (e = flag("truncated", f.truncated))) {
    return e;
  }
  constexpr std::int64_t kDay = 86'400'000;
  constexpr std::int64_t kMaxBody = 16 << 20;  // bytes; past every client limit, short of harm
  if ((e = num("status", 200, 599, [&](std::int64_t v) { f.status = static_cast<int>(v); })) ||
      (e = num("delayMs", 0, kDay, [&](std::int64_t v) { f.delay = std::chrono::milliseconds(v); })) ||
      (e = num("bodySize", 0, kMaxBody, [&](std::int64_t v) { f.bodySize = v; })) ||
      (e = num("clockOffsetMs", -100 * 365 * kDay, 100 * 365 * kDay,
               [&](std::int64_t v) { f.clockOffset = std::chrono::milliseconds(v); })) ||
      (e = num("unixMillis", INT64_MIN, INT64_MAX, [&](std::int64_t v) { f.unixMillis = v; })) ||
      (e = num("rcode", 0, 15, [&](std::int64_t v) { f.rcode = static_cast<int>(v); })) ||
      (e = num("answers", 0, 4096, [&](std::int64_t v) { f.answers = static_cast<int>(v); })) ||
      (e = num("count", 0, INT64_MAX, [&](std::int64_t v) { f.remaining = v; })) ||
      (e = num("cutBody", 0, kMaxBody, [&](std::int64_t v) { f.cutBody = v; }))) {
    return e;
  }
  if (auto it = entry.find("addresses"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) return bad("\"addresses\" must be a list");
    for (const auto& v : *it) {
      auto ip = v.is_string() ? IpAddr::parse(v.get<std::string>()) : std::nullopt;
      if (!ip) return bad("bad address in \"addresses\"");
      f.addresses.push_back(*ip);
    }
  }
  if (auto it = entry.find("patch"); it != entry.end() && !it->is_null()) {
    if (!it->is_object()) return bad("\"patch\" must be an object");
    f.patch = *it;
  }
  if (auto it = entry.find("headers"); it != entry.end() && !it->is_null()) {
    if (!it->is_object()) return bad("\"headers\" must be an object of texts");
    for (const auto& [name, value] : it->items()) {
      // A name or value that could end the header line would let a fault forge the framing.
      const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
      });
      if (!token || !value.is_string() || value.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos) {
        return bad("\"headers\" must be an object of texts");
      }
      std::string lower(name);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      f.headers.emplace_back(std::move(lower), value.get<std::string>());
    }
  }
  if (auto it = entry.find("body"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) return bad("\"body\" must be a text");
    f.body = it->get<std::string>();
  }
  return f;
}

OrderedJson faultJson(const Fault& f) {
  OrderedJson j;
  j["id"] = f.id;
  j["target"] = f.target;
  j["path"] = f.path;
  if (f.status) j["status"] = f.status;
  if (f.delay.count()) j["delayMs"] = f.delay.count();
  if (f.action != Fault::Action::None) j["action"] = f.action == Fault::Action::Close ? "close" : "hang";
  if (!f.redirect.empty()) j["redirect"] = f.redirect;
  if (f.malformed) j["malformed"] = true;
  if (f.bodySize) j["bodySize"] = f.bodySize;
  if (f.body) j["body"] = *f.body;
  if (!f.contentType.empty()) j["contentType"] = f.contentType;
  if (f.wrongSignature) j["wrongSignature"] = true;
  if (f.wrongNonce) j["wrongNonce"] = true;
  if (f.clockOffset.count()) j["clockOffsetMs"] = f.clockOffset.count();
  if (f.unixMillis) j["unixMillis"] = *f.unixMillis;
  if (f.wrongId) j["wrongId"] = true;
  if (f.rcode) j["rcode"] = *f.rcode;
  if (f.truncated) j["truncated"] = true;
  if (f.answers) j["answers"] = f.answers;
  if (!f.addresses.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : f.addresses) list.push_back(a.toString());
    j["addresses"] = std::move(list);
  }
  if (f.patch) j["patch"] = *f.patch;
  if (!f.headers.empty()) {
    OrderedJson h = OrderedJson::object();
    for (const auto& [name, value] : f.headers) h[name] = value;
    j["headers"] = std::move(h);
  }
  if (f.cutBody) j["cutBody"] = *f.cutBody;
  if (!f.catalog.empty()) j["catalog"] = f.catalog;
  if (f.remaining) j["count"] = f.remaining;
  j["hits"] = f.hits;
  return j;
}

FaultTable::FaultTable() : release_(std::make_shared<Event>()) {}

std::uint64_t FaultTable::add(Fault f) {
  std::lock_guard lock(mu_);
  f.id = nextId_++;
  f.hits = 0;
  faults_.push_back(std::move(f));
  return faults_.back().id;
}

bool FaultTable::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == id; });
  if (it == faults_.end()) return false;
  faults_.erase(it);
  return true;
}

void FaultTable::clear() {
  std::shared_ptr<Event> released;
  {
    std::lock_guard lock(mu_);
    faults_.clear();
    released = std::exchange(release_, std::make_shared<Event>());
  }
  released->set();
}

std::vector<Fault> FaultTable::list() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<Fault> FaultTable::take(std::string_view target, std::string_view path) {
  std::lock_guard lock(mu_);
  // The newest switch wins, so a test can lay a one-off fault over a standing one.
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (!targetMatches(it->target, target) || (it->path != "*" && it->path != path)) continue;
    ++it->hits;
    Fault used = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(std::next(it).base());
    return used;
  }
  return std::nullopt;
}

boost::asio::awaitable<Err> FaultTable::waitRelease(const Context& ctx) {
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lock(mu_);
    ev = release_;
  }
  co_return co_await ev->wait(ctx);
}

void padJson(std::string& body, std::int64_t size) {
  if (size <= 0 || static_cast<std::int64_t>(body.size()) >= size) return;
  std::size_t close = body.rfind('}');
  std::size_t at = close == std::string::npos ? body.size() : close;
  body.insert(at, static_cast<std::size_t>(size) - body.size(), ' ');
}

}  // namespace kv::testbed
