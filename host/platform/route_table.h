#pragma once
// The machine's route table: every row of both families, the facts of the interfaces the rows
// use, and adding or removing one row. Each call is independent and holds no state between calls;
// the calls block (system calls, on Windows a PowerShell run), so they belong on a blocking
// thread, never on an I/O thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::platform {

// One unicast row of the main table, or of the session's own table (`ahead`).
struct RouteRow {
  IpPrefix prefix;  // masked to its length
  std::uint32_t index = 0;  // interface index
  IpAddr nextHop;           // the unspecified address of the prefix's family when on-link
  std::uint32_t metric = 0;
  // Linux: a row of kSessionRouteTable, which the session's policy rule has the kernel consult
  // before the main table, so that it wins over a row of the same prefix there whatever that row's
  // metric. Windows has one table and no such rule: the flag is ignored there.
  bool ahead = false;

  friend bool operator==(const RouteRow&, const RouteRow&) = default;
};

// Whether rows planted with `ahead` are consulted before every row of the main table, whatever
// the length of either (Linux's policy rules); Windows has one table, where the longest prefix and
// then the lowest metric win.
#ifdef _WIN32
inline constexpr bool kAheadRowsConsultedFirst = false;
#else
inline constexpr bool kAheadRowsConsultedFirst = true;
#endif

struct InterfaceKey {
  std::uint32_t index = 0;
  bool v4 = false;
  friend auto operator<=>(const InterfaceKey&, const InterfaceKey&) = default;
};

// Windows keeps a metric and a connection state per interface and family. Linux has no interface
// metric (a route's priority alone orders the rows), so its backend reports 0 for every
// interface, and "connected" for a link that is up and has its carrier (IFF_UP and IFF_RUNNING).
struct InterfaceFacts {
  std::uint32_t metric = 0;
  bool connected = false;
};

struct RouteSnapshot {
  std::vector<RouteRow> rows;  // table order; rows the host cannot express are left out
  std::map<InterfaceKey, InterfaceFacts> interfaces;
};

inline constexpr std::size_t kMaxRouteRows = 65'536;
inline constexpr std::size_t kMaxInterfaceFacts = 2'000;

extern const ErrTag errRouteApiUnavailable;       // "route API unavailable"
extern const ErrTag errInterfaceSnapshotFailed;   // "interface snapshot failed"
extern const ErrTag errInvalidInterfaceSnapshot;  // "invalid interface snapshot"
extern const ErrTag errRouteSnapshotFailed;       // "route snapshot failed"
extern const ErrTag errRouteTableCapacity;        // "route table capacity exceeded"
extern const ErrTag errRouteCreationFailed;       // "route creation failed"
extern const ErrTag errRouteLookupFailed;         // "route lookup failed"
extern const ErrTag errRouteDeletionFailed;       // "route deletion failed"
extern const ErrTag errRouteChangedBeforeCleanup;  // "route changed before cleanup"

class RouteTable {
 public:
  virtual ~RouteTable() = default;

  // The whole table (more than kMaxRouteRows rows: errRouteTableCapacity) with the facts of the
  // interfaces; `ctx` ending stops it with its error.
  virtual Result<RouteSnapshot> snapshot(const Context& ctx) = 0;
  // Plants `row` as a static, persistent route (errRouteCreationFailed).
  virtual Err add(const RouteRow& row) = 0;
  // The live row with the interface, prefix and next hop of `key`, whatever its metric; none when
  // there is no such row (errRouteLookupFailed when the table cannot be asked). Where several rows
  // share those three (Linux keeps one per metric), the one with `key`'s metric is preferred. A row
  // that answers the lookup but cannot be read back is errRouteChangedBeforeCleanup.
  virtual Result<std::optional<RouteRow>> find(const RouteRow& key) = 0;
  // Removes exactly `row`, metric included; a row that is already gone is a success
  // (errRouteDeletionFailed otherwise).
  virtual Err remove(const RouteRow& row) = 0;
  // Removes exactly `row` when the table holds it: true when it was removed, false when the table
  // holds no such row (nothing changed then). A table that can delete by the whole row at once
  // (rtnetlink) needs no lookup for a row that is still there, so that removing thousands of rows
  // does not read the table once per row; elsewhere the lookup comes first.
  virtual Result<bool> removeExisting(const RouteRow& row) {
    auto live = find(row);
    if (!live) return live.error();
    if (!*live || **live != row) return false;
    if (Err e = remove(row)) return e;
    return true;
  }
  // Whether this process may change the table: an elevated process on Windows, root or
  // CAP_NET_ADMIN on Linux.
  virtual bool elevated() = 0;
};

// Linux policy routing. The session's own table, and the session's rules: one to that table and
// one to the main table, for each family, at priorities ahead of every rule but the local table's,
// so that no rule of another program's between them and the main table's own rule (a table with a
// default route of its own, say) takes the session's traffic past its routes.
inline constexpr std::uint32_t kSessionRouteTable = 5199;
inline constexpr std::uint32_t kSessionRulePriority = 1;  // the session table's; the main table's is the next
struct PolicyRule {
  int family = 4;  // 4 or 6
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};
// The session's four rules, in the order they are added.
std::vector<PolicyRule> sessionPolicyRules();
extern const ErrTag errRuleAhead;  // "a policy rule of another program is ahead of the tunnel's routes"
// Every rule of both families (Linux; elsewhere none).
Result<std::vector<PolicyRule>> policyRules();
// Adds `rule` (one that exists already counts as added), removes it (one already gone counts as
// removed). Linux only.
Err addPolicyRule(const PolicyRule& rule);
Err removePolicyRule(const PolicyRule& rule);

// The machine's table through the system's own interface (rtnetlink, IP Helper).
RouteTable& systemRouteTable();
// The same with `clock` timing the Windows interface query's limit.
std::unique_ptr<RouteTable> newSystemRouteTable(Clock& clock);

// The whole environment of the Windows interface query: the system's folders only, and a module
// path of the system's own modules (a module planted in a user-writable module path would run
// elevated). NAME=value entries in byte order of their names.
std::vector<std::string> interfaceQueryEnvironment(const std::string& systemDir, const std::string& windowsDir);

// The interface facts as the Windows interface query prints them: a JSON array of at most
// kMaxInterfaceFacts objects with "index", "family" ("IPv4" or "IPv6"), "metric" and "connected";
// a later object with the same key replaces an earlier one. Anything else is
// errInvalidInterfaceSnapshot.
Result<std::map<InterfaceKey, InterfaceFacts>> parseInterfaceFacts(std::string_view json);

}  // namespace kv::platform
