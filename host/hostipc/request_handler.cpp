#include "host/hostipc/request_handler.h"

#include "host/base/failure.h"

namespace kv::hostipc {

Outcome unsupportedMethod(const Context& ctx) {
  if (ctx.done()) return {nullptr, ctx.err()};
  return {nullptr, makeFailure(code::kUnsupportedMethod)};
}

Handler makeRequestHandler(Err startupFailure, Handler methods) {
  if (startupFailure) {
    return [startupFailure](Context, std::string, Json) -> boost::asio::awaitable<Outcome> {
      co_return Outcome{nullptr, startupFailure};
    };
  }
  return methods;
}

}  // namespace kv::hostipc
