#include "host/platform/route_table.h"

#include "host/base/json.h"

namespace kv::platform {

const ErrTag errRouteApiUnavailable{"route API unavailable"};
const ErrTag errInterfaceSnapshotFailed{"interface snapshot failed"};
const ErrTag errInvalidInterfaceSnapshot{"invalid interface snapshot"};
const ErrTag errRouteSnapshotFailed{"route snapshot failed"};
const ErrTag errRouteTableCapacity{"route table capacity exceeded"};
const ErrTag errRouteCreationFailed{"route creation failed"};
const ErrTag errRouteLookupFailed{"route lookup failed"};
const ErrTag errRouteDeletionFailed{"route deletion failed"};
const ErrTag errRouteChangedBeforeCleanup{"route changed before cleanup"};
const ErrTag errRuleAhead{"a policy rule of another program is ahead of the tunnel's routes"};

std::vector<PolicyRule> sessionPolicyRules() {
  std::vector<PolicyRule> out;
  for (int family : {4, 6}) {
    out.push_back({family, kSessionRulePriority, kSessionRouteTable});
    out.push_back({family, kSessionRulePriority + 1, 254});  // RT_TABLE_MAIN
  }
  return out;
}

namespace {
// The system command routine never hands over more output than this.
constexpr std::size_t kMaxInterfaceOutput = 1'000'000;

bool readUint32(const Json& obj, const char* key, std::uint32_t& out) {
  auto it = obj.find(key);
  std::uint64_t v = 0;
  if (it == obj.end() || !readUint64(*it, v) || v > 0xffff'ffffu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}
}  // namespace

std::vector<std::string> interfaceQueryEnvironment(const std::string& systemDir, const std::string& windowsDir) {
  const std::string drive = windowsDir.size() >= 2 && windowsDir[1] == ':' ? windowsDir.substr(0, 2) : "C:";
  const std::string powershell = systemDir + "\\WindowsPowerShell\\v1.0";
  return {
      "ComSpec=" + systemDir + "\\cmd.exe",
      "PATH=" + systemDir + ";" + windowsDir + ";" + systemDir + "\\Wbem;" + powershell,
      "PATHEXT=.COM;.EXE;.BAT;.CMD",
      "PSModulePath=" + powershell + "\\Modules",
      "SystemDrive=" + drive,
      "SystemRoot=" + windowsDir,
      "TEMP=" + windowsDir + "\\Temp",
      "TMP=" + windowsDir + "\\Temp",
      "windir=" + windowsDir,
  };
}

Result<std::map<InterfaceKey, InterfaceFacts>> parseInterfaceFacts(std::string_view json) {
  auto doc = parseJson(json, kMaxInterfaceOutput);
  if (!doc || !doc->is_array() || doc->size() > kMaxInterfaceFacts) return Err::make(errInvalidInterfaceSnapshot);
  std::map<InterfaceKey, InterfaceFacts> facts;
  for (const auto& entry : *doc) {
    if (!entry.is_object()) return Err::make(errInvalidInterfaceSnapshot);
    InterfaceKey key;
    InterfaceFacts f;
    auto family = entry.find("family");
    auto connected = entry.find("connected");
    if (!readUint32(entry, "index", key.index) || !readUint32(entry, "metric", f.metric) ||
        family == entry.end() || !family->is_string() || connected == entry.end() || !connected->is_boolean()) {
      return Err::make(errInvalidInterfaceSnapshot);
    }
    key.v4 = family->get_ref<const std::string&>() == "IPv4";
    f.connected = connected->get<bool>();
    facts[key] = f;
  }
  return facts;
}

}  // namespace kv::platform
