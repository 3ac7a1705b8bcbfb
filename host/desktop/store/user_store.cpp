#include "host/desktop/store/user_store.h"

#include <algorithm>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/base/sync.h"
#include "host/desktop/store/device_key.h"
#include "host/desktop/store/wipe.h"
#include "host/platform/files.h"
#include "host/platform/folder.h"
#include "host/platform/protect.h"

namespace kv::desktop {
namespace {

constexpr std::string_view kTempPrefix = ".identity-";  // every protected file's temporary

std::filesystem::path fileIn(const std::filesystem::path& dir, std::string_view name) {
  return dir / std::filesystem::path(std::string(name));
}

Result<State> decodeState(std::span<const std::uint8_t> plaintext) {
  std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  auto doc = parseOrderedJson(text, kMaxProtectedBytes);
  if (!doc || !doc->is_object()) return Err::make("identity: not a JSON object");
  State st;
  auto key = doc->find("key");
  if (key == doc->end() || !key->is_string()) return Err::make("identity: no key");
  auto& keyText = key->get_ref<std::string&>();
  auto der = base64Decode(keyText);
  wipeString(keyText);
  if (!der || der->empty()) return Err::make("identity: key is not Base64");
  st.key = std::move(*der);
  if (auto id = deviceId(st.key); !id) {
    crypto::wipe(st.key);
    return id.error().wrap("identity");
  }
  for (auto [name, slot] : {std::pair{"registration", &st.registration}, std::pair{"pendingConnection", &st.pendingConnection}}) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_object()) {
      crypto::wipe(st.key);
      return Err::make(std::string("identity: ") + name + " is not an object");
    }
    *slot = std::move(*it);
  }
  return st;
}

// A protected file's temporary: the shared prefix and one or more decimal digits.
bool isProtectedTemporary(const std::string& name) {
  if (name.size() <= kTempPrefix.size() || name.compare(0, kTempPrefix.size(), kTempPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Temporaries of protected writes that a killed host never finished. Only the holder of the lock
// writes protected files, so once it is held every such file is stale. Best effort: a file that
// cannot be removed now is tried again at the next start.
void removeStaleTemporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().u8string();
    if (isProtectedTemporary(std::string(name.begin(), name.end()))) stale.push_back(it->path());
  }
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

Err identityUnavailable(Err cause) {
  Failure f;
  f.Code = code::kIdentityUnavailable;
  return makeFailure(std::move(f), std::move(cause));
}

}  // namespace

Result<std::vector<std::uint8_t>> dpapiScope(std::span<const std::uint8_t> data, DpapiMode mode,
                                             std::string_view purpose) {
  if (data.empty() || data.size() > kMaxProtectedBytes) return Err::make("invalid protected state size");
  auto out = mode == DpapiMode::Protect ? platform::protectForUser(data, purpose)
                                        : platform::unprotectForUser(data, purpose);
  if (!out) return out.error();
  if (out->empty() || out->size() > kMaxProtectedBytes) {
    crypto::wipe(*out);
    return Err::make("invalid protected state");
  }
  return out;
}

Err UserStore::saveProtected(std::string_view fileName, std::span<std::uint8_t> plaintext) {
  auto sealed = dpapiScope(plaintext, DpapiMode::Protect, fileName);
  crypto::wipe(plaintext);
  if (!sealed) return sealed.error();
  return platform::replaceFile(fileIn(directory_, fileName), *sealed, kTempPrefix);
}

Err UserStore::Save(const State& state) {
  OrderedJson doc;
  doc["key"] = base64Encode(state.key);
  if (state.registration) doc["registration"] = *state.registration;
  if (state.pendingConnection) doc["pendingConnection"] = *state.pendingConnection;
  std::string text = dumpJson(doc);
  wipeString(doc["key"].get_ref<std::string&>());
  Err e = saveProtected(kIdentityFile, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
  return e;
}

BypassRead UserStore::LoadBypass() const {
  BypassRead r;
  auto file = platform::readFileLimited(fileIn(directory_, kBypassFile), kMaxBypassFile + 1);
  if (!file) {
    if (!is(file.error(), platform::errFileNotFound)) r.error = file.error();
    return r;
  }
  if (file->size() > kMaxBypassFile) {
    r.error = Err::make(errInvalidBypassRules);
    return r;
  }
  auto plain = dpapiScope(*file, DpapiMode::Unprotect, kBypassFile);
  if (!plain) {
    r.error = plain.error();
    return r;
  }
  r = decodeBypass({reinterpret_cast<const char*>(plain->data()), plain->size()});
  crypto::wipe(*plain);
  return r;
}

Err UserStore::SaveBypass(const BypassSettings& settings) {
  auto valid = settings.Validate();
  if (!valid) return valid.error();
  std::string text = dumpJson(bypassJson(*valid));
  return saveProtected(kBypassFile, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

Result<OpenedStore> OpenUserStore() {
  auto dir = platform::hostDataFolder();
  if (!dir) return dir.error();
  if (Err e = platform::createPrivateFolder(*dir)) return e;

  auto lock = platform::openExclusiveLockFile(fileIn(*dir, kIdentityLockFile));
  if (!lock) return identityUnavailable(lock.error());
  auto store = std::make_shared<UserStore>(*dir, std::move(*lock));
  removeStaleTemporaries(*dir);

  // From here on every error closes the lock (the store goes out of scope) and leaves an existing
  // identity file exactly as it is.
  const auto identityPath = fileIn(*dir, kIdentityFile);
  auto file = platform::readFileLimited(identityPath, kMaxProtectedBytes + 1);
  State state;
  if (!file) {
    if (!is(file.error(), platform::errFileNotFound)) return identityUnavailable(file.error());
    auto key = NewState();
    if (!key) return identityUnavailable(key.error());
    state.key = std::move(*key);
    if (Err e = store->Save(state)) {
      crypto::wipe(state.key);
      return identityUnavailable(e);
    }
  } else {
    if (file->size() > kMaxProtectedBytes) return identityUnavailable(Err::make("invalid protected state size"));
    auto plain = dpapiScope(*file, DpapiMode::Unprotect, kIdentityFile);
    if (!plain) return identityUnavailable(plain.error());
    auto decoded = decodeState(*plain);
    crypto::wipe(*plain);
    if (!decoded) return identityUnavailable(decoded.error());
    state = std::move(*decoded);
  }
  return OpenedStore{std::move(store), std::move(state.key), std::move(state.registration),
                     std::move(state.pendingConnection)};
}

bool storeLockHeld(const Err& openError) { return is(openError, platform::errLockHeld); }

boost::asio::awaitable<Result<OpenedStore>> retryOpenUserStore(const Context& ctx, Clock& clock) {
  const MonoTime bound = clock.now() + kStoreRetryBound;
  Duration pause = kStoreRetryFirstPause;
  for (;;) {
    if (Err e = co_await sleepUntil(ctx, clock, std::min(clock.now() + pause, bound))) co_return e;
    auto opened = co_await runBlocking([] { return OpenUserStore(); });
    if (opened || !storeLockHeld(opened.error()) || clock.now() >= bound) co_return opened;
    pause = std::min<Duration>(pause * 2, kStoreRetryMaxPause);
  }
}

}  // namespace kv::desktop
