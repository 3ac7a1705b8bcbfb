#pragma once
// The host's per-user store: the data folder, the lock file that admits one host at a time, and
// the protected files (device identity, bypass settings, route journal), each written whole.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/desktop/store/bypass.h"
#include "host/platform/handle.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxProtectedBytes = 131'072;  // plaintext and protected alike
inline constexpr std::size_t kMaxBypassFile = 32'768;       // bytes of bypass.dpapi

inline constexpr std::string_view kIdentityLockFile = "identity.lock";
inline constexpr std::string_view kIdentityFile = "identity.dpapi";
inline constexpr std::string_view kBypassFile = "bypass.dpapi";
inline constexpr std::string_view kRouteJournalFile = "network-recovery.dpapi";

// The device identity as stored: the key, and the registration and pending connection lease
// whose contents the control-plane client owns (kept here as the JSON objects it wrote).
struct State {
  std::vector<std::uint8_t> key;  // P-256, PKCS #8 DER
  std::optional<OrderedJson> registration;
  std::optional<OrderedJson> pendingConnection;
};

enum class DpapiMode { Protect, Unprotect };

// The data-protection step with the size rules of protected files: 1 to 131,072 bytes in ("invalid
// protected state size") and out ("invalid protected state"). `purpose` is the file's name.
Result<std::vector<std::uint8_t>> dpapiScope(std::span<const std::uint8_t> data, DpapiMode mode,
                                             std::string_view purpose);

class UserStore {
 public:
  UserStore(std::filesystem::path directory, platform::OsHandle lock)
      : directory_(std::move(directory)), lock_(std::move(lock)) {}

  const std::filesystem::path& directory() const { return directory_; }
  bool isOpen() const { return lock_.isOpen(); }

  // Encodes the state as JSON and writes identity.dpapi.
  Err Save(const State& state);
  // The stored settings; the defaults beside the error when the file is unreadable or invalid.
  // A missing file gives the defaults and no error.
  BypassRead LoadBypass() const;
  // Validates (no protected addresses) and writes bypass.dpapi.
  Err SaveBypass(const BypassSettings& settings);
  // Protects `plaintext` and replaces `fileName` in the data folder with it. The plaintext is
  // zero-filled before this returns, on every path.
  Err saveProtected(std::string_view fileName, std::span<std::uint8_t> plaintext);
  // Removes the owned routes recorded in network-recovery.dpapi by `pid` (0: by any process) and
  // deletes the journal. Without a journal nothing is done and no error is returned. Defined
  // beside the route journal in the network layer (kv_desktop_network), which owns the routes.
  Err RecoverNetwork(const Context& ctx, std::uint32_t pid);

  // Closes the lock file once; later calls do nothing. Not concurrent with the other operations.
  void Close() { lock_.close(); }

 private:
  std::filesystem::path directory_;
  platform::OsHandle lock_;
};

struct OpenedStore {
  std::shared_ptr<UserStore> store;
  std::vector<std::uint8_t> key;  // PKCS #8 DER
  std::optional<OrderedJson> registration;
  std::optional<OrderedJson> pendingLease;
};

// Creates the data folder, takes identity.lock and reads identity.dpapi, making and saving a new
// identity when it is missing. A held lock or an identity that cannot be read or made gives the
// Failure "identity_unavailable" and holds nothing; an existing identity file is never replaced.
// Folder errors are returned as they are.
Result<OpenedStore> OpenUserStore();

// Whether OpenUserStore failed only because another process holds identity.lock.
bool storeLockHeld(const Err& openError);

// The lock outlives a host that has ended: its watchdog holds it while it removes the routes a
// crashed host left (up to 40 s), and a host on its way out holds it through its shutdown (a 40-s
// disconnect and a few 2-s flushes). The bound outlasts either with room to spare; the longest
// pause keeps a waiting host from opening the store more than two seconds after the release.
inline constexpr std::chrono::milliseconds kStoreRetryFirstPause{250};
inline constexpr std::chrono::seconds kStoreRetryMaxPause{2};  // the pause doubles up to this
inline constexpr std::chrono::seconds kStoreRetryBound{60};    // from the call to the last attempt

// Tries OpenUserStore again, after a pause that grows from kStoreRetryFirstPause to
// kStoreRetryMaxPause, for as long as the lock is held by another process and kStoreRetryBound
// has not passed since the call (the last attempt falls on the bound). Returns the first other
// outcome: the open store or another error; past the bound, the held lock's error; ctx.err() when
// `ctx` ends first. The pauses run on `clock`; each attempt runs on the blocking pool.
boost::asio::awaitable<Result<OpenedStore>> retryOpenUserStore(const Context& ctx, Clock& clock);

}  // namespace kv::desktop
