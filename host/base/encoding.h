#pragma once
// Text encodings: hexadecimal and Base64 (standard and URL alphabets, with or without padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

std::string hexEncode(std::span<const std::uint8_t> data);  // lower case
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

enum class Base64 { Std, StdRaw, Url, UrlRaw };  // Raw: without "=" padding
std::string base64Encode(std::span<const std::uint8_t> data, Base64 alphabet = Base64::Std);
// Strict: wrong alphabet, bad padding, stray characters or non-zero trailing bits fail.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64 alphabet = Base64::Std);

// One value of a URL query, escaped as an HTML form does: letters, digits and "-_.~" as they are,
// a space as "+", every other byte as %XX ("a b&c" -> "a+b%26c").
std::string queryEscape(std::string_view value);

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kv
