#include "host/desktop/store/bypass.h"

#include <array>
#include <set>

namespace kv::desktop {

const ErrTag errInvalidBypassRules{
    "Invalid bypass rules. Use up to 32 IP addresses or subnets; tunnel, DNS and special addresses cannot be excluded."};

namespace {

constexpr std::size_t kMaxPrefixText = 64;

// Special ranges and the tunnel's own subnets: a rule may not overlap any of them.
const std::vector<IpPrefix>& reservedRanges() {
  static const std::vector<IpPrefix> ranges = [] {
    std::vector<IpPrefix> v;
    for (const char* text : {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/3", "10.77.0.0/24", "::/96",
                             "::ffff:0:0/96", "fe80::/10", "ff00::/8", "fd77:7674::/120"}) {
      v.push_back(*IpPrefix::parse(text));
    }
    return v;
  }();
  return ranges;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Err invalid() { return Err::make(errInvalidBypassRules); }

}  // namespace

Result<IpPrefix> parseBypassPrefix(std::string_view text) {
  if (text.empty() || text.size() > kMaxPrefixText || isSpace(text.front()) || isSpace(text.back()) ||
      text.find('%') != std::string_view::npos) {
    return invalid();
  }
  std::optional<IpPrefix> prefix;
  if (text.find('/') == std::string_view::npos) {
    if (auto addr = IpAddr::parse(text)) prefix = IpPrefix(*addr, addr->bitLen());
  } else {
    prefix = IpPrefix::parse(text);
  }
  if (!prefix || !prefix->valid() || prefix->addr().is4in6()) return invalid();
  if (prefix->bits() < (prefix->addr().is4() ? 8 : 16)) return invalid();
  IpPrefix masked = prefix->masked();
  for (const auto& r : reservedRanges()) {
    if (masked.overlaps(r)) return invalid();
  }
  return masked;
}

Result<BypassSettings> BypassSettings::Validate(std::span<const IpAddr> protectedAddrs) const {
  if (Rules.size() > kMaxBypassRules) return invalid();
  BypassSettings out{Enabled, {}, ChinaMainland};
  std::set<std::string> seen;
  for (const auto& rule : Rules) {
    auto prefix = parseBypassPrefix(rule.Prefix);
    if (!prefix) return prefix.error();
    if (Enabled && rule.Enabled) {
      for (const auto& a : protectedAddrs) {
        if (prefix->contains(a)) return invalid();
      }
    }
    std::string canonical = prefix->toString();
    // Two rules naming one subnet would make the stored list ambiguous to edit.
    if (!seen.insert(canonical).second) return invalid();
    out.Rules.push_back({std::move(canonical), rule.Enabled});
  }
  return out;
}

BypassRead decodeBypass(std::string_view text) {
  BypassRead r;
  auto fail = [&r] {
    r.error = invalid();
    return r;
  };
  if (text.size() > kMaxBypassText) return fail();
  auto doc = parseJson(text, kMaxBypassText);
  if (!doc || !doc->is_object()) return fail();
  const Json& obj = *doc;
  if (obj.size() < 2 || obj.size() > 3 || !obj.contains("enabled") || !obj.contains("rules")) return fail();
  if (obj.size() == 3 && !obj.contains("chinaMainland")) return fail();

  const Json& enabled = obj["enabled"];
  if (!enabled.is_boolean()) return fail();
  r.settings.Enabled = enabled.get<bool>();

  const Json& rules = obj["rules"];
  if (!rules.is_array() || rules.size() > kMaxBypassRules) return fail();
  for (const Json& rule : rules) {
    if (!rule.is_object() || rule.size() != 2 || !rule.contains("prefix") || !rule.contains("enabled")) return fail();
    const Json& prefix = rule["prefix"];
    const Json& on = rule["enabled"];
    if (!prefix.is_string() || !on.is_boolean()) return fail();
    r.settings.Rules.push_back({prefix.get<std::string>(), on.get<bool>()});
  }

  if (auto it = obj.find("chinaMainland"); it != obj.end()) {
    if (!it->is_boolean()) return fail();
    r.settings.ChinaMainland = it->get<bool>();
  }

  auto valid = r.settings.Validate();
  if (!valid) {
    r.error = valid.error();
    return r;
  }
  r.settings = std::move(*valid);
  return r;
}

OrderedJson bypassJson(const BypassSettings& s) {
  OrderedJson rules = OrderedJson::array();
  for (const auto& rule : s.Rules) {
    OrderedJson row;
    row["prefix"] = rule.Prefix;
    row["enabled"] = rule.Enabled;
    rules.push_back(std::move(row));
  }
  OrderedJson out;
  out["enabled"] = s.Enabled;
  out["rules"] = std::move(rules);
  out["chinaMainland"] = s.ChinaMainland;
  return out;
}

}  // namespace kv::desktop
