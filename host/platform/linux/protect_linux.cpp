/*
 * Encrypts small secrets with AES-GCM under a random key kept in a private file of the user.
 * Protecting creates the key on first use, while unprotecting only reads it. A blob is the format
 * byte, the nonce, then the sealed bytes; the purpose is authenticated but not stored, so the
 * caller must give the same one to open it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/platform/files.h"
#include "host/platform/folder.h"
#include "host/platform/protect.h"

namespace kv::platform {
namespace {

constexpr std::uint8_t kFormat = 1;  // first byte of every protected blob
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;

struct UserKey {
  // Wiped by the destructor, so early error returns leave no key bytes behind either.
  std::array<std::uint8_t, kKeyBytes> bytes{};
  ~UserKey() { crypto::wipe(bytes); }
};

// Like DPAPI's master keys, which live beside the user's profile data rather than with the data
// they protect: copying the host's folder to another user does not carry the key along.
Result<std::filesystem::path> keyPath() {
  auto root = userConfigFolder();
  if (!root) return root.error();
  return *root / "Ferrowind" / "Protect" / "user.key";
}

Err sysErr(int e, const std::string& op) { return Err::fromCode(std::error_code(e, std::generic_category()), op); }

// A missing file gets its own tag, errFileNotFound, because loadOrCreateKey creates a key on that
// error alone.
Err readKey(const std::filesystem::path& path, UserKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Err::make(errFileNotFound, "data protection key missing");
    return sysErr(errno, "open data protection key");
  }
  OsHandle keep(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysErr(errno, "stat data protection key");
  // fstat looks at the opened file, so the checks hold for the very file that is read. Group and
  // other may have no access: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyBytes)) {
    return Err::make("data protection key is not a private key file of this user");
  }
  std::size_t done = 0;
  while (done < kKeyBytes) {
    // read may return fewer bytes than asked, so it continues at done until all 32 are in; end of
    // file before that is an error.
    ssize_t n = ::read(fd, key.bytes.data() + done, kKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err::make("read data protection key: short file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the key once; two processes racing here end up with the same key, because the new key
// is linked into place only if no key exists yet.
Err loadOrCreateKey(UserKey& key) {
  auto path = keyPath();
  if (!path) return path.error();
  Err e = readKey(*path, key);
  // Success returns here, and so does a key that exists but can't be used: replacing it would make
  // everything sealed under it unreadable.
  if (!e || !is(e, errFileNotFound)) return e;

  if (Err d = createPrivateFolder(path->parent_path())) return d;
  UserKey fresh;
  if (Err r = crypto::randomBytes(fresh.bytes)) return r;
  std::array<std::uint8_t, 8> tag;
  if (Err r = crypto::randomBytes(tag)) return r;
  // In the key's own folder, because a hard link can't cross file systems; the random suffix keeps
  // racing processes off each other's file.
  auto temp = path->parent_path() / (".key-" + hexEncode(tag));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysErr(errno, "create data protection key");
  // fsync runs before the link, so the final name is not given to contents still waiting to be
  // written.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, fresh.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes) &&
            ::fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  // Keeps link's errno, which unlink could overwrite.
  int linkErr = 0;
  if (ok && ::link(temp.c_str(), path->c_str()) != 0) linkErr = errno;
  ::unlink(temp.c_str());
  if (!ok) return Err::make("write data protection key failed");
  if (linkErr != 0 && linkErr != EEXIST) return sysErr(linkErr, "install data protection key");
  // Read back rather than copied from fresh: after EEXIST the valid key is the other process's.
  return readKey(*path, key);
}

// The format byte followed by the purpose: "ab" gives the three bytes 1, 'a', 'b'.
std::vector<std::uint8_t> associatedData(std::string_view purpose) {
  std::vector<std::uint8_t> aad(1 + purpose.size());
  aad[0] = kFormat;
  std::copy(purpose.begin(), purpose.end(), aad.begin() + 1);
  return aad;
}

}  // namespace

Result<std::vector<std::uint8_t>> protectForUser(std::span<const std::uint8_t> plaintext, std::string_view purpose) {
  UserKey key;
  if (Err e = loadOrCreateKey(key)) return e.wrap("protect");
  // Drawn anew for each call, since GCM loses its protection when a nonce repeats under one key.
  std::array<std::uint8_t, kNonceBytes> nonce;
  if (Err e = crypto::randomBytes(nonce)) return e.wrap("protect");
  auto sealed = crypto::aesGcmSeal(key.bytes, nonce, plaintext, associatedData(purpose));
  if (!sealed) return sealed.error().wrap("protect");
  std::vector<std::uint8_t> out;
  out.reserve(1 + kNonceBytes + sealed->size());
  out.push_back(kFormat);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<std::vector<std::uint8_t>> unprotectForUser(std::span<const std::uint8_t> blob, std::string_view purpose) {
  // The shortest blob is 1 + 12 + 16 = 29 bytes, an empty plaintext; this also keeps the subspans
  // below in range.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || blob[0] != kFormat) {
    return Err::make("unprotect: the data is invalid");
  }
  UserKey key;
  auto path = keyPath();
  if (!path) return path.error().wrap("unprotect");
  // Opening never creates a key: without one nothing protected earlier can open anyway.
  if (Err e = readKey(*path, key)) return e.wrap("unprotect");
  auto opened = crypto::aesGcmOpen(key.bytes, blob.subspan(1, kNonceBytes), blob.subspan(1 + kNonceBytes),
                                   associatedData(purpose));
  // Altered data, another key and a different purpose all fail the same tag check, so they can't
  // be told apart here.
  if (!opened) return Err::make("unprotect: the data is invalid or protected for another user");
  return std::move(*opened);
}

}  // namespace kv::platform
