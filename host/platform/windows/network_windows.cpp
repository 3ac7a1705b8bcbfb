// The Windows side of the session's sockets, interfaces, route notices and watchdog child. IP Helper
// comes from the system directory's iphlpapi.dll, looked up by name.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "host/platform/interfaces.h"
#include "host/platform/pinned_socket.h"
#include "host/platform/process.h"
#include "host/platform/route_changes.h"
#include "host/platform/services.h"
#include "host/platform/windows/ip_helper.h"
#include "host/platform/windows/win_error.h"
#include "host/platform/windows/win_text.h"

namespace kv::platform {
namespace {

Err wsaErr(const std::string& op) {
  return Err::fromCode(std::error_code(WSAGetLastError(), std::system_category()), op);
}

bool startWinsock() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// Subscriptions by number: Windows hands the number back to the callback as its context, so the
// callback never holds a pointer into a session that may be gone.
struct Registry {
  std::mutex mu;
  std::map<std::uintptr_t, std::function<void()>> subscribers;
  std::atomic<std::uintptr_t> next{0};
};
Registry& registry() {
  static Registry* r = new Registry;  // the system may still call back while the process ends
  return *r;
}

VOID NETIOAPI_API_ onRouteChange(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
  auto& r = registry();
  std::function<void()> call;
  {
    std::lock_guard lock(r.mu);
    auto it = r.subscribers.find(reinterpret_cast<std::uintptr_t>(context));
    if (it == r.subscribers.end()) return;
    call = it->second;
  }
  call();
}

}  // namespace

std::optional<std::uint16_t> tcpServicePort(const std::string& name) {
  if (!startWinsock()) return std::nullopt;
  // Winsock keeps the entry in storage of the calling thread, so the call is safe across threads.
  const servent* found = getservbyname(name.c_str(), "tcp");
  if (!found) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

Err pinSocket(std::intptr_t nativeSocket, std::uint32_t index) {
  const auto value = unicastInterfaceValue(index);
  if (setsockopt(static_cast<SOCKET>(nativeSocket), IPPROTO_IP, kIpUnicastIf, reinterpret_cast<const char*>(value.data()),
                 static_cast<int>(value.size())) != 0) {
    return wsaErr("pin socket to interface " + std::to_string(index));
  }
  return {};
}

Err keepFromChildren(std::intptr_t nativeSocket) {
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0)) {
    return win::lastError("keep socket from children");
  }
  return {};
}

void OsSocket::close() {
  if (s_ != kClosed) closesocket(static_cast<SOCKET>(s_));
  s_ = kClosed;
}

Result<OsSocket> pinnedUdpSocket(std::uint32_t index) {
  if (!startWinsock()) return Err::make("winsock unavailable");
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaErr("udp socket");
  if (Err e = pinSocket(static_cast<std::intptr_t>(s), index)) {
    closesocket(s);
    return e;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    Err e = wsaErr("bind udp socket");
    closesocket(s);
    return e;
  }
  return OsSocket(static_cast<std::intptr_t>(s));
}

Result<std::optional<std::vector<IpPrefix>>> interfaceIPv4(std::uint32_t index) {
  auto buf = win::adapterAddresses();
  if (!buf) return buf.error();
  for (auto* a = win::firstAdapter(*buf); a != nullptr; a = a->Next) {
    if (a->IfIndex != index && a->Ipv6IfIndex != index) continue;
    if (a->OperStatus != IfOperStatusUp) return std::optional<std::vector<IpPrefix>>();
    std::vector<IpPrefix> out;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        out.emplace_back(IpAddr::v4(b), u->OnLinkPrefixLength);
      } else if (sa->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        IpAddr v6 = IpAddr::v6(b);
        if (v6.is4in6() && u->OnLinkPrefixLength >= 96) out.emplace_back(v6.unmap(), u->OnLinkPrefixLength - 96);
      }
    }
    return std::optional<std::vector<IpPrefix>>(std::move(out));
  }
  return std::optional<std::vector<IpPrefix>>();
}

const ErrTag errRouteNotificationsUnavailable{"route notifications unavailable"};

Result<std::function<void()>> observeRouteChanges(std::function<void()> onChange) {
  using NotifyFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
  using CancelFn = DWORD(WINAPI*)(HANDLE);
  auto notify = win::ipHelperFunction<NotifyFn>("NotifyRouteChange2");
  auto cancel = win::ipHelperFunction<CancelFn>("CancelMibChangeNotify2");
  if (notify == nullptr || cancel == nullptr) return Err::make(errRouteNotificationsUnavailable);
  auto& r = registry();
  const std::uintptr_t number = ++r.next;
  {
    std::lock_guard lock(r.mu);
    r.subscribers[number] = std::move(onChange);
  }
  HANDLE handle = nullptr;
  if (notify(AF_UNSPEC, onRouteChange, reinterpret_cast<PVOID>(number), FALSE, &handle) != NO_ERROR) {
    std::lock_guard lock(r.mu);
    r.subscribers.erase(number);
    return Err::make(errRouteNotificationsUnavailable);
  }
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([number, handle, cancel, stopped] {
    if (stopped->exchange(true)) return;
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mu);
      reg.subscribers.erase(number);
    }
    // Returns once no callback of this subscription runs any more.
    cancel(handle);
  });
}

Result<std::string> currentExecutable() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return win::lastError("own executable");
  path.resize(n);
  return win::narrow(path);
}

Result<ChildProcess> startChild(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return win::lastError("open NUL");
  OsHandle nulHandle(win::asNative(nul));
  const std::wstring path = win::widen(program);
  std::wstring line = win::commandLine(path, args);
  // The null device for the three standard streams, and no other handle of the host.
  HANDLE inherited[1] = {nul};
  win::inheritList list;
  if (!list.init(inherited, 1)) return win::lastError("start child");
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul;
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    const DWORD code = GetLastError();
    return Err::fromCode(std::error_code(static_cast<int>(code), std::system_category()), "start " + program);
  }
  CloseHandle(pi.hThread);
  ChildProcess child;
  child.handle = OsHandle(win::asNative(pi.hProcess));
  child.pid = pi.dwProcessId;
  return child;
}

Err terminateChild(const ChildProcess& child) {
  if (!TerminateProcess(win::asHandle(child.handle.native()), 1)) {
    DWORD code = 0;
    if (GetExitCodeProcess(win::asHandle(child.handle.native()), &code) && code != STILL_ACTIVE) return {};
    return win::lastError("end child");
  }
  return {};
}

void reapChild(const ChildProcess& child) { WaitForSingleObject(win::asHandle(child.handle.native()), INFINITE); }

}  // namespace kv::platform
