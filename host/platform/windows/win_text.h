#pragma once
// UTF-8 and UTF-16 texts for Win32 calls, and command lines built from argument vectors.

#include <windows.h>

#include <string>
#include <vector>

namespace kv::platform::win {

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it has blanks
// or quotes, backslashes doubled before a quote.
inline void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// The command line of `program` with `args`, each quoted as the C runtime reads it back.
inline std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line;
  appendQuoted(line, program);
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, widen(a));
  }
  return line;
}

// The attribute list that lets a child inherit exactly the given handles and no other.
class inheritList {
 public:
  // False (with the system's last error set) when the list cannot be made.
  bool init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    bytes_.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(l, 1, 0, &size)) return false;
    list_ = l;
    return UpdateProcThreadAttribute(l, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr,
                                     nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  ~inheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

 private:
  std::vector<unsigned char> bytes_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace kv::platform::win
