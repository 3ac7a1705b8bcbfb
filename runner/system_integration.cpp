/*
 * Gives the process a console and holds COM for one thread on Windows; elsewhere each function is
 * empty.
 */
#include "system_integration.h"

#if defined(_WIN32)
#include "win32.h"

#include <objbase.h>

#include <io.h>

#include <cstdio>
#include <iostream>
#endif

namespace kv::runner {

#if defined(_WIN32)

void OpenDebugConsole() {
  if (!AllocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
}

void PrepareConsole() {
  // A debugger's console is opened only when attaching to the parent's fails.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();
}

ComApartment::ComApartment() { initialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
ComApartment::~ComApartment() {
  // Balances a successful CoInitializeEx, S_FALSE included; a failed one must not be balanced.
  if (initialised_) CoUninitialize();
}

#else

void OpenDebugConsole() {}
void PrepareConsole() {}
ComApartment::ComApartment() = default;
ComApartment::~ComApartment() = default;

#endif

}  // namespace kv::runner
