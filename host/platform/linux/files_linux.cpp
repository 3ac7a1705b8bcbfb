#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "host/platform/files.h"

namespace kv::platform {
namespace {

Err osError(int e, const std::string& op) {
  if (e == ENOENT) return Err::make(errFileNotFound, op + ": no such file or directory");
  return Err::fromCode(std::error_code(e, std::generic_category()), op);
}

std::string randomDigits() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
  return std::to_string(r % 10'000'000'000ULL);
}

Err writeAll(int fd, std::span<const std::uint8_t> data, const std::string& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno, "write " + name);
    }
    if (n == 0) return Err::make(errShortWrite);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void OsHandle::close() {
  if (h_ == kClosed) return;
  ::close(static_cast<int>(h_));
  h_ = kClosed;
}

Result<std::vector<std::uint8_t>> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError(errno, "open " + path.string());
  OsHandle keep(fd);
  std::vector<std::uint8_t> out;
  std::size_t chunk = std::min<std::size_t>(maxBytes, 64 * 1024);
  while (out.size() < maxBytes) {
    std::size_t old = out.size();
    out.resize(std::min(maxBytes, old + chunk));
    ssize_t n = ::read(fd, out.data() + old, out.size() - old);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      int e = errno;
      out.resize(old);
      return osError(e, "read " + path.string());
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Err replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                std::string_view tempPrefix) {
  const std::filesystem::path dir = target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / (std::string(tempPrefix) + randomDigits());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return osError(errno, "create temporary file in " + dir.string());
  }
  if (fd < 0) return osError(EEXIST, "create temporary file in " + dir.string());

  auto fail = [&](Err e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  // The umask may have narrowed the mode; it must not be wider than owner-only either way.
  if (::fchmod(fd, 0600) != 0) return fail(osError(errno, "chmod " + temp.string()));
  if (Err e = writeAll(fd, data, temp.string())) return fail(e);
  if (::fsync(fd) != 0) return fail(osError(errno, "sync " + temp.string()));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(osError(errno, "close " + temp.string()));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(osError(errno, "rename " + temp.string() + " " + target.string()));
  }
  // The move is only durable once the folder's entry is on disk; the new content is in place
  // already, so a failure here is not reported as a failed replace.
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<OsHandle> openExclusiveLockFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError(errno, "open " + path.string());
  OsHandle h(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    if (e == EWOULDBLOCK) return Err::make(errLockHeld, "lock " + path.string() + ": held by another process");
    return osError(e, "lock " + path.string());
  }
  return h;
}

}  // namespace kv::platform
