#include "host/hostipc/request_handler.h"

namespace kv::hostipc {

Handler makeRequestHandler(Err startupFailure, Handler methods, SnapshotHooks snapshots) {
  if (startupFailure) {
    return [startupFailure](Context, std::string, Json) -> boost::asio::awaitable<Outcome> {
      co_return Outcome{nullptr, startupFailure};
    };
  }
  return [methods = std::move(methods), snapshots = std::move(snapshots)](
             Context ctx, std::string method, Json arguments) -> boost::asio::awaitable<Outcome> {
    const bool diagnostics = method == "diagnostics";
    Outcome out = co_await methods(std::move(ctx), std::move(method), std::move(arguments));
    // A failure is worth keeping for support, and so is what the UI was just shown.
    if ((out.error || diagnostics) && snapshots.snapshot && snapshots.store) {
      if (auto s = snapshots.snapshot()) snapshots.store(*s);
    }
    co_return out;
  };
}

}  // namespace kv::hostipc
