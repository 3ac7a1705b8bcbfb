#pragma once
// The DLL names a Windows program's own import table lists (lower case), for checks that a
// library is only ever loaded explicitly.

#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

namespace kv::test {

// The DLL names this program's own import table lists.
inline std::vector<std::string> importedLibraries() {
  std::vector<std::string> names;
  auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return names;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    std::string n(reinterpret_cast<const char*>(base + d->Name));
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
  }
  return names;
}

}  // namespace kv::test
