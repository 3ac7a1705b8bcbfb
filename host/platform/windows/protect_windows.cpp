#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include "host/platform/protect.h"
#include "host/platform/windows/win_error.h"

namespace kv::platform {
namespace {

// Copies the system's buffer and frees it in every case; a plaintext buffer is wiped first.
std::vector<std::uint8_t> takeBlob(DATA_BLOB& out, bool secret) {
  std::vector<std::uint8_t> v(out.pbData, out.pbData + out.cbData);
  if (secret) SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return v;
}

}  // namespace

Result<std::vector<std::uint8_t>> protectForUser(std::span<const std::uint8_t> plaintext, std::string_view) {
  DATA_BLOB in{static_cast<DWORD>(plaintext.size()), const_cast<BYTE*>(plaintext.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return win::lastError("CryptProtectData");
  }
  return takeBlob(out, false);
}

Result<std::vector<std::uint8_t>> unprotectForUser(std::span<const std::uint8_t> blob, std::string_view) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return win::lastError("CryptUnprotectData");
  }
  return takeBlob(out, true);
}

}  // namespace kv::platform
