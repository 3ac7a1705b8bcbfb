#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "host/platform/installer_mutex.h"

namespace kv::platform {

std::filesystem::path installerMutexPath() {
  // The mutex is global on Windows (all sessions), so its stand-in lives in the system-wide lock
  // folder rather than a per-user runtime folder.
  std::string name(kInstallerMutexName.substr(kInstallerMutexName.find('\\') + 1));
  std::filesystem::path dir = ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
  return dir / (name + ".lock");
}

Result<OsHandle> HoldInstallerMutex() {
  const auto path = installerMutexPath();
  // Open first without O_CREAT: in a sticky world-writable folder the kernel may refuse O_CREAT
  // on a file another user created (protected_regular), although opening it is allowed.
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) break;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) ::fchmod(fd, 0644);  // readable by every user's host, whatever the umask
    else if (errno != EEXIST) break;
  }
  if (fd < 0) return Err::fromCode(std::error_code(errno, std::generic_category()), "open " + path.string());
  OsHandle h(fd);
  // Shared: every running host holds it at once. An installer holding it exclusively does not
  // stop a host either; the host then simply keeps the open handle, as with an existing mutex.
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {
  }
  return h;
}

}  // namespace kv::platform
