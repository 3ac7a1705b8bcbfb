#include <gtest/gtest.h>

#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/desktop/store/device_key.h"
#include "host/desktop/store/user_store.h"
#include "host/platform/files.h"
#include "tests/platform/scoped_env.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;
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

TEST_F(UserStoreTest, FailedProtectedWriteKeepsTheOldFile) {
  auto opened = OpenUserStore();
  ASSERT_TRUE(opened.ok());
  const auto before = readAll(identity());
  std::vector<std::uint8_t> tooBig(kMaxProtectedBytes + 1, 'x');
  Err e = opened->store->saveProtected(kIdentityFile, tooBig);
  EXPECT_EQ(e.message(), "invalid protected state size");
  EXPECT_EQ(tooBig, std::vector<std::uint8_t>(tooBig.size(), 0));
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(opened->store->saveProtected(kIdentityFile, empty).message(), "invalid protected state size");
  EXPECT_EQ(readAll(identity()), before);
  EXPECT_TRUE(test::namesStarting(opened->store->directory(), ".identity-").empty());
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
