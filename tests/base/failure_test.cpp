#include "host/base/failure.h"

#include <set>

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono;

TEST(Failure, CodeTableIsWellFormed) {
  std::set<std::string_view> seen;
  for (const auto& row : failureCodeTable()) {
    EXPECT_TRUE(seen.insert(row.code).second) << "duplicate " << row.code;
    ASSERT_FALSE(row.code.empty());
    for (char c : row.code) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << row.code;
    std::string expected = row.message.empty() ? std::string(kDefaultFailureMessage) : std::string(row.message);
    EXPECT_EQ(failureMessage(row.code, 0), expected) << row.code;
  }
}

TEST(Failure, MessageComesFromStatusOrCode) {
  struct Case {
    const char* code;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"busy", 0, "Unable to complete the request. Check your connection and retry."},
      {"busy", 503, "Service request failed (HTTP 503). Please try again."},
      {"address_migration_pending", 409, "Service request failed (HTTP 409). Please try again."},
      {"node_required", 0, "Choose an available location before connecting."},
      {"no_such_code", 0, "Unable to complete the request. Check your connection and retry."},
      {"identity_unavailable", 0, "Device identity could not be opened. Saved data has been preserved."},
  };
  for (const auto& c : cases) {
    Failure f;
    f.Code = c.code;
    f.Status = c.status;
    EXPECT_EQ(f.Error(), c.message) << c.code << " " << c.status;
    EXPECT_EQ(makeFailure(f).message(), c.message);
  }
}

TEST(Failure, RetryAfterSeconds) {
  // Tue, 15 Dec 2026 09:00:00.800 UTC
  const auto now = sys_days(year(2026) / 12 / 15) + hours(9) + milliseconds(800);
  struct Case {
    const char* header;
    int seconds;
  };
  const Case cases[] = {
      {"0", 1},
      {"-5", 1},
      {"45", 45},
      {"+45", 45},
      {"3600", 300},
      {"99999999999999999999999", 300},
      {" 45", 60},
      {"45 ", 60},
      {"soon", 60},
      {"", 60},
      {"Tue, 15 Dec 2026 09:01:31 GMT", 91},  // 90.2 s ahead rounds up
      {"Tue, 15 Dec 2026 08:00:00 GMT", 1},   // in the past
      {"Tue, 15 Dec 2026 12:00:00 UTC", 300},
      {"Tue, 15 Dec 2026 09:00:10 PST", 10},  // zone abbreviations read as UTC
      {"Tue, 15 Dec 2026 09:00:10 +0000", 60},
      {"Tue, 5 Dec 2026 09:00:10 GMT", 60},
      {"Tue, 31 Feb 2026 09:00:10 GMT", 60},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterSeconds(c.header, now), c.seconds) << "'" << c.header << "'";
}

}  // namespace
}  // namespace kv
