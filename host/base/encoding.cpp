/*
 * Converts bytes to and from hex and base64 text, and escapes query values. The decoders are
 * strict: malformed input yields nullopt rather than a partial result, while empty text decodes to
 * an empty vector. The base64 functions pick their table and padding from the same alphabet value,
 * so text must be decoded with the alphabet that encoded it.
 */
#include "host/base/encoding.h"

#include <cctype>

namespace kv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> data, Base64 alphabet) {
  const char* table = (alphabet == Base64::Url || alphabet == Base64::UrlRaw) ? kUrl : kStd;
  bool pad = alphabet == Base64::Std || alphabet == Base64::Url;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, though an unpadded alphabet then uses
  // only 6.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest) {
    // The missing bytes count as zero, so the unused low bits of the last character are zero, as
    // base64Decode demands. The single byte 0x4d gives indexes 19 and 16, hence "TQ" and, when
    // padded, "TQ==".
    std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    if (rest == 2) out += table[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64 alphabet) {
  const char* table = (alphabet == Base64::Url || alphabet == Base64::UrlRaw) ? kUrl : kStd;
  bool pad = alphabet == Base64::Std || alphabet == Base64::Url;
  int rev[256];
  // Characters outside the alphabet stay at -1. That includes "=", so padding in the middle of the
  // text, or in an unpadded alphabet, is refused.
  for (int& r : rev) r = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(table[k])] = k;

  std::size_t n = text.size();
  if (pad) {
    if (n % 4) return std::nullopt;
    if (n && text[n - 1] == '=') --n;
    if (n && text[n - 1] == '=') --n;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(n * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator harmlessly, as only the lowest `bits`
    // are still waiting to be output.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xff));
    }
  }
  if (pad && (text.size() - n) != (n % 4 == 0 ? 0 : 4 - n % 4)) return std::nullopt;
  // "TQ" leaves four zero bits and passes; "TR" would give the same byte but leaves 0001, so each
  // byte string has just one accepted spelling.
  if (acc & ((1u << bits) - 1)) return std::nullopt;  // non-canonical trailing bits
  return out;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. A space turns into "+"
// and a literal "+" into "%2B", which keeps them apart; this form suits query strings, not paths.
std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kv
