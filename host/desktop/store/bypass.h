#pragma once
// The user's bypass settings: which addresses leave outside the tunnel. Strict decoding, the
// rule checks, and their JSON form as stored in bypass.dpapi and sent to the UI.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/ip.h"
#include "host/base/json.h"
#include "host/base/result.h"

namespace kv::desktop {

// The one text of every rule or format breach.
extern const ErrTag errInvalidBypassRules;

inline constexpr std::size_t kMaxBypassRules = 32;
inline constexpr std::size_t kMaxBypassText = 16'384;  // bytes of settings JSON

struct BypassRule {
  std::string Prefix;  // canonical "address/bits" once validated
  bool Enabled = false;

  friend bool operator==(const BypassRule&, const BypassRule&) = default;
};

struct BypassSettings {
  bool Enabled = false;
  std::vector<BypassRule> Rules;
  bool ChinaMainland = false;

  // Checks every rule and returns the settings with each prefix in canonical text. With the
  // switch on, an enabled rule may not contain any of `protectedAddrs`.
  Result<BypassSettings> Validate(std::span<const IpAddr> protectedAddrs = {}) const;

  friend bool operator==(const BypassSettings&, const BypassSettings&) = default;
};

// Settings together with the error of reading them: readers report what they could decode (the
// defaults when nothing) beside the error.
struct BypassRead {
  BypassSettings settings;
  Err error;
};

// One rule's checks; the masked prefix.
Result<IpPrefix> parseBypassPrefix(std::string_view text);

// Strict reading: exactly "enabled" and "rules", optionally "chinaMainland", no nulls, rules of
// exactly "prefix" and "enabled"; then Validate without protected addresses.
BypassRead decodeBypass(std::string_view text);

// {"enabled", "rules": [{"prefix", "enabled"}...], "chinaMainland"} in that order.
OrderedJson bypassJson(const BypassSettings& s);

}  // namespace kv::desktop
