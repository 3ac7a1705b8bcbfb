// The route table through IP Helper. Its functions are looked up by name in the system's
// iphlpapi.dll at first use, so a host on a system without them still starts and reports
// "route API unavailable" when it needs them.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <string>

#include "host/platform/command.h"
#include "host/platform/route_table.h"
#include "host/platform/windows/ip_helper.h"
#include "host/platform/windows/win_text.h"

namespace kv::platform {
namespace {

// The host's own name for the row that IP Helper reads and writes.
using nativeRouteRow = MIB_IPFORWARD_ROW2;

using GetIpForwardTable2Fn = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
using FreeMibTableFn = VOID(WINAPI*)(PVOID);
using InitializeIpForwardEntryFn = VOID(WINAPI*)(PMIB_IPFORWARD_ROW2);
using CreateIpForwardEntry2Fn = DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*);
using DeleteIpForwardEntry2Fn = DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*);
using GetIpForwardEntry2Fn = DWORD(WINAPI*)(PMIB_IPFORWARD_ROW2);

constexpr DWORD kNotFound = 1168;  // ERROR_NOT_FOUND
constexpr ULONG kProtoNetmgmt = 3;  // MIB_IPPROTO_NETMGMT

struct IpHelper {
  GetIpForwardTable2Fn getTable = nullptr;
  FreeMibTableFn freeTable = nullptr;
  InitializeIpForwardEntryFn initEntry = nullptr;
  CreateIpForwardEntry2Fn createEntry = nullptr;
  DeleteIpForwardEntry2Fn deleteEntry = nullptr;
  GetIpForwardEntry2Fn getEntry = nullptr;

  bool canRead() const { return getTable && freeTable; }
  bool canChange() const { return initEntry && createEntry && deleteEntry && getEntry; }
};

const IpHelper& ipHelper() {
  static const IpHelper api = [] {
    IpHelper a;
    a.getTable = win::ipHelperFunction<GetIpForwardTable2Fn>("GetIpForwardTable2");
    a.freeTable = win::ipHelperFunction<FreeMibTableFn>("FreeMibTable");
    a.initEntry = win::ipHelperFunction<InitializeIpForwardEntryFn>("InitializeIpForwardEntry");
    a.createEntry = win::ipHelperFunction<CreateIpForwardEntry2Fn>("CreateIpForwardEntry2");
    a.deleteEntry = win::ipHelperFunction<DeleteIpForwardEntry2Fn>("DeleteIpForwardEntry2");
    a.getEntry = win::ipHelperFunction<GetIpForwardEntry2Fn>("GetIpForwardEntry2");
    return a;
  }();
  return api;
}

SOCKADDR_INET nativeAddress(const IpAddr& a) {
  SOCKADDR_INET s;
  std::memset(&s, 0, sizeof s);
  if (a.is4()) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.data(), 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.data(), 16);
  }
  return s;
}

std::optional<IpAddr> parseNativeAddress(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &s.Ipv4.sin_addr, 4);
    return IpAddr::v4(b);
  }
  if (s.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &s.Ipv6.sin6_addr, 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;  // unknown route family
}

// A live row as the host reads it; none for a row it cannot express.
std::optional<RouteRow> rowRoute(const nativeRouteRow& row) {
  auto dst = parseNativeAddress(row.DestinationPrefix.Prefix);
  auto hop = parseNativeAddress(row.NextHop);
  if (!dst || !hop || dst->is4() != hop->is4()) return std::nullopt;
  IpPrefix prefix(*dst, row.DestinationPrefix.PrefixLength);
  if (!prefix.valid()) return std::nullopt;
  return RouteRow{prefix.masked(), row.InterfaceIndex, *hop, row.Metric};
}

void fillRow(nativeRouteRow& row, const RouteRow& r) {
  row.InterfaceLuid.Value = 0;
  row.InterfaceIndex = r.index;
  row.DestinationPrefix.Prefix = nativeAddress(r.prefix.addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(r.prefix.bits());
  row.NextHop = nativeAddress(r.nextHop);
  row.SitePrefixLength = 0;
  row.Metric = r.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(kProtoNetmgmt);
  row.Loopback = FALSE;
  row.AutoconfigureAddress = FALSE;
  row.Publish = FALSE;
  row.Immortal = TRUE;
}

bool validRow(const RouteRow& r) {
  return r.prefix.valid() && r.nextHop.valid() && r.prefix.addr().is4() == r.nextHop.is4();
}

// Every interface's metric and connection state per family, as one compact JSON array (an array
// even for one interface), UTF-8 without a byte-order mark.
constexpr const char* kInterfaceQuery =
    R"ps($ErrorActionPreference='Stop';[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);)ps"
    R"ps($rows=@(Get-NetIPInterface | Select-Object @{n='index';e={$_.InterfaceIndex}},)ps"
    R"ps(@{n='family';e={$_.AddressFamily.ToString()}},@{n='metric';e={$_.InterfaceMetric}},)ps"
    R"ps(@{n='connected';e={$_.ConnectionState -eq 'Connected'}});ConvertTo-Json -InputObject $rows -Compress)ps";

std::wstring windowsFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows";
  return std::wstring(buf, n);
}

Result<std::string> interfaceQueryOutput(const Context& ctx, Clock& clock) {
  auto dir = systemDirectory();
  if (!dir) return Err::make(errInterfaceSnapshotFailed);
  // The query runs elevated: it gets an environment of the system's folders only, so that no
  // module of a user-writable module path and nothing of the host's own folders is loaded into it.
  CommandOptions options;
  options.environment = interfaceQueryEnvironment(*dir, win::narrow(windowsFolder()));
  options.workingDirectory = *dir;
  ToolRun tool = runSystemTool(ctx, clock, "WindowsPowerShell\\v1.0\\powershell.exe",
                               {"-NoProfile", "-NonInteractive", "-Command", kInterfaceQuery}, options);
  if (tool.run.error || tool.run.outputTooLarge) return Err::make(errInterfaceSnapshotFailed);
  return std::move(tool.run.output);
}

class WindowsRouteTable final : public RouteTable {
 public:
  explicit WindowsRouteTable(Clock& clock) : clock_(clock) {}

  Result<RouteSnapshot> snapshot(const Context& ctx) override {
    const IpHelper& api = ipHelper();
    if (!api.canRead()) return Err::make(errRouteApiUnavailable);
    auto output = interfaceQueryOutput(ctx, clock_);
    if (!output) return Err::make(errInterfaceSnapshotFailed);
    auto facts = parseInterfaceFacts(*output);
    if (!facts) return facts.error();

    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (api.getTable(AF_UNSPEC, &table) != NO_ERROR || table == nullptr) return Err::make(errRouteSnapshotFailed);
    struct Free {
      const IpHelper& api;
      PMIB_IPFORWARD_TABLE2 t;
      ~Free() { api.freeTable(t); }
    } release{api, table};
    if (table->NumEntries > kMaxRouteRows) return Err::make(errRouteTableCapacity);

    RouteSnapshot snap;
    snap.interfaces = std::move(*facts);
    snap.rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      if (ctx.done()) return ctx.err();
      if (auto row = rowRoute(table->Table[i])) snap.rows.push_back(std::move(*row));
    }
    return snap;
  }

  Err add(const RouteRow& r) override {
    const IpHelper& api = ipHelper();
    if (!api.canChange()) return Err::make(errRouteApiUnavailable);
    if (!validRow(r)) return Err::make(errRouteCreationFailed);
    nativeRouteRow row;
    api.initEntry(&row);
    fillRow(row, r);
    if (api.createEntry(&row) != NO_ERROR) return Err::make(errRouteCreationFailed);
    return {};
  }

  Result<std::optional<RouteRow>> find(const RouteRow& key) override {
    const IpHelper& api = ipHelper();
    if (!api.canChange()) return Err::make(errRouteApiUnavailable);
    if (!validRow(key)) return Err::make(errRouteLookupFailed);
    nativeRouteRow row;
    api.initEntry(&row);
    fillRow(row, key);
    // Windows finds the row by interface, destination and next hop and fills in the rest.
    const DWORD rc = api.getEntry(&row);
    if (rc == kNotFound) return std::optional<RouteRow>();
    if (rc != NO_ERROR) return Err::make(errRouteLookupFailed);
    auto live = rowRoute(row);
    // A row that answers the lookup but cannot be read back is not the one the host planted.
    if (!live) return Err::make(errRouteChangedBeforeCleanup);
    return std::optional<RouteRow>(*live);
  }

  Err remove(const RouteRow& r) override {
    const IpHelper& api = ipHelper();
    if (!api.canChange()) return Err::make(errRouteApiUnavailable);
    if (!validRow(r)) return Err::make(errRouteDeletionFailed);
    nativeRouteRow row;
    api.initEntry(&row);
    fillRow(row, r);
    const DWORD rc = api.deleteEntry(&row);
    if (rc == NO_ERROR || rc == kNotFound) return {};
    return Err::make(errRouteDeletionFailed);
  }

  bool elevated() override { return platform::elevated(); }

 private:
  Clock& clock_;
};

}  // namespace

std::unique_ptr<RouteTable> newSystemRouteTable(Clock& clock) { return std::make_unique<WindowsRouteTable>(clock); }

RouteTable& systemRouteTable() {
  static WindowsRouteTable table(systemClock());
  return table;
}

}  // namespace kv::platform
