#pragma once
// Internal helpers of the network layer's implementation files. Not part of the public interface.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <utility>
#include <vector>

#include "host/base/stream.h"

namespace kv::net::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Runs `fn` (a callable returning an awaitable) on `strand` and waits for it: every Asio object of
// one connection is touched only from its strand, while the callers' tasks run anywhere.
// `fn` must be a named object: g++ 12 destroys a class-type temporary of a co_await expression
// twice when it is handed to an ordinary function, so `co_await onStrand(s, [x] {...})` would free
// the lambda's captures twice.
template <class F>
auto onStrand(const Strand& strand, F& fn) {
  return boost::asio::co_spawn(strand, std::move(fn), boost::asio::use_awaitable);
}

// The gather list of a ByteStream write, as Asio takes it.
inline std::vector<boost::asio::const_buffer> asioBuffers(std::span<const Bytes> buffers) {
  std::vector<boost::asio::const_buffer> out;
  out.reserve(buffers.size());
  for (const auto& b : buffers) out.emplace_back(b.data(), b.size());
  return out;
}

}  // namespace kv::net::detail
