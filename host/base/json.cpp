#include "host/base/json.h"

#include <cctype>
#include <limits>

namespace kv {
namespace {

// Nesting of arrays and objects outside strings, without recursion.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

template <class J>
Result<J> parseImpl(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes) return Err::make("json: input of " + std::to_string(text.size()) + " bytes exceeds the limit");
  if (!nestingWithin(text, kMaxJsonDepth)) return Err::make("json: nesting too deep");
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Err::make("json: invalid JSON text");
  return v;
}

}  // namespace

Result<Json> parseJson(std::string_view text, std::size_t maxBytes) { return parseImpl<Json>(text, maxBytes); }
Result<OrderedJson> parseOrderedJson(std::string_view text, std::size_t maxBytes) {
  return parseImpl<OrderedJson>(text, maxBytes);
}

std::string dumpJson(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpJson(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

namespace {
template <class J>
bool readInt64Of(const J& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}
}  // namespace

bool readInt64(const Json& v, std::int64_t& out) { return readInt64Of(v, out); }

bool readInt64(const OrderedJson& v, std::int64_t& out) { return readInt64Of(v, out); }

const OrderedJson* memberFold(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      auto a = static_cast<unsigned char>(k[i]);
      auto b = static_cast<unsigned char>(key[i]);
      same = std::tolower(a) == std::tolower(b);
    }
    if (same) found = &it.value();
  }
  return found;
}

bool readUint64(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return false;
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  return false;
}

bool readInt(const Json& v, int& out) {
  std::int64_t i;
  if (!readInt64(v, i) || i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(i);
  return true;
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
Err wrongType(std::string_view key, const char* want) {
  return Err::make("json: field \"" + std::string(key) + "\" is not " + want);
}
}  // namespace

Result<std::optional<std::int64_t>> getInt64(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::optional<std::int64_t>();
  std::int64_t v;
  if (!readInt64(*m, v)) return wrongType(key, "an integer");
  return std::optional<std::int64_t>(v);
}

Result<std::optional<std::string>> getString(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::optional<std::string>();
  if (!m->is_string()) return wrongType(key, "a string");
  return std::optional<std::string>(m->get<std::string>());
}

Result<std::optional<bool>> getBool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::optional<bool>();
  if (!m->is_boolean()) return wrongType(key, "a boolean");
  return std::optional<bool>(m->get<bool>());
}

std::string stringOr(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::string(fallback);
  return m->get<std::string>();
}

}  // namespace kv
