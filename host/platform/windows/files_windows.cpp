#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "host/platform/files.h"
#include "host/platform/folder.h"
#include "host/platform/windows/win_error.h"

namespace kv::platform {
namespace {

std::wstring randomDigits() {
  unsigned long long r = 0;
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&r), sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    r = GetTickCount64() ^ GetCurrentProcessId();
  }
  return std::to_wstring(r % 10'000'000'000ULL);
}

}  // namespace

void OsHandle::close() {
  if (h_ == kClosed) return;
  CloseHandle(win::asHandle(h_));
  h_ = kClosed;
}

Result<std::vector<std::uint8_t>> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError([&] { return std::string("open " + pathText(path)); });
  OsHandle keep(win::asNative(h));
  std::vector<std::uint8_t> out;
  while (out.size() < maxBytes) {
    std::size_t old = out.size();
    out.resize(std::min<std::size_t>(maxBytes, old + 64 * 1024));
    DWORD n = 0;
    if (!ReadFile(h, out.data() + old, static_cast<DWORD>(out.size() - old), &n, nullptr)) {
      DWORD code = GetLastError();
      out.resize(old);
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
      return win::lastError("read " + pathText(path), code);
    }
    out.resize(old + n);
    if (n == 0) break;
  }
  return out;
}

Err replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                std::string_view tempPrefix) {
  const std::filesystem::path dir = target.parent_path();
  const std::wstring prefix(tempPrefix.begin(), tempPrefix.end());
  std::filesystem::path temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir / (prefix + randomDigits());
    // No sharing while it is written; the folder's inherited ACL keeps it the user's own.
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return win::lastError([&] { return std::string("create temporary file in " + pathText(dir)); });
    }
  }
  if (h == INVALID_HANDLE_VALUE) return win::lastError("create temporary file in " + pathText(dir), ERROR_FILE_EXISTS);

  auto fail = [&](Err e) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    return e;
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return fail(win::lastError([&] { return std::string("write " + pathText(temp)); }));
    if (n == 0) return fail(Err::make(errShortWrite));
    done += n;
  }
  if (!FlushFileBuffers(h)) return fail(win::lastError([&] { return std::string("flush " + pathText(temp)); }));
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail(win::lastError([&] { return std::string("close " + pathText(temp)); }));
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win::lastError([&] { return std::string("move " + pathText(temp) + " " + pathText(target)); }));
  }
  return {};
}

Result<OsHandle> openExclusiveLockFile(const std::filesystem::path& path) {
  // Share mode 0: a second open fails with a sharing violation while this handle lives.
  // Default security attributes: the handle is not inherited by child processes.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const std::string op = "open " + pathText(path);
    if (code == ERROR_SHARING_VIOLATION) return Err::make(errLockHeld, op + ": held by another process");
    return win::lastError(op, code);
  }
  return OsHandle(win::asNative(h));
}

}  // namespace kv::platform
