#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "host/platform/folder.h"
#include "host/platform/protect.h"
#include "tests/platform/scoped_env.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ProtectTest : public ::testing::Test {
 protected:
  void useRoot(const fs::path& root) { env_.set("APPDATA", root.string()); }
  fs::path keyFile(const fs::path& root) { return root / "Ferrowind" / "Protect" / "user.key"; }

  test::TempDir userA_, userB_;
  test::ScopedEnv env_;
};

TEST_F(ProtectTest, RoundTripWithAPrivateKeyOutsideTheDataFolder) {
  useRoot(userA_.path());
  const auto secret = bytes("{\"key\":\"secret material\"}");
  auto blob = protectForUser(secret, "identity.dpapi");
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end());
  auto opened = unprotectForUser(*blob, "identity.dpapi");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, secret);

  const auto key = keyFile(userA_.path());
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto data = *hostDataFolder();
  EXPECT_NE(key.parent_path(), data);
  EXPECT_FALSE(key.string().starts_with(data.string()));
  EXPECT_NE(*protectForUser(secret, "identity.dpapi"), *blob) << "a fresh nonce each time";
}

TEST_F(ProtectTest, RefusesWhatDpapiWouldRefuse) {
  useRoot(userA_.path());
  const auto secret = bytes("bypass settings");
  auto blob = *protectForUser(secret, "bypass.dpapi");

  EXPECT_FALSE(unprotectForUser(blob, "identity.dpapi").ok()) << "protected for another file";
  auto damaged = blob;
  damaged.back() ^= 1;
  EXPECT_FALSE(unprotectForUser(damaged, "bypass.dpapi").ok()) << "damaged";
  EXPECT_FALSE(unprotectForUser(std::span(blob).first(blob.size() - 1), "bypass.dpapi").ok()) << "truncated";
  EXPECT_FALSE(unprotectForUser(std::span(blob).first(5), "bypass.dpapi").ok()) << "shorter than a header";

  useRoot(userB_.path());
  EXPECT_FALSE(unprotectForUser(blob, "bypass.dpapi").ok()) << "another user has no key yet";
  ASSERT_TRUE(protectForUser(secret, "bypass.dpapi").ok());
  EXPECT_FALSE(unprotectForUser(blob, "bypass.dpapi").ok()) << "another user's own key";
}

TEST_F(ProtectTest, AKeyFileOthersCanReadIsNotUsed) {
  useRoot(userA_.path());
  auto blob = *protectForUser(bytes("x"), "identity.dpapi");
  ASSERT_EQ(::chmod(keyFile(userA_.path()).c_str(), 0644), 0);
  EXPECT_FALSE(unprotectForUser(blob, "identity.dpapi").ok());
}

}  // namespace
}  // namespace kv::platform
