#pragma once
// Bypass planning: the effective prefix set (the enabled rules and, with the mainland-China
// switch, the country list) and the bypass route rows that send it out through the physical
// interface. Pure functions over copies of the settings and route rows.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/country/dataset.h"
#include "host/desktop/store/bypass.h"
#include "host/desktop/network/routes.h"

namespace kv::desktop {

// Where the country list comes from; the built-in one unless a test gives another.
using CountrySource = std::function<Result<const country::Dataset*>()>;

// The enabled rules' prefixes when bypass is on, else none. A rule that fails its check names
// nothing.
std::vector<IpPrefix> active(const BypassSettings& s);

// The active prefixes plus, with both switches on, every country prefix; sorted (IPv4 first, then
// by address, the shorter prefix first) and without prefixes that another one contains. Fails
// with the list's error when it is needed and unavailable.
Result<std::vector<IpPrefix>> effective(const BypassSettings& s, const CountrySource& countryList = country::Default);

// The bypass rows for the physical table (without the host's own routes) and the adapter
// `tunnelIndex`: one row through the best covering physical route for every effective prefix
// that the table does not route exactly already. Every active rule needs a physical cover; a
// country IPv6 prefix without one is left to the country route guard.
Result<std::vector<Route>> bypassRoutes(std::span<const Route> physical, std::uint32_t tunnelIndex,
                                        const BypassSettings& settings,
                                        const CountrySource& countryList = country::Default);

}  // namespace kv::desktop
