// Reading frames from an outside byte stream. The first input byte sets how many bytes each read
// returns (0: as many as there are), so frames are cut at every boundary.
#include "host/transport/stream.h"
#include "tests/support/test_loop.h"
#include "tests/transport/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kv::test::TestLoop loop;
  auto conn = std::make_shared<kv::test::MemoryStream>();
  conn->setReadChunk(data[0]);
  conn->feed(kv::Bytes(data + 1, size - 1));
  conn->feedEof();
  kv::transport::Stream stream(conn, loop.clock);
  auto done = loop.start([&]() -> boost::asio::awaitable<void> {
    std::array<std::uint8_t, 1328> buf{};
    for (;;) {
      auto frame = co_await stream.ReadInto(kv::Context(), buf);
      if (!frame) break;
      if (frame->bytes.empty() || frame->bytes.size() > kv::transport::kMaxFrame) __builtin_trap();
    }
  });
  if (!*done) __builtin_trap();  // an ended stream must end every read
  return 0;
}
