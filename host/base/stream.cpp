/*
 * Fills a buffer through repeated readSome calls.
 */
#include "host/base/stream.h"

namespace kv {

boost::asio::awaitable<Err> ByteStream::readFull(const Context& ctx, MutableBytes buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await readSome(ctx, buf.subspan(got));
    if (!n) {
      // With 3 of 8 bytes read, a clean end becomes errUnexpectedEOF; with none, errEOF stays.
      if (got > 0 && is(n.error(), errEOF)) co_return Err::make(errUnexpectedEOF);
      co_return n.error();
    }
    got += *n;
  }
  co_return Err();
}

}  // namespace kv
