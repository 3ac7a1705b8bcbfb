#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <numeric>
#include <thread>

#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/desktop/store/device_key.h"
#include "host/desktop/store/user_store.h"
#include "host/platform/files.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/test_loop.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readAll;

bool identityUnavailable(const Err& e) {
  const Failure* f = findFailure(e);
  return f && f->Code == code::kIdentityUnavailable;
}

bool contains(const std::vector<std::uint8_t>& hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { use(userA_); }
  void use(const test::TempDir& root) { env_.set("APPDATA", root.path().string()); }
  fs::path dataFolder(const test::TempDir& root) const { return root.path() / "Ferrowind" / "Kestrova" / "Linux"; }
  fs::path identity() const { return dataFolder(userA_) / "identity.dpapi"; }

  test::TempDir userA_, userB_;
  test::ScopedEnv env_;
};

TEST_F(UserStoreTest, FirstOpenMakesAnIdentityThatLaterOpensKeep) {
  std::string id;
  {
    auto opened = OpenUserStore();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_TRUE(fs::exists(dataFolder(userA_) / "identity.lock"));
    EXPECT_TRUE(fs::exists(identity()));
    EXPECT_EQ(opened->store->directory(), dataFolder(userA_));
    EXPECT_FALSE(opened->registration || opened->pendingLease);
    auto did = deviceId(opened->key);
    ASSERT_TRUE(did.ok());
    EXPECT_EQ(did->size(), 64u);
    id = *did;

    auto second = OpenUserStore();
    ASSERT_FALSE(second.ok()) << "the lock admits one host at a time";
    EXPECT_TRUE(identityUnavailable(second.error()));
    opened->store->Close();
    opened->store->Close();
  }
  auto again = OpenUserStore();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*deviceId(again->key), id);
}

TEST_F(UserStoreTest, SaveKeepsRegistrationAndLeaseAndNoSecretIsReadable) {
  auto opened = OpenUserStore();
  ASSERT_TRUE(opened.ok());
  State st{opened->key, OrderedJson::parse(R"({"version":1,"deviceNumber":"n"})"),
           OrderedJson::parse(R"({"attemptId":"a"})")};
  ASSERT_FALSE(opened->store->Save(st));
  ASSERT_FALSE(opened->store->SaveBypass({true, {{"11.0.0.0/8", true}}, false}));
  opened->store->Close();

  auto again = OpenUserStore();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->key, opened->key);
  EXPECT_EQ(dumpJson(*again->registration), R"({"version":1,"deviceNumber":"n"})");
  EXPECT_EQ(dumpJson(*again->pendingLease), R"({"attemptId":"a"})");

  const std::string b64 = base64Encode(opened->key);
  for (const auto& e : fs::recursive_directory_iterator(userA_.path())) {
    if (!e.is_regular_file() || e.path().filename() == "user.key") continue;
    auto content = readAll(e.path());
    EXPECT_FALSE(contains(content, opened->key)) << e.path();
    EXPECT_FALSE(contains(content, asBytes(b64))) << e.path();
    EXPECT_FALSE(contains(content, asBytes("11.0.0.0/8"))) << e.path();
  }
}

TEST_F(UserStoreTest, DamagedOrForeignIdentityIsUnavailableAndNeverReplaced) {
  ASSERT_TRUE(OpenUserStore().ok());
  const auto good = readAll(identity());

  // The same identity file, protected by another user's key.
  use(userB_);
  ASSERT_TRUE(OpenUserStore().ok());
  const auto foreign = readAll(dataFolder(userB_) / "identity.dpapi");
  use(userA_);

  struct Case {
    std::string content;
    const char* why;
  };
  auto damaged = good;
  damaged[damaged.size() / 2] ^= 0x01;
  const Case cases[] = {
      {std::string(good.begin(), good.begin() + good.size() / 2), "truncated"},
      {"", "empty"},
      {std::string(damaged.begin(), damaged.end()), "corrupt"},
      {std::string(foreign.begin(), foreign.end()), "another user's"},
      {std::string(131'073, 'x'), "oversized"},
  };
  for (const auto& c : cases) {
    test::writeAll(identity(), c.content);
    auto opened = OpenUserStore();
    ASSERT_FALSE(opened.ok()) << c.why;
    EXPECT_TRUE(identityUnavailable(opened.error())) << c.why;
    EXPECT_EQ(readAll(identity()), std::vector<std::uint8_t>(c.content.begin(), c.content.end())) << c.why;
    EXPECT_TRUE(platform::openExclusiveLockFile(dataFolder(userA_) / "identity.lock").ok())
        << c.why << ": a failed open holds nothing";
  }
}

TEST_F(UserStoreTest, IdentityThatIsNotAValidStateIsUnavailable) {
  std::string realKey;
  {
    auto opened = OpenUserStore();
    ASSERT_TRUE(opened.ok());
    realKey = base64Encode(opened->key);
  }
  // Writes through the store's own protected-file writer, without holding the lock.
  UserStore writer(dataFolder(userA_), platform::OsHandle());
  const char* bad[] = {R"({"key":"not base64!"})", R"({"registration":{}})", R"({"key":"AAAA"})", R"([1])",
                       R"({"key":"KEY","registration":[]})", R"({"key":"KEY","pendingConnection":"x"})"};
  for (std::string text : bad) {
    if (auto at = text.find("KEY"); at != std::string::npos) text.replace(at, 3, realKey);
    const std::string shown = text;
    ASSERT_FALSE(writer.saveProtected(kIdentityFile, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}));
    const auto before = readAll(identity());
    auto again = OpenUserStore();
    ASSERT_FALSE(again.ok()) << shown;
    EXPECT_TRUE(identityUnavailable(again.error())) << shown;
    EXPECT_EQ(readAll(identity()), before) << shown;
  }
}

TEST_F(UserStoreTest, FolderErrorsAreNotFailures) {
  env_.set("APPDATA", "relative");
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  auto opened = OpenUserStore();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(findFailure(opened.error()), nullptr);
  test::writeAll(userA_.path() / "Ferrowind", "a file where the folder should be");
  use(userA_);
  opened = OpenUserStore();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(findFailure(opened.error()), nullptr);
}

TEST_F(UserStoreTest, BypassSettingsLoadSaveAndSizeRules) {
  auto opened = OpenUserStore();
  ASSERT_TRUE(opened.ok());
  UserStore& store = *opened->store;
  auto none = store.LoadBypass();
  EXPECT_FALSE(none.error) << "no file: defaults without error";
  EXPECT_EQ(none.settings, BypassSettings{});

  ASSERT_FALSE(store.SaveBypass({true, {{"2001:DB8::1", false}}, true}));
  auto loaded = store.LoadBypass();
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.settings, (BypassSettings{true, {{"2001:db8::1/128", false}}, true}));

  const auto file = store.directory() / "bypass.dpapi";
  const auto saved = readAll(file);
  EXPECT_TRUE(store.SaveBypass({true, {{"127.0.0.1", true}}, false})) << "invalid settings";
  EXPECT_EQ(readAll(file), saved) << "nothing written for invalid settings";

  // A file of exactly 32,768 bytes is read and unprotected (and fails there); one byte more is
  // refused by size with the bypass rules text.
  test::writeAll(file, std::string(32'768, 'x'));
  auto atLimit = store.LoadBypass();
  ASSERT_TRUE(atLimit.error);
  EXPECT_NE(atLimit.error.message(), errInvalidBypassRules.text);
  test::writeAll(file, std::string(32'769, 'x'));
  auto over = store.LoadBypass();
  EXPECT_EQ(over.error.message(), errInvalidBypassRules.text);
  EXPECT_EQ(over.settings, BypassSettings{});

  // Settings text that decodes but breaks a rule: the error beside what was read.
  std::string text = R"({"enabled":true,"rules":[{"prefix":"10.77.0.2","enabled":true}]})";
  ASSERT_FALSE(store.saveProtected(kBypassFile, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}));
  EXPECT_EQ(text, std::string(text.size(), '\0')) << "the plaintext is wiped";
  auto invalid = store.LoadBypass();
  EXPECT_EQ(invalid.error.message(), errInvalidBypassRules.text);
}

// Files may grow to `bytes` while it lives: a longer write fails with EFBIG, even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

TEST_F(UserStoreTest, FailedProtectedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  auto opened = OpenUserStore();
  ASSERT_TRUE(opened.ok());
  UserStore& store = *opened->store;
  const auto before = readAll(identity());
  auto plaintext = [] { return std::vector<std::uint8_t>(64, 'x'); };

  std::vector<std::uint8_t> tooBig(kMaxProtectedBytes + 1, 'x');
  EXPECT_EQ(store.saveProtected(kIdentityFile, tooBig).message(), "invalid protected state size");
  EXPECT_EQ(tooBig, std::vector<std::uint8_t>(tooBig.size(), 0));
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(store.saveProtected(kIdentityFile, empty).message(), "invalid protected state size");

  {
    FileSizeLimit limit(16);  // the temporary file is created, then its write fails
    auto text = plaintext();
    Err e = store.saveProtected(kIdentityFile, text);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("write"), std::string::npos) << e.message();
    EXPECT_EQ(text, std::vector<std::uint8_t>(text.size(), 0)) << "the plaintext is wiped on failure too";
  }
  EXPECT_EQ(readAll(identity()), before);
  EXPECT_TRUE(test::namesStarting(store.directory(), ".identity-").empty()) << "after a failed write";

  // A folder where the target should be: everything succeeds up to the move.
  const auto blocked = store.directory() / kBypassFile;
  fs::create_directories(blocked / "kept");
  auto text = plaintext();
  Err e = store.saveProtected(kBypassFile, text);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("rename"), std::string::npos) << e.message();
  EXPECT_TRUE(fs::is_directory(blocked / "kept")) << "the old target is intact";
  EXPECT_TRUE(test::namesStarting(store.directory(), ".identity-").empty()) << "after a failed move";
}

// A host killed during a protected write leaves its temporary behind: the next start that takes
// the lock removes every such file, and nothing else (nor anything while another host holds it).
TEST_F(UserStoreTest, TheNextStartRemovesTemporariesAKilledWriteLeft) {
  ASSERT_TRUE(OpenUserStore().ok());
  const fs::path folder = dataFolder(userA_);
  const char* stale[] = {".identity-1", ".identity-4039211877"};
  const char* kept[] = {".identity-", ".identity-12a", "identity-123", ".diagnostic-55", "x.identity-7"};
  for (const char* name : stale) std::ofstream(folder / name) << "sealed bytes";
  for (const char* name : kept) std::ofstream(folder / name) << "someone else's";

  {
    auto held = platform::openExclusiveLockFile(folder / "identity.lock");
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(OpenUserStore().ok());
    EXPECT_EQ(test::namesStarting(folder, ".identity-").size(), 4u) << "the lock's holder may still be writing";
  }
  auto opened = OpenUserStore();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  for (const char* name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(identity()));
}

// Runs retryOpenUserStore on a manual clock, moving the clock to each pause's end; `between` runs
// before each move with the number of pauses so far.
struct RetryRun {
  std::vector<Duration> pauses;
  std::optional<Result<OpenedStore>> result;
};
RetryRun retryOpen(const Context& ctx, const std::function<void(std::size_t)>& between = {}) {
  test::TestLoop loop;
  RetryRun run;
  auto finished = loop.start([&]() -> boost::asio::awaitable<void> {
    run.result.emplace(co_await retryOpenUserStore(ctx, loop.clock));
  });
  while (!*finished) {
    MonoTime due{};
    // Each attempt runs on the blocking pool: wait for the next pause or the end.
    for (int i = 0; i < 10'000 && !*finished && !loop.clock.nextDue(due); ++i) {
      loop.settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (*finished || !loop.clock.nextDue(due)) break;
    if (between) between(run.pauses.size());
    loop.settle();
    if (*finished) break;
    run.pauses.push_back(due - loop.clock.now());
    loop.advance(due - loop.clock.now());
  }
  return run;
}

TEST_F(UserStoreTest, AHeldLockIsRetriedWithAGrowingPauseUntilTheBound) {
  ASSERT_TRUE(OpenUserStore().ok());  // an identity to come back to
  auto held = platform::openExclusiveLockFile(dataFolder(userA_) / "identity.lock");
  ASSERT_TRUE(held.ok());
  auto first = OpenUserStore();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(storeLockHeld(first.error()));

  RetryRun run = retryOpen(Context());
  ASSERT_TRUE(run.result && !run.result->ok());
  EXPECT_TRUE(identityUnavailable(run.result->error()));
  EXPECT_TRUE(storeLockHeld(run.result->error()));
  ASSERT_GE(run.pauses.size(), 5u);
  EXPECT_EQ(std::vector<Duration>(run.pauses.begin(), run.pauses.begin() + 5),
            (std::vector<Duration>{250ms, 500ms, 1s, 2s, 2s}));
  EXPECT_TRUE(std::all_of(run.pauses.begin(), run.pauses.end(), [](Duration d) { return d > 0ms && d <= 2s; }));
  EXPECT_EQ(std::accumulate(run.pauses.begin(), run.pauses.end(), Duration(0)), Duration(kStoreRetryBound))
      << "the last attempt falls on the bound";
}

TEST_F(UserStoreTest, TheRetryOpensOnceTheLockIsReleasedAndStopsForAnythingElse) {
  ASSERT_TRUE(OpenUserStore().ok());
  const auto lockFile = dataFolder(userA_) / "identity.lock";
  auto held = platform::openExclusiveLockFile(lockFile);
  ASSERT_TRUE(held.ok());
  RetryRun run = retryOpen(Context(), [&](std::size_t pauses) {
    if (pauses == 3) held->close();
  });
  ASSERT_TRUE(run.result && run.result->ok()) << run.result->error().message();
  EXPECT_EQ(run.pauses.size(), 4u) << "the attempt after the release opens the store";
  EXPECT_TRUE(storeLockHeld(OpenUserStore().error())) << "the opened store holds the lock";
  run.result->value().store->Close();

  // An identity that cannot be read is no reason to wait: the first attempt ends the retry.
  const auto good = readAll(identity());
  test::writeAll(identity(), "damaged");
  held = platform::openExclusiveLockFile(lockFile);
  run = retryOpen(Context(), [&](std::size_t) { held->close(); });
  ASSERT_TRUE(run.result && !run.result->ok());
  EXPECT_TRUE(identityUnavailable(run.result->error()));
  EXPECT_FALSE(storeLockHeld(run.result->error()));
  EXPECT_EQ(run.pauses.size(), 1u);

  // The end of the context ends the wait.
  held = platform::openExclusiveLockFile(lockFile);
  WithCancel stop = withCancel(Context());
  run = retryOpen(stop.ctx, [&](std::size_t pauses) {
    if (pauses == 2) stop.cancel();
  });
  ASSERT_TRUE(run.result && !run.result->ok());
  EXPECT_TRUE(is(run.result->error(), errCanceled));
  EXPECT_EQ(run.pauses.size(), 2u);
}

TEST(DeviceKey, IsP256Pkcs8WithAStableId) {
  auto key = NewState();
  ASSERT_TRUE(key.ok());
  auto id1 = deviceId(*key);
  auto id2 = deviceId(*key);
  ASSERT_TRUE(id1.ok());
  EXPECT_EQ(*id1, *id2);
  EXPECT_EQ(hexDecode(*id1)->size(), 32u);
  EXPECT_NE(*id1, *deviceId(*NewState()));
  auto pub = devicePublicKey(*key);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->size(), 91u) << "PKIX DER of a P-256 public key";
  auto broken = *key;
  broken.pop_back();
  EXPECT_FALSE(deviceId(broken).ok());
  EXPECT_FALSE(deviceId(std::vector<std::uint8_t>{1, 2, 3}).ok());
}

}  // namespace
}  // namespace kv::desktop
