// The multipath session's primary handoff against the testbed's gateway on loopback: the primary
// connection dies mid-transfer and the session goes on over a resumed one with the same record
// state, which the gateway's record receiver checks; a gateway that cannot resume ends the run.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include <openssl/crypto.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/tunnel/dataplane/packets.h"
#include "testbed/service_config.h"
#include "tests/support/sanitizers.h"
#include "tests/tunnel/entry/tunnel_fixture.h"

// Every block this program frees, OpenSSL's included, is zeroed first, so that a search of its
// memory finds only the copies that something still holds.
namespace {
void* allocate(std::size_t n, std::size_t align = 0) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void scrub(void* p) noexcept {
  if (!p) return;
  std::memset(p, 0, malloc_usable_size(p));
  std::free(p);
}
void* cryptoAlloc(std::size_t n, const char*, int) { return std::malloc(n ? n : 1); }
void* cryptoRealloc(void* p, std::size_t n, const char*, int) {
  if (!p) return std::malloc(n ? n : 1);
  void* moved = std::malloc(n ? n : 1);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(n, malloc_usable_size(p)));
  scrub(p);
  return moved;
}
void cryptoFree(void* p, const char*, int) { scrub(p); }
// Before OpenSSL's first allocation, which comes later, in the tests.
const bool kCryptoScrubbed = CRYPTO_set_mem_functions(cryptoAlloc, cryptoRealloc, cryptoFree) == 1;
}  // namespace
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { scrub(p); }
void operator delete[](void* p) noexcept { scrub(p); }
void operator delete(void* p, std::size_t) noexcept { scrub(p); }
void operator delete[](void* p, std::size_t) noexcept { scrub(p); }
void operator delete(void* p, std::align_val_t) noexcept { scrub(p); }
void operator delete[](void* p, std::align_val_t) noexcept { scrub(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { scrub(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { scrub(p); }

namespace kv::tunnel::test {
namespace {

// A copy of the secret's text found in memory: where it is and what surrounds it, so that a
// failure names the buffer that kept it.
struct hexCopy {
  std::uint64_t address = 0;
  std::string mapping;  // the line of /proc/self/maps
  std::string thread;   // the thread whose stack holds it, and how far below its stack pointer
  std::string around;   // the bytes before and after, printable ones as they are, the copy as '#'
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& o, const hexCopy& c) {
  return o << std::hex << "0x" << c.address << std::dec << " in " << c.mapping << (c.thread.empty() ? "" : " ")
           << c.thread << "\n    " << c.around;
}

// The stack pointer of every thread of the process but the caller, as the kernel last saw it.
std::vector<std::pair<std::string, std::uint64_t>> threadStacks() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "syscall");
    std::string nr, arg;
    if (!(in >> nr) || nr == "running") continue;
    std::vector<std::string> fields;
    while (in >> arg) fields.push_back(arg);
    if (fields.size() < 2) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.emplace_back(entry.path().filename().string() + " (" + name + ")",
                     std::stoull(fields[fields.size() - 2], nullptr, 16));
  }
  return out;
}

// The places in this process's writable memory that hold `secret` as lowercase hexadecimal. The
// text searched for is never itself put in memory: each digit is made as it is compared.
[[maybe_unused]] std::vector<hexCopy> hexCopiesInMemory(const std::array<std::uint8_t, 32>& secret) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto digit = [&](std::size_t i) {
    const std::uint8_t b = secret[i / 2];
    return kDigits[i % 2 == 0 ? b >> 4 : b & 15];
  };
  std::vector<hexCopy> found;
  const int mem = ::open("/proc/self/mem", O_RDONLY);
  if (mem < 0) return found;
  const auto stacks = threadStacks();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::vector<char> chunk(1 << 20);
  constexpr std::size_t kAround = 160;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    std::uint64_t at = start;
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Chunks overlap by the text's length, so that no copy is missed at a border.
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i + 64 <= n; ++i) {
        std::size_t k = 0;
        while (k < 64 && chunk[i + k] == digit(k)) ++k;
        if (k < 64) continue;
        hexCopy c;
        c.address = at + i;
        c.mapping = line;
        for (const auto& [who, sp] : stacks) {
          if (sp >= start && sp < end) c.thread = "below the stack pointer of thread " + who + " by " +
                                                  std::to_string(static_cast<std::int64_t>(sp - c.address));
        }
        for (std::size_t j = i >= kAround ? i - kAround : 0; j < std::min(n, i + 64 + kAround); ++j) {
          const char ch = chunk[j];
          c.around += j >= i && j < i + 64 ? '#' : ch >= 32 && ch < 127 ? ch : '.';
        }
        found.push_back(std::move(c));
      }
      if (at + n >= end || n < 64) break;
      at += n - 63;
    }
  }
  ::close(mem);
  std::fill(chunk.begin(), chunk.end(), 0);
  return found;
}

using namespace std::chrono_literals;
using testbed::TunnelFaults;

class PrimaryResumeLoopback : public tunnelFixture {
 protected:
  void SetUp() override {
    tunnelFixture::SetUp();
    auto service = testbed::builtinServiceConfig();
    ASSERT_TRUE(service);
    label_ = service->labels.primaryResumeMac;
    testbed::TunnelOptions options;
    options.maxLanes = 4;
    options.resumeLabel = label_;
    startGateway(options);
  }

  ClientConfig modernConfig() {
    ClientConfig c = config();
    c.ModernSession = true;
    c.PrimaryResumeLabel = label_;
    return c;
  }

  void startForwarding() {
    run(modernConfig());
    ASSERT_TRUE(advanceUntil([&] { return reports.forwarding(); }, 20s)) << "last error: " << reports.lastError();
  }

  // UDP rides the primary: `n` packets go out and come back reflected.
  void roundTrip(int n, std::uint16_t port) {
    for (int i = 0; i < n; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(port + i), 9000));
    for (int i = 0; i < n; ++i) {
      std::optional<memoryDevice::Packet> p;
      ASSERT_TRUE(advanceUntil([&] { return (p = device->written(0ms)).has_value(); }, 30s))
          << "packet " << i << " did not come back; last error: " << reports.lastError();
      auto a = ipPacket(*p);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->destination.toString(), kTunnelIPv4);
    }
  }

  std::string label_;
};

TEST_F(PrimaryResumeLoopback, LostPrimaryResumesOnTheSameRecordState) {
  startForwarding();
  roundTrip(10, 41000);
  const auto before = gateway().counters().uplink.load();

  // Packets in flight while the connection dies wait for the resumed primary.
  for (int i = 0; i < 5; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(42000 + i), 9000));
  // The manual clock stands still meanwhile: the handoff needs no timer, only real work.
  gateway().killLane(0);
  ASSERT_TRUE(eventually([&] { return gateway().counters().resumes.load() == 1; }))
      << "last error: " << reports.lastError();
  roundTrip(10, 43000);

  // Every record after the resume opened at the gateway: none reused a sequence of the old
  // connection, and the session was never started again. (Packets the host wrote into the dying
  // connection are lost with it.)
  EXPECT_GE(gateway().counters().uplink.load(), before + 10);
  EXPECT_EQ(gateway().counters().refused.load(), 0u);
  EXPECT_EQ(gateway().counters().sessions.load(), 1u);
  EXPECT_EQ(reports.errorCount(), 0u) << reports.lastError();
  EXPECT_FALSE(finished(0ms));
  {
    std::lock_guard lock(reports.mu);
    ASSERT_GE(reports.modes.size(), 3u);
    EXPECT_EQ(reports.modes[reports.modes.size() - 2], path::Mode::None);
    EXPECT_EQ(reports.modes.back(), path::Mode::Wss);
  }
  stopClient();
}

// The resume secret reaches the client as hexadecimal text in the Welcome; while the session
// runs, only its 32 bytes are kept, and no copy of the text is left in memory: not right after the
// Welcome, while the buffers it came through (the links' and OpenSSL's) still hold nothing newer,
// and not after full-size packets have grown and reused them.
TEST_F(PrimaryResumeLoopback, SessionKeepsNoTextOfTheResumeSecret) {
  ASSERT_TRUE(kCryptoScrubbed) << "OpenSSL allocated before its allocator could be set";
  startForwarding();
  // The gateway lists the session once it has wiped what it kept of the Welcome it sent.
  std::vector<std::array<std::uint8_t, 32>> secrets;
  ASSERT_TRUE(eventually([&] { return (secrets = gateway().resumeSecrets()).size() == 1; }));
#if !KV_ADDRESS_SANITIZER
  // The sanitizer's shadow memory is terabytes of writable mappings: no search of it ends in time.
  EXPECT_THAT(hexCopiesInMemory(secrets.front()), ::testing::IsEmpty()) << "right after the Welcome";
#endif
  for (int i = 0; i < 50; ++i) device->inject(udpFromTunnel(static_cast<std::uint16_t>(44000 + i), 9000, 1200));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(advanceUntil([&] { return device->written(0ms).has_value(); }, 30s)) << reports.lastError();
  }
#if !KV_ADDRESS_SANITIZER
  EXPECT_THAT(hexCopiesInMemory(secrets.front()), ::testing::IsEmpty()) << "after 50 full-size packets";
#endif
  std::fill(secrets.front().begin(), secrets.front().end(), 0);
  stopClient();
}

TEST_F(PrimaryResumeLoopback, UnavailableResumeIsFinal) {
  startForwarding();
  TunnelFaults f;
  f.resumeUnavailable = true;
  gateway().setFaults(f);
  gateway().killLane(0);
  auto result = finished(10s);
  ASSERT_TRUE(result) << reports.lastError();
  EXPECT_EQ(*result, "primary resume unavailable");
  EXPECT_EQ(gateway().counters().sessions.load(), 1u);
  EXPECT_EQ(gateway().counters().resumes.load(), 0u);
}

TEST_F(PrimaryResumeLoopback, WrongAnswerIsRetriedUntilTheWindowEnds) {
  startForwarding();
  TunnelFaults f;
  f.resumeBadAnswer = true;
  gateway().setFaults(f);
  gateway().killLane(0);
  ASSERT_TRUE(advanceUntil([&] { return reports.errorCount() > 0; }, 40s));
  // The window's end ends the session, whether it came between attempts or during one.
  EXPECT_EQ(reports.lastError(), "primary heartbeat timeout");
  EXPECT_EQ(gateway().counters().resumes.load(), 0u);
  // Not final: the run starts a new session.
  gateway().setFaults({});
  EXPECT_TRUE(advanceUntil([&] { return gateway().counters().sessions.load() == 2; }, 40s));
  stopClient();
}

// A gateway that takes the resume and never answers: the attempt still waits when the window
// ends, and the session ends with the window's end, not with the deadline it gave the attempt.
TEST_F(PrimaryResumeLoopback, WindowThatEndsDuringAnAttemptEndsTheSessionAsTheWindow) {
  startForwarding();
  TunnelFaults f;
  f.resumeSilent = true;
  gateway().setFaults(f);
  const MonoTime lost = clock.now();
  gateway().killLane(0);
  // The clock moves only once the loss has been seen and the attempt is waiting: the window
  // opens at `lost`.
  ASSERT_TRUE(advanceUntil([&] { return reports.errorCount() > 0; }, 40s));
  EXPECT_EQ(reports.lastError(), "primary heartbeat timeout");
  std::lock_guard lock(reports.mu);
  EXPECT_GE(reports.errorTimes.back() - lost, 20s);
  EXPECT_LT(reports.errorTimes.back() - lost, 22s);
}

}  // namespace
}  // namespace kv::tunnel::test
