// The Windows backend: the Wintun adapter through wintun.dll, loaded at run time from the host's
// own folder. The library's interface is declared here from what the device relies on; the calls,
// their order and arguments are fixed, the library's inner working is not ours.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "host/platform/windows/ip_helper.h"
#include "host/tun/device.h"

namespace kv::tun {
namespace {

using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);

constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;  // 0x900
constexpr wchar_t kTunnelType[] = L"Kestrova";

Err winErr(DWORD code, const std::string& op) {
  return Err::fromCode(std::error_code(static_cast<int>(code), std::system_category()), op);
}
// The system's text of the last error, after `op` when one is given (the adapter steps' texts
// carry the call's error as it is).
Err lastErr(const std::string& op) { return winErr(GetLastError(), op); }

template <class Fn>
Result<Fn> lookup(HMODULE dll, const char* name) {
  FARPROC p = GetProcAddress(dll, name);
  if (p == nullptr) return lastErr(std::string("find ") + name);
  // Nothing checks that `Fn` matches the export's real signature; a wrong type would show only
  // when the pointer is called.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

Result<std::wstring> executableFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return lastErr("executable path");
    // A result equal to the buffer size means that the path was cut off, so the buffer doubles and
    // the call repeats: a 300-character path fills 260, then fits in 520.
    if (n < path.size()) {
      std::wstring full(path.data(), n);
      auto slash = full.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

Result<std::wstring> toWide(std::string_view s) {
  // The explicit length means that no terminator is needed or counted. This first call only
  // measures; invalid UTF-8 is rejected here rather than replaced, and an empty name also ends as
  // an error.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return lastErr("convert adapter name");
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Holds the library, adapter, session and events of one device and moves packets through the
// session's ring. open fills the members in order and release takes them down; nothing here locks
// them, so a thread must be out of the other methods, signalStop included, before release runs.
class wintunRing final : public PacketRing {
 public:
  ~wintunRing() override { release(); }

  // An empty optional means that the ring has nothing now, and the caller can block in
  // waitReadable. Otherwise the packet's size is returned even if it was not copied, so the caller
  // must compare it with its buffer: a 1500-byte packet read into 1400 bytes returns 1500 and
  // leaves the buffer untouched.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    DWORD size = 0;
    BYTE* packet = receive_(session, &size);
    if (packet == nullptr) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_ITEMS) return std::optional<std::size_t>();
      return winErr(code, "receive Wintun packet");
    }
    if (size >= 1 && size <= kMaxPacket && size <= buffer.size()) std::memcpy(buffer.data(), packet, size);
    // Given back whether copied or not, since the slot belongs to the ring.
    release_(session, packet);
    return std::optional<std::size_t>(size);
  }

  // True means that the device is stopping, false that packets may be waiting.
  Result<bool> waitReadable() override {
    HANDLE both[2] = {stop, wait};  // stop first: a closing device wins over a packet
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 1) return false;
    return lastErr("wait for Wintun packet");
  }

  // False means that the ring is full, not that sending failed; the packet was not taken, and the
  // caller can pause in waitStop and try again.
  Result<bool> trySend(std::span<const std::uint8_t> packet) override {
    BYTE* slot = allocate_(session, static_cast<DWORD>(packet.size()));
    if (slot == nullptr) {
      DWORD code = GetLastError();
      if (code == ERROR_BUFFER_OVERFLOW) return false;
      return winErr(code, "allocate Wintun packet");
    }
    // The packet is copied into the ring, so the caller's bytes are free again on return.
    std::memcpy(slot, packet.data(), packet.size());
    send_(session, slot);
    return true;
  }

  // A pause that a stop cuts short: true if stopping, false once `d` has passed.
  Result<bool> waitStop(std::chrono::milliseconds d) override {
    DWORD r = WaitForSingleObject(stop, static_cast<DWORD>(d.count()));
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    return lastErr("wait for Wintun ring space");
  }

  void signalStop() override {
    if (stop != nullptr) SetEvent(stop);
  }

  // The order matters: the session ends before its adapter closes, and the library is unloaded
  // last because both calls run inside it. Clearing the handles makes a second call, such as the
  // destructor's after an explicit release, do nothing.
  void release() override {
    if (session != nullptr) end_(session);
    if (adapter != nullptr) closeAdapter_(adapter);
    if (stop != nullptr) CloseHandle(stop);
    if (dll != nullptr) FreeLibrary(dll);
    session = adapter = nullptr;
    stop = nullptr;
    dll = nullptr;
  }

  Result<std::uint32_t> interfaceIndex() override {
    auto getLuid = lookup<GetAdapterLuidFn>(dll, "WintunGetAdapterLUID");
    if (!getLuid) return getLuid.error();
    NET_LUID luid{};
    (*getLuid)(adapter, &luid);
    NET_IFINDEX index = 0;
    using ConvertFn = DWORD(WINAPI*)(const NET_LUID*, PNET_IFINDEX);
    auto convert = platform::win::ipHelperFunction<ConvertFn>("ConvertInterfaceLuidToIndex");
    DWORD r = convert != nullptr ? convert(&luid, &index) : ERROR_PROC_NOT_FOUND;
    // Index 0 never names an interface, so it counts as failure even if the call reported success.
    if (r != NO_ERROR || index == 0) return Err::make("adapter interface lookup failed: " + std::to_string(r));
    return static_cast<std::uint32_t>(index);
  }

  // Once the library is loaded: its entry points, the adapter, its session, the session's read event
  // and the stop event. Whatever exists is released by the destructor on failure.
  Err open(std::string_view name) {
    // All the session's entry points are resolved before the adapter is created, so a library that
    // lacks one fails without leaving an adapter behind.
    auto recv = lookup<ReceivePacketFn>(dll, "WintunReceivePacket");
    auto rel = lookup<ReleaseReceivePacketFn>(dll, "WintunReleaseReceivePacket");
    auto alloc = lookup<AllocateSendPacketFn>(dll, "WintunAllocateSendPacket");
    auto snd = lookup<SendPacketFn>(dll, "WintunSendPacket");
    auto end = lookup<EndSessionFn>(dll, "WintunEndSession");
    auto closeAd = lookup<CloseAdapterFn>(dll, "WintunCloseAdapter");
    for (const Err* e : {&recv.error(), &rel.error(), &alloc.error(), &snd.error(), &end.error(), &closeAd.error()}) {
      if (*e) return *e;
    }
    // Stored before the adapter or session exists, because release calls end_ and closeAdapter_
    // without testing them.
    receive_ = *recv;
    release_ = *rel;
    allocate_ = *alloc;
    send_ = *snd;
    end_ = *end;
    closeAdapter_ = *closeAd;
    auto create = lookup<CreateAdapterFn>(dll, "WintunCreateAdapter");
    if (!create) return create.error();
    auto start = lookup<StartSessionFn>(dll, "WintunStartSession");
    if (!start) return start.error();
    auto readEvent = lookup<GetReadWaitEventFn>(dll, "WintunGetReadWaitEvent");
    if (!readEvent) return readEvent.error();

    auto wide = toWide(name);
    if (!wide) return wide.error();
    adapter = (*create)(wide->c_str(), kTunnelType, nullptr);
    if (adapter == nullptr) return lastErr({}).wrap("create Wintun adapter (administrator required)");
    session = (*start)(adapter, kRingCapacity);
    if (session == nullptr) return lastErr({}).wrap("start Wintun session");
    wait = (*readEvent)(session);  // owned by the session, never closed here
    if (wait == nullptr) return lastErr({});
    // Manual reset and initially clear: once set it stays set, so both waitReadable and waitStop
    // see it, however often they are called.
    stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) return lastErr("create stop event");
    return {};
  }

  HMODULE dll = nullptr;
  AdapterHandle adapter = nullptr;
  SessionHandle session = nullptr;
  HANDLE wait = nullptr;
  HANDLE stop = nullptr;

 private:
  ReceivePacketFn receive_ = nullptr;
  ReleaseReceivePacketFn release_ = nullptr;
  AllocateSendPacketFn allocate_ = nullptr;
  SendPacketFn send_ = nullptr;
  EndSessionFn end_ = nullptr;
  CloseAdapterFn closeAdapter_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Device>> Open(std::string_view name) {
  // The limit counts UTF-8 bytes, not characters.
  if (name.empty() || name.size() > kMaxAdapterName) return Err::make(errInvalidAdapterName);
  auto folder = executableFolder();
  if (!folder) return folder.error().wrap("load official wintun.dll beside executable");
  const std::wstring path = *folder + L"\\wintun.dll";
  // The ring owns the library from the moment it loads, so an early return after that unloads it
  // through the destructor.
  auto ring = std::make_unique<wintunRing>();
  // An absolute path with these flags: the library's own dependencies come only from its folder
  // and the system folder, never from the search path.
  ring->dll = LoadLibraryExW(path.c_str(), nullptr, kLoadFlags);
  if (ring->dll == nullptr) return lastErr({}).wrap("load official wintun.dll beside executable");
  if (Err e = ring->open(name)) return e;
  return newRingDevice(std::move(ring));
}

}  // namespace kv::tun
