// Checks of the Windows backend that wine can run: data protection, the installer mutex, the
// lock file, the folder rule and replace-by-move. Exits non-zero on the first broken check.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/files.h"
#include "host/platform/folder.h"
#include "host/platform/installer_mutex.h"
#include "host/platform/interfaces.h"
#include "host/platform/protect.h"
#include "host/platform/stdio.h"

namespace fs = std::filesystem;
using namespace kv::platform;

namespace {

// The counters are plain ints because check() runs on main's thread alone; the threads in
// checkStdio() only store an error, which is checked after the join.
int passed = 0;
int failures = 0;

// A failed check is printed and counted but does not end the run, so a value that may be absent
// needs its own guard at the place where it is used.
void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  // The conditional gives the counter itself, not a copy, so the increment lands on the chosen
  // one.
  ++(ok ? passed : failures);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Looks for leftovers of replaceFile(), whose temporary files start with the prefix passed to it
// below. rfind from position 0 matches only at the start of a name, so identity.lock and
// identity.dpapi do not count.
bool onlyTarget(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().wstring().rfind(L".identity-", 0) == 0) return false;
  }
  return true;
}

// Standard input and output as anonymous pipes that nobody serves: a read or a write blocks until
// close() or interrupt() wakes it, whichever order the two threads happen to run in.
void checkStdio() {
  HANDLE inRead, inWrite, outRead, outWrite;
  CreatePipe(&inRead, &inWrite, nullptr, 0);
  CreatePipe(&outRead, &outWrite, nullptr, 4096);
  SetStdHandle(STD_INPUT_HANDLE, inRead);
  // Only handles looked up after this point are redirected. printf in check() keeps its old
  // destination, because the C runtime took its handle at startup.
  SetStdHandle(STD_OUTPUT_HANDLE, outWrite);

  DWORD n = 0;
  WriteFile(inWrite, "hello\n", 6, &n, nullptr);
  auto in = openStandardInput();
  char buf[64];
  auto got = in->read(buf);
  check(got.ok() && std::string(buf, *got) == "hello\n", "standard input reads what the pipe holds");
  kv::Err readErr;
  // The pipe is empty again and inWrite is still open, so this read gets neither data nor an end
  // of file; only close() can finish it.
  std::thread reader([&] {
    auto r = in->read(buf);
    readErr = r ? kv::Err() : r.error();
  });
  in->close();
  reader.join();
  check(kv::is(readErr, kv::errClosedPipe), "close wakes a blocked read");

  auto out = openStandardOutput();
  check(!out->write(std::string_view("ok\n")), "standard output writes");
  char small[8] = {};
  ReadFile(outRead, small, 3, &n, nullptr);
  check(n == 3 && std::string(small, 3) == "ok\n", "the reader sees the line");
  kv::Err writeErr;
  std::thread writer([&] {
    // 1 MiB is far more than the 4,096 bytes asked for above, and nobody reads any longer, so the
    // write cannot complete by itself.
    std::string big(1 << 20, 'x');
    writeErr = out->write(big);
  });
  out->interrupt();
  writer.join();
  check(kv::is(writeErr, kv::errClosedPipe), "interrupt fails a blocked write");
  check(kv::is(out->write(std::string_view("late")), kv::errClosedPipe), "writes after interrupt fail");
  out.reset();
  in.reset();
  CloseHandle(inWrite);
  CloseHandle(outRead);
}

}  // namespace

int main() {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // The process id keeps runs side by side apart, and the remove_all clears what an earlier
  // process with the same id may have left.
  const fs::path root = fs::path(tmp) / ("kv-windows-check-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  // Must come before hostDataFolder(), or the checks would work in the user's real data folder.
  SetEnvironmentVariableW(L"APPDATA", root.c_str());

  auto folder = hostDataFolder();
  check(folder && *folder == root / "Ferrowind" / "Kestrova" / "Windows", "data folder follows APPDATA");
  check(folder && !createPrivateFolder(*folder) && fs::is_directory(*folder), "data folder created with parents");
  check(folder && !createPrivateFolder(*folder), "existing folder is no error");

  const auto secret = bytes("device key material");
  auto sealed = protectForUser(secret, "identity.dpapi");
  check(sealed.ok() && *sealed != secret, "protect gives an opaque blob");
  // Without a blob, an error result takes its place, so the next check fails instead of reading a
  // missing value.
  auto opened = sealed ? unprotectForUser(*sealed, "identity.dpapi") : kv::Result<std::vector<std::uint8_t>>(kv::Err::make("no blob"));
  check(opened.ok() && *opened == secret, "unprotect round trip");
  if (sealed) {
    auto damaged = *sealed;
    // Flips a single bit in the middle of the blob; the size stays the same.
    damaged[damaged.size() / 2] ^= 0x40;
    check(!unprotectForUser(damaged, "identity.dpapi").ok(), "damaged blob does not open");
  }

  // Both holders live until the end of main, so the named mutex still exists when it is probed
  // below.
  auto m1 = HoldInstallerMutex();
  auto m2 = HoldInstallerMutex();
  check(m1.ok() && m2.ok(), "mutex held twice without excluding");
  const std::wstring name(kInstallerMutexName.begin(), kInstallerMutexName.end());
  // OpenMutexW never creates a mutex, so a handle proves that one of this name already exists.
  HANDLE probe = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  check(probe != nullptr, "mutex visible to an installer");
  if (probe) CloseHandle(probe);

  const fs::path lockPath = *folder / "identity.lock";
  auto l1 = openExclusiveLockFile(lockPath);
  auto l2 = openExclusiveLockFile(lockPath);
  check(l1.ok() && !l2.ok(), "lock file excludes a second holder");
  check(!l2.ok() && kv::is(l2.error(), errLockHeld), "a held lock file is recognised");
  // The folder "no" does not exist, so the open fails for a reason other than a holder.
  auto l4 = openExclusiveLockFile(*folder / "no" / "identity.lock");
  check(!l4.ok() && !kv::is(l4.error(), errLockHeld), "a lock file that cannot be opened is not a held one");
  if (l1) l1->close();
  auto l3 = openExclusiveLockFile(lockPath);
  check(l3.ok(), "lock file free again after close");

  const fs::path target = *folder / "identity.dpapi";
  check(!replaceFile(target, bytes("first"), ".identity-"), "replace creates the target");
  check(!replaceFile(target, bytes("second"), ".identity-"), "replace overwrites the target");
  auto read = readFileLimited(target, 100);
  check(read.ok() && *read == bytes("second"), "target holds the new content");
  auto limited = readFileLimited(target, 3);
  check(limited.ok() && limited->size() == 3, "read stops at its limit");
  check(!readFileLimited(*folder / "missing", 10).ok() &&
            kv::is(readFileLimited(*folder / "missing", 10).error(), errFileNotFound),
        "missing file is recognised");

  const fs::path blocked = *folder / "blocked";
  // A folder with something in it cannot be replaced by a file, which forces the move step to
  // fail.
  fs::create_directories(blocked / "inside");
  check(replaceFile(blocked, bytes("x"), ".identity-").ok() == false, "move over a folder fails");
  check(fs::is_directory(blocked / "inside") && onlyTarget(*folder), "failed move leaves no temporary file");

  // An open lock file could keep the final remove_all from clearing the folder.
  if (l3) l3->close();
  checkStdio();
  // The network watch's reading: every adapter with a name, the loopback one known as such.
  auto interfaces = listNetworkInterfaces();
  // Starts out false for an empty list, which would otherwise pass the loop without a single name
  // being looked at.
  bool named = interfaces.ok() && !interfaces->empty();
  bool loopback = false;
  if (interfaces.ok()) {
    for (const auto& i : *interfaces) {
      named = named && !i.name.empty();
      loopback = loopback || (i.loopback && !i.addresses.empty());
    }
  }
  check(named, "network interfaces are listed with their names");
  check(loopback, "the loopback interface is marked and has its address");
  std::error_code ec;
  // With an error code the cleanup does not throw, and a folder left behind does not change the
  // exit code.
  fs::remove_all(root, ec);
  std::printf("%d passed, %d failed\n", passed, failures);
  return failures == 0 ? 0 : 1;
}
