#pragma once
// JSON on nlohmann: byte-ordered tables (Json) and field-ordered records (OrderedJson), strict
// typed decoding with size and nesting limits, and output that never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/base/result.h"

namespace kv {

using Json = nlohmann::json;                // objects keep their keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

inline constexpr int kMaxJsonDepth = 256;  // nlohmann's dump and copies recurse

// Parses one JSON value. The size limit is checked before parsing; deeper nesting than
// kMaxJsonDepth, text that is not valid UTF-8, trailing data and any syntax error fail.
Result<Json> parseJson(std::string_view text, std::size_t maxBytes);
Result<OrderedJson> parseOrderedJson(std::string_view text, std::size_t maxBytes);

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string dumpJson(const Json& v);
std::string dumpJson(const OrderedJson& v);

// Typed, strict reading of one JSON value. An integer takes only a number without fraction or
// exponent that fits the type; anything else is a wrong type.
bool readInt64(const Json& v, std::int64_t& out);
bool readUint64(const Json& v, std::uint64_t& out);
bool readInt(const Json& v, int& out);
bool readInt64(const OrderedJson& v, std::int64_t& out);

// The member of a record decoded the way peers written against case-insensitive decoders expect:
// keys equal to `key` without regard to ASCII case; of several, the last in document order. Null
// when absent or not an object.
const OrderedJson* memberFold(const OrderedJson& obj, std::string_view key);

// Object members: absent and null keys are "absent". A present key of the wrong type is an error
// whose text names the key.
Result<std::optional<std::int64_t>> getInt64(const Json& obj, std::string_view key);
Result<std::optional<std::string>> getString(const Json& obj, std::string_view key);
Result<std::optional<bool>> getBool(const Json& obj, std::string_view key);

// Lenient member reads for UI arguments: a missing key or one of another type gives the default.
std::string stringOr(const Json& obj, std::string_view key, std::string_view fallback = {});

}  // namespace kv
