#include "host/base/failure.h"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>

namespace kv {
namespace {

constexpr FailureCodeInfo kCodes[] = {
#define KV_FAILURE_ROW(name, text, message) {text, message},
    KV_FAILURE_CODES(KV_FAILURE_ROW)
#undef KV_FAILURE_ROW
};

constexpr int kMinRetryAfter = 1;    // seconds
constexpr int kMaxRetryAfter = 300;  // seconds
constexpr int kUnreadableRetryAfter = 60;

int clampRetry(long long v) {
  if (v < kMinRetryAfter) return kMinRetryAfter;
  if (v > kMaxRetryAfter) return kMaxRetryAfter;
  return static_cast<int>(v);
}

// Whole text an optionally signed decimal integer; huge values saturate.
bool parseDecimal(std::string_view s, long long& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v < 1'000'000'000'000LL) v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

int indexOf(std::string_view word, const std::array<std::string_view, 12>& names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == word) return static_cast<int>(i);
  }
  return -1;
}

bool twoDigits(std::string_view s, size_t at, int& out) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 MST": RFC 1123 with a zone abbreviation, read as UTC.
bool parseHttpDate(std::string_view s, std::chrono::system_clock::time_point& out) {
  static constexpr std::array<std::string_view, 12> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Fixed part: "Ddd, DD Mmm YYYY hh:mm:ss " is 26 characters.
  if (s.size() < 29) return false;
  if (indexOf(s.substr(0, 3), kDays, 7) < 0 || s.substr(3, 2) != ", ") return false;
  int day, hour, minute, second;
  if (!twoDigits(s, 5, day) || s[7] != ' ') return false;
  int month = indexOf(s.substr(8, 3), kMonths, 12);
  if (month < 0 || s[11] != ' ') return false;
  int year = 0;
  for (size_t i = 12; i < 16; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    year = year * 10 + (s[i] - '0');
  }
  if (s[16] != ' ' || !twoDigits(s, 17, hour) || s[19] != ':' || !twoDigits(s, 20, minute) || s[22] != ':' ||
      !twoDigits(s, 23, second) || s[25] != ' ')
    return false;
  std::string_view zone = s.substr(26);
  if (zone.size() < 3 || zone.size() > 5) return false;
  for (char c : zone) {
    if (c < 'A' || c > 'Z') return false;
  }
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return false;
  out = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return true;
}

}  // namespace

std::span<const FailureCodeInfo> failureCodeTable() { return kCodes; }

std::string failureMessage(std::string_view code, int status) {
  if (status != 0) {
    return "Service request failed (HTTP " + std::to_string(status) + "). Please try again.";
  }
  for (const auto& row : kCodes) {
    if (row.code == code && !row.message.empty()) return std::string(row.message);
  }
  return std::string(kDefaultFailureMessage);
}

Err makeFailure(Failure f, Err cause) {
  std::string message = f.Error();
  return Err::withDetail(std::make_shared<const Failure>(std::move(f)), std::move(message), std::move(cause));
}

Err makeFailure(std::string_view code, std::string_view stage, int status) {
  Failure f;
  f.Code = code;
  f.Stage = stage;
  f.Status = status;
  return makeFailure(std::move(f));
}

const Failure* findFailure(const Err& err) noexcept { return as<Failure>(err); }

int retryAfterSeconds(std::string_view header, std::chrono::system_clock::time_point now) {
  long long n = 0;
  if (parseDecimal(header, n)) return clampRetry(n);
  std::chrono::system_clock::time_point at;
  if (parseHttpDate(header, at)) {
    if (at <= now) return kMinRetryAfter;
    auto ahead = std::chrono::ceil<std::chrono::seconds>(at - now);
    return clampRetry(ahead.count());
  }
  return kUnreadableRetryAfter;
}

}  // namespace kv
