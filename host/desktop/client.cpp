/*
 * Answers host method calls by name: device identity from values fixed at creation, bypass rules
 * through the SaveBypass and LoadBypass callbacks. Handle refuses a finished context first and
 * sends both bypass methods to one coroutine, which runs them one at a time under bypassMu_.
 */
#include "host/desktop/client.h"

#include "host/base/failure.h"
#include "host/base/runtime.h"
#include "host/desktop/device_key.h"

namespace kv::desktop {
Result<std::shared_ptr<Client>> Client::New(std::vector<std::uint8_t> key, std::optional<OrderedJson> registration,
                                            std::optional<OrderedJson> pendingLease, SaveFn save) {
  // The id is derived before the key is moved into the client; after the move `key` would no
  // longer hold it.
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
    Json o;  // a table: keys in byte order
    o["identityID"] = deviceId_;
    o["recoveryRequired"] = false;
    co_return MethodResult{o, {}};
  }
  if (method == "getBypassRules" || method == "setBypassRules") co_return co_await bypass(ctx, method, arguments);
  co_return MethodResult{nullptr, makeFailure(code::kUnsupportedMethod)};
}

boost::asio::awaitable<MethodResult> Client::bypass(const Context& ctx, const std::string& method,
                                                    const Json& arguments) {
  Err locked = co_await bypassMu_.lock(ctx);
  if (locked) co_return MethodResult{nullptr, locked};
  // Declared only once the lock is held, so every later co_return releases it exactly once.
  struct Unlock {
    AsyncLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{bypassMu_};
  // The context may have ended while this call waited for the lock, so it is checked again before
  // anything is saved.
  if (ctx.done()) co_return MethodResult{nullptr, ctx.err()};

  if (method == "setBypassRules") {
    BypassRead decoded = decodeBypass(dumpJson(arguments));
    if (decoded.error) co_return MethodResult{nullptr, decoded.error};
    if (!SaveBypass) co_return MethodResult{nullptr, Err::make("Could not save bypass rules.")};
    // The store's files go through the platform's data protection: off the I/O threads.
    Err saved = co_await runBlocking([&] { return SaveBypass(decoded.settings); });
    if (saved) co_return MethodResult{nullptr, saved};
  }
  if (!LoadBypass) co_return MethodResult{bypassJson(BypassSettings{}), {}};
  // A successful set also arrives here, still under the lock, so its reply shows the rules as read
  // back from the store.
  BypassRead stored = co_await runBlocking([&] { return LoadBypass(); });
  co_return MethodResult{bypassJson(stored.settings), stored.error};
}

}  // namespace kv::desktop
