#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/base/encoding.h"
#include "host/platform/files.h"
#include "host/platform/folder.h"
#include "host/platform/installer_mutex.h"
#include "tests/platform/scoped_env.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test::namesStarting;
using test::readAll;
using test::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Folder, FollowsTheSharedRule) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::optional<std::string> want;  // none: an error
    const char* why;
  };
  const Case cases[] = {
      {"/a", "/x", "/h", "/a", "APPDATA wins where set"},
      {std::nullopt, "/x", "/h", "/x", "then XDG_CONFIG_HOME"},
      {"", "", "/h", "/h/.config", "empty values count as unset"},
      {std::nullopt, std::nullopt, "/h", "/h/.config", "then ~/.config"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "no folder at all"},
      {"relative/dir", std::nullopt, "/h", std::nullopt, "a relative folder is refused"},
      {std::nullopt, "rel", "/h", std::nullopt, "a relative XDG folder is refused"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto got = userConfigFolder();
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.why;
    if (c.want) {
      EXPECT_EQ(*got, fs::path(*c.want)) << c.why;
      EXPECT_EQ(*hostDataFolder(), fs::path(*c.want) / "Ferrowind" / "Kestrova" / "Linux") << c.why;
    }
  }
}

TEST(Folder, CreatesPrivateParentsAndRefusesAFileInTheWay) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b" / "c";
  ASSERT_FALSE(createPrivateFolder(dir));
  for (auto p : {tmp.path() / "a", tmp.path() / "a" / "b", dir}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_FALSE(createPrivateFolder(dir)) << "an existing folder is no error";
  test::writeAll(tmp.path() / "file", "x");
  EXPECT_TRUE(createPrivateFolder(tmp.path() / "file" / "sub"));
}

TEST(ReadFileLimited, NeverReadsPastTheLimitAndKnowsMissingFiles) {
  TempDir tmp;
  test::writeAll(tmp.path() / "big", std::string(200'000, 'x'));
  auto got = readFileLimited(tmp.path() / "big", 131'073);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 131'073u);
  EXPECT_EQ(readFileLimited(tmp.path() / "big", 1'000'000)->size(), 200'000u);
  auto missing = readFileLimited(tmp.path() / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is(missing.error(), errFileNotFound));
}

TEST(ReplaceFile, WritesOwnerOnlyAndLeavesNoTemporary) {
  TempDir tmp;
  const auto target = tmp.path() / "identity.dpapi";
  mode_t old = ::umask(0);  // the mode must not depend on the caller's umask
  Err first = replaceFile(target, bytes("first"), ".identity-");
  ::umask(old);
  ASSERT_FALSE(first);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(replaceFile(target, bytes("second"), ".identity-"));
  EXPECT_EQ(readAll(target), bytes("second"));
  EXPECT_TRUE(namesStarting(tmp.path(), ".identity-").empty());
}

TEST(ReplaceFile, FailuresKeepTheOldTargetAndRemoveTheTemporary) {
  TempDir tmp;
  // The move fails: the target is a folder that is not empty.
  const auto folder = tmp.path() / "busy";
  fs::create_directories(folder / "inside");
  EXPECT_TRUE(replaceFile(folder, bytes("x"), ".identity-"));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_TRUE(namesStarting(tmp.path(), ".identity-").empty());

  // The write fails half way: the file size limit stops it after a few bytes.
  const auto target = tmp.path() / "bypass.dpapi";
  ASSERT_FALSE(replaceFile(target, bytes("old content"), ".identity-"));
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Err e = replaceFile(target, std::vector<std::uint8_t>(4096, 'n'), ".identity-");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(e);
  EXPECT_EQ(readAll(target), bytes("old content"));
  EXPECT_TRUE(namesStarting(tmp.path(), ".identity-").empty());

  // No folder to create the temporary in.
  EXPECT_TRUE(replaceFile(tmp.path() / "no" / "file", bytes("x"), ".identity-"));
}

TEST(LockFile, ExcludesEveryOtherHolderAndIsNotInherited) {
  TempDir tmp;
  const auto path = tmp.path() / "identity.lock";
  auto first = openExclusiveLockFile(path);
  ASSERT_TRUE(first.ok());
  auto second = openExclusiveLockFile(path);
  ASSERT_FALSE(second.ok()) << "a second open in the same process";
  EXPECT_TRUE(is(second.error(), errLockHeld));
  auto elsewhere = openExclusiveLockFile(tmp.path() / "no" / "identity.lock");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_FALSE(is(elsewhere.error(), errLockHeld)) << "a lock that cannot be opened is not a held one";
  EXPECT_NE(::fcntl(static_cast<int>(first->native()), F_GETFD) & FD_CLOEXEC, 0);

  pid_t child = ::fork();
  if (child == 0) {
    // Another process cannot take it either, and never waits for it.
    int fd = ::open(path.c_str(), O_RDWR);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->close();
  first->close();  // once only
  EXPECT_TRUE(openExclusiveLockFile(path).ok());
  EXPECT_TRUE(fs::exists(path)) << "the lock file is never deleted";
}

TEST(InstallerMutex, NeverExcludesAHostButShowsAnInstallerOneRuns) {
  auto a = HoldInstallerMutex();
  auto b = HoldInstallerMutex();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  int probe = ::open(installerMutexPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "an installer's probe sees a running host";
  ::close(probe);
}

}  // namespace
}  // namespace kv::platform
