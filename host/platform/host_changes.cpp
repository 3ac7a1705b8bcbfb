#include "host/platform/host_changes.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>
#endif

#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/platform/files.h"
#include "host/platform/protect.h"

namespace kv::platform {
namespace {

constexpr std::size_t kMaxRecordText = 1'000'000;
constexpr std::size_t kMaxReversePathEntries = 256;
constexpr std::string_view kTempPrefix = ".identity-";  // the store's temporary name for protected files

std::filesystem::path recordPath(const std::filesystem::path& folder) {
  return folder / std::filesystem::path(std::string(kHostChangesFile));
}

bool readText(const Json& obj, const char* key, std::string& out, bool base64) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  if (!base64) {
    out = it->get<std::string>();
    return true;
  }
  auto bytes = base64Decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() > kMaxResolvConf) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

std::string b64(const std::string& s) {
  return base64Encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

#ifndef _WIN32
Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

std::string reversePathFile(const std::string& name) { return "/proc/sys/net/ipv4/conf/" + name + "/rp_filter"; }

Result<std::string> readWhole(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Err::make(errFileNotFound, "open " + path) : sysErr(errno, "open " + path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Err e = sysErr(errno, "read " + path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Err::make(path + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

// Writes `content` into the existing file, keeping its identity (a bind-mounted resolv.conf must
// stay the mounted file, and its owner, mode and links stay as they are).
Err writeInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_TRUNC);
  if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);  // a link to the real file
  if (fd < 0) return sysErr(errno, "open " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Err e = sysErr(errno, "write " + path);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;  // /proc files cannot be synced
  if (::close(fd) != 0 || !synced) return sysErr(errno, "write " + path);
  return {};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
#endif

// Puts back what is still as the session left it. Every entry is tried; the first error is kept.
Err restoreRecord(const HostChangeRecord& r) {
  Err first;
#ifndef _WIN32
  for (const auto& c : r.resolvConf) {
    auto now = readWhole(c.path, kMaxResolvConf);
    if (!now) {
      if (!is(now.error(), errFileNotFound) && !first) first = now.error();
      continue;
    }
    // Ours, or ours cut short by a failed write; anything else is another program's and stays.
    if (c.written.compare(0, now->size(), *now) != 0) continue;
    if (Err e = writeInPlace(c.path, c.original); e && !first) first = e;
  }
  for (const auto& c : r.reversePath) {
    auto now = readWhole(reversePathFile(c.interfaceName), 16);
    if (!now) continue;  // the interface is gone, and its setting with it
    if (trimmed(*now) != "2") continue;
    if (Err e = writeInPlace(reversePathFile(c.interfaceName), c.original + "\n"); e && !first) first = e;
  }
  for (const auto& rule : r.policyRules) {
    if (Err e = removePolicyRule(rule); e && !first) first = e;
  }
#else
  (void)r;
#endif
  return first;
}

}  // namespace

std::string encodeHostChanges(const HostChangeRecord& r) {
  OrderedJson doc;
  doc["pid"] = r.pid;
  auto& files = doc["resolvConf"] = OrderedJson::array();
  for (const auto& c : r.resolvConf) {
    files.push_back({{"path", c.path}, {"original", b64(c.original)}, {"written", b64(c.written)}});
  }
  auto& filters = doc["reversePath"] = OrderedJson::array();
  for (const auto& c : r.reversePath) filters.push_back({{"interface", c.interfaceName}, {"original", c.original}});
  if (!r.policyRules.empty()) {
    auto& rules = doc["policyRules"] = OrderedJson::array();
    for (const auto& rule : r.policyRules) {
      rules.push_back({{"family", rule.family}, {"priority", rule.priority}, {"table", rule.table}});
    }
  }
  return dumpJson(doc);
}

Result<HostChangeRecord> decodeHostChanges(std::string_view text) {
  const Err invalid = Err::make("invalid host change record");
  auto doc = parseJson(text, kMaxRecordText);
  if (!doc || !doc->is_object()) return invalid;
  HostChangeRecord r;
  std::int64_t pid = 0;
  auto p = doc->find("pid");
  if (p == doc->end() || !readInt64(*p, pid) || pid < 1 || pid > 0xffff'ffffLL) return invalid;
  r.pid = static_cast<std::uint32_t>(pid);
  auto files = doc->find("resolvConf");
  auto filters = doc->find("reversePath");
  if (files == doc->end() || !files->is_array() || files->size() > 1 || filters == doc->end() ||
      !filters->is_array() || filters->size() > kMaxReversePathEntries) {
    return invalid;
  }
  for (const auto& f : *files) {
    ResolvConfChange c;
    if (!f.is_object() || !readText(f, "path", c.path, false) || c.path.empty() || c.path[0] != '/' ||
        !readText(f, "original", c.original, true) || !readText(f, "written", c.written, true)) {
      return invalid;
    }
    r.resolvConf.push_back(std::move(c));
  }
  for (const auto& f : *filters) {
    ReversePathChange c;
    if (!f.is_object() || !readText(f, "interface", c.interfaceName, false) || !readText(f, "original", c.original, false)) {
      return invalid;
    }
    // The name becomes part of a /proc path and the value its content: nothing but what the
    // kernel itself would show.
    const bool nameOk = !c.interfaceName.empty() && c.interfaceName.size() < 16 && c.interfaceName != "." &&
                        c.interfaceName != ".." &&
                        std::all_of(c.interfaceName.begin(), c.interfaceName.end(), [](char ch) {
                          return ch > ' ' && ch != '/' && ch != ':' && ch != 0x7f;
                        });
    if (!nameOk || (c.original != "0" && c.original != "1" && c.original != "2")) return invalid;
    r.reversePath.push_back(std::move(c));
  }
  // Only the session's own rules: a record is never a way to remove another program's.
  if (auto rules = doc->find("policyRules"); rules != doc->end()) {
    const auto ours = sessionPolicyRules();
    if (!rules->is_array() || rules->size() > ours.size()) return invalid;
    for (const auto& v : *rules) {
      std::int64_t family = 0, priority = 0, table = 0;
      if (!v.is_object() || !v.contains("family") || !v.contains("priority") || !v.contains("table") ||
          !readInt64(v["family"], family) || !readInt64(v["priority"], priority) || !readInt64(v["table"], table)) {
        return invalid;
      }
      PolicyRule rule{static_cast<int>(family), static_cast<std::uint32_t>(priority), static_cast<std::uint32_t>(table)};
      if (std::find(ours.begin(), ours.end(), rule) == ours.end() || priority < 0 || table < 0) return invalid;
      r.policyRules.push_back(rule);
    }
  }
  return r;
}

HostChanges::HostChanges(std::filesystem::path folder, std::uint32_t pid) : file_(recordPath(folder)) {
  record_.pid = pid;
}

Err HostChanges::save() {
  std::string text = encodeHostChanges(record_);
  auto sealed = protectForUser({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kHostChangesFile);
  if (!sealed) return sealed.error();
  return replaceFile(file_, *sealed, kTempPrefix);
}

Err HostChanges::loosenReversePath(std::uint32_t index) {
#ifndef _WIN32
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return sysErr(errno, "interface " + std::to_string(index));
  std::lock_guard lock(mu_);
  for (const auto& c : record_.reversePath) {
    if (c.interfaceName == name) return {};
  }
  const std::string path = reversePathFile(name);
  auto now = readWhole(path, 16);
  if (!now) return now.error();
  const std::string value = trimmed(*now);
  // The kernel applies the larger of the interface's value and "all": strict is in effect when that
  // is 1, and an interface value of 2 makes it loose either way.
  auto all = readWhole(reversePathFile("all"), 16);
  const std::string allValue = all ? trimmed(*all) : "0";
  if (std::max(value, allValue) != "1") return {};  // off or loose already: nothing to change
  record_.reversePath.push_back({name, value});
  if (Err e = save()) {
    record_.reversePath.pop_back();
    return e;
  }
  return writeInPlace(path, "2\n");
#else
  (void)index;
  return {};
#endif
}

Err HostChanges::rewriteFile(const std::string& path, const std::string& content) {
#ifndef _WIN32
  std::lock_guard lock(mu_);
  if (record_.resolvConf.empty()) {
    auto original = readWhole(path, kMaxResolvConf);
    if (!original) return original.error();
    record_.resolvConf.push_back({path, *original, content});
  } else {
    record_.resolvConf.front().written = content;
  }
  if (Err e = save()) return e;
  return writeInPlace(path, content);
#else
  (void)path;
  (void)content;
  return Err::make("resolv.conf is not used on this system");
#endif
}

#ifndef _WIN32
namespace {
// A rule at the session's priorities or before them, other than the local table's, is consulted
// before the session's (the kernel keeps rules of one priority in the order they came).
Err foreignRuleAhead() {
  const auto ours = sessionPolicyRules();
  auto rules = policyRules();
  if (!rules) return rules.error();
  for (const auto& rule : *rules) {
    if (std::find(ours.begin(), ours.end(), rule) != ours.end()) continue;
    const bool local = rule.priority == 0 && rule.table == 255;  // RT_TABLE_LOCAL
    if (!local && rule.priority <= kSessionRulePriority + 1) {
      return Err::make(errRuleAhead, "a policy rule of another program is ahead of the tunnel's routes (priority " +
                                         std::to_string(rule.priority) + ", table " + std::to_string(rule.table) + ")");
    }
  }
  return {};
}
}  // namespace
#endif

Err HostChanges::checkRulesAhead() {
#ifndef _WIN32
  {
    std::lock_guard lock(mu_);
    if (record_.policyRules.empty()) return {};
  }
  return foreignRuleAhead();
#else
  return {};
#endif
}

Err HostChanges::putRulesAhead() {
#ifndef _WIN32
  std::lock_guard lock(mu_);
  if (!record_.policyRules.empty()) return {};
  if (Err e = foreignRuleAhead()) return e;
  const auto ours = sessionPolicyRules();
  record_.policyRules = ours;
  if (Err e = save()) {
    record_.policyRules.clear();
    return e;
  }
  for (const auto& rule : ours) {
    if (Err e = addPolicyRule(rule)) return e;
  }
#endif
  return {};
}

Err HostChanges::restore() {
  std::lock_guard lock(mu_);
  if (record_.resolvConf.empty() && record_.reversePath.empty() && record_.policyRules.empty()) return {};
  if (Err e = restoreRecord(record_)) return e;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return Err::fromCode(ec, "remove " + std::string(kHostChangesFile));
  record_.resolvConf.clear();
  record_.reversePath.clear();
  record_.policyRules.clear();
  return {};
}

Err restoreHostChanges(const std::filesystem::path& folder, std::uint32_t pid) {
  const auto path = recordPath(folder);
  auto file = readFileLimited(path, kMaxRecordText + 1);
  if (!file) return is(file.error(), errFileNotFound) ? Err() : file.error();
  auto plain = unprotectForUser(*file, kHostChangesFile);
  if (!plain) return plain.error().wrap(std::string(kHostChangesFile));
  auto record = decodeHostChanges({reinterpret_cast<const char*>(plain->data()), plain->size()});
  if (!record) return record.error();
  if (pid > 0 && record->pid != pid) return {};  // another host's
  if (Err e = restoreRecord(*record)) return e;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Err::fromCode(ec, "remove " + std::string(kHostChangesFile));
  return {};
}

}  // namespace kv::platform
