#include "host/desktop/client.h"

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/device_key.h"

namespace kv::desktop {
namespace {

Json table(const OrderedJson& record) { return Json::parse(dumpJson(record)); }

}  // namespace

Result<std::shared_ptr<Client>> Client::New(std::vector<std::uint8_t> key, std::optional<OrderedJson> registration,
                                            std::optional<OrderedJson> pendingLease, SaveFn save) {
  auto id = deviceId(key);
  if (!id) return makeFailure(code::kIdentityUnavailable);
  auto c = std::make_shared<Client>();
  c->key_ = std::move(key);
  c->deviceId_ = std::move(*id);
  c->registration_ = std::move(registration);
  c->pendingLease_ = std::move(pendingLease);
  c->save_ = std::move(save);
  return c;
}

boost::asio::awaitable<MethodResult> Client::Handle(Context ctx, std::string method, Json arguments) {
  if (ctx.done()) co_return MethodResult{nullptr, ctx.err()};
  if (method == "deviceID") co_return MethodResult{deviceId_, {}};
  if (method == "deviceIdentity") {
    Json o;
    o["identityID"] = deviceId_;
    o["recoveryRequired"] = false;
    co_return MethodResult{o, {}};
  }
  if (method == "getBypassRules" || method == "setBypassRules") co_return co_await bypass(ctx, method, arguments);
  co_return MethodResult{nullptr, makeFailure(code::kUnsupportedMethod)};
}

boost::asio::awaitable<MethodResult> Client::bypass(const Context& ctx, const std::string& method,
                                                    const Json& arguments) {
  // The store's files are protected with the platform's data protection: off the I/O threads.
  std::string text = method == "setBypassRules" ? dumpJson(arguments) : std::string();
  co_return co_await runBlocking([&]() -> MethodResult {
    std::lock_guard lock(bypassMu_);
    if (ctx.done()) return {nullptr, ctx.err()};
    if (method == "setBypassRules") {
      BypassRead decoded = decodeBypass(text);
      if (decoded.error) return {nullptr, decoded.error};
      if (Err e = SaveBypass(decoded.settings)) return {nullptr, e};
    }
    BypassRead stored = LoadBypass();
    return {table(bypassJson(stored.settings)), stored.error};
  });
}

}  // namespace kv::desktop
