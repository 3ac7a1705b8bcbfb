#pragma once
// Changes a network session makes to the machine outside the adapter and the routes, which the
// adapter's removal does not undo. Windows makes none (netsh settings go with the adapter, pinning
// needs no filter change). Linux makes three: /etc/resolv.conf rewritten in place when
// systemd-resolved does not run; the physical interfaces' reverse-path filter loosened, so that
// replies to sockets pinned to a physical interface are not dropped while the split routes point
// the other way; and the session's policy rules (route_table.h), which put the session's table and
// the main table ahead of every other program's rule. Each is recorded in a recovery file of its own (protected for the user, beside the
// route journal) before it is made, so that the session's close, the watchdog and the next start
// all put the machine back; a value that another program changed since is left as it is.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/platform/route_table.h"

namespace kv::platform {

inline constexpr std::string_view kHostChangesFile = "network-recovery-linux.dpapi";
inline constexpr std::size_t kMaxResolvConf = 65'536;  // bytes of resolv.conf kept and restored

// What was changed, as the recovery file holds it.
struct ResolvConfChange {
  std::string path;      // the file rewritten
  std::string original;  // its content before
  std::string written;   // the content written
};
struct ReversePathChange {
  std::string interfaceName;
  std::string original;  // the filter's value before ("0", "1" or "2")
};
struct HostChangeRecord {
  std::uint32_t pid = 0;  // the host that made them
  std::vector<ResolvConfChange> resolvConf;  // at most one
  std::vector<ReversePathChange> reversePath;
  std::vector<PolicyRule> policyRules;  // the session's own rules, none else
};

std::string encodeHostChanges(const HostChangeRecord& r);
Result<HostChangeRecord> decodeHostChanges(std::string_view text);

// The changes of one session. Thread-safe.
class HostChanges {
 public:
  // `folder` is the user store's folder; `pid` the host's id.
  HostChanges(std::filesystem::path folder, std::uint32_t pid);

  // Loosens the reverse-path filter of the interface `index` (2, loose) unless it is loose or off
  // already. Linux only; elsewhere nothing.
  Err loosenReversePath(std::uint32_t index);
  // Replaces the content of `path` (in place: the file's identity stays, as bind mounts need) with
  // `content`, after recording its original. A second call replaces the content again and keeps the
  // first original.
  Err rewriteFile(const std::string& path, const std::string& content);
  // Adds the session's policy rules (Linux; elsewhere nothing), after recording them. A rule of
  // another program's at the same or an earlier priority, other than the local table's, would stay
  // ahead of them: errRuleAhead then, and nothing is added. A second call adds nothing.
  Err putRulesAhead();
  // errRuleAhead when a rule of another program's has come ahead of the session's rules since
  // (Linux; elsewhere, and before putRulesAhead, nothing).
  Err checkRulesAhead();
  // Puts back what is still as this session left it, and removes the recovery file.
  Err restore();

 private:
  Err save();
  std::mutex mu_;
  std::filesystem::path file_;
  HostChangeRecord record_;
};

// The recovery of a recovery file left behind: with `pid` above 0 only the file of that host; a
// missing file is nothing to do; one that cannot be read is an error and stays.
Err restoreHostChanges(const std::filesystem::path& folder, std::uint32_t pid);

}  // namespace kv::platform
