// The device key handed to the control client never goes back to the heap readable: every block
// this thread frees while the client is made is searched for the key's bytes. The program's own
// operator new and delete (malloc and free underneath) make that possible.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/desktop/control/client.h"
#include "host/desktop/store/device_key.h"
#include "support/test_loop.h"

namespace {

thread_local bool tWatching = false;
const std::uint8_t* gSecret = nullptr;
std::size_t gSecretSize = 0;
std::atomic<int> gLeaks{0};

void inspect(void* p) noexcept {
  if (!tWatching || !p || !gSecret) return;
  const std::size_t size = malloc_usable_size(p);
  if (size >= gSecretSize && memmem(p, size, gSecret, gSecretSize)) ++gLeaks;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace kv::desktop {
namespace {

TEST(KeyWipe, AClientThatIsNotMadeLeavesNoKeyBehind) {
  auto key = NewState();
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> notAKey(key->size(), 0x5a);
  struct Case {
    const char* why;
    const std::vector<std::uint8_t>* key;
    const char* origin;
  };
  const Case kCases[] = {
      {"an origin that is not https", &*key, "http://api.kestrova.example.net"},
      {"bytes that are no P-256 key", &notAKey, "https://api.kestrova.example.net"},
  };
  for (const auto& c : kCases) {
    test::TestLoop loop;
    Client::Options o;
    o.origin = c.origin;
    o.key = *c.key;
    gSecret = c.key->data();
    gSecretSize = c.key->size();
    gLeaks = 0;
    auto failed = std::make_shared<bool>(false);
    tWatching = true;
    auto done = loop.start([&o, failed]() -> boost::asio::awaitable<void> {
      auto made = co_await Client::New(Context(), std::move(o));
      *failed = !made;
    });
    loop.settle();
    tWatching = false;
    ASSERT_TRUE(*done) << c.why;
    EXPECT_TRUE(*failed) << c.why;
    EXPECT_EQ(gLeaks.load(), 0) << c.why;
  }
  gSecret = nullptr;
}

}  // namespace
}  // namespace kv::desktop
