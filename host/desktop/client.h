#pragma once
// The control-plane client as far as the host has it: the device identity and the bypass
// settings, and `Handle`, which maps each UI method to its operation.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/desktop/bypass.h"
#include "host/desktop/user_store.h"

namespace kv::desktop {

// A method's value, its error, or both (the bypass methods return the settings they could read
// beside the error of reading them).
struct MethodResult {
  OrderedJson value;
  Err error;
};

class Client {
 public:
  using SaveFn = std::function<Err(const State&)>;
  using LoadBypassFn = std::function<BypassRead()>;
  using SaveBypassFn = std::function<Err(const BypassSettings&)>;

  // A stored key that is not a usable P-256 key gives "identity_unavailable".
  static Result<std::shared_ptr<Client>> New(std::vector<std::uint8_t> key, std::optional<OrderedJson> registration,
                                             std::optional<OrderedJson> pendingLease, SaveFn save);

  // Bound by the entry to the user store's operations; unset means no store is attached.
  LoadBypassFn LoadBypass;
  SaveBypassFn SaveBypass;

  const std::string& deviceID() const { return deviceId_; }

  boost::asio::awaitable<MethodResult> Handle(Context ctx, std::string method, Json arguments);

 private:
  boost::asio::awaitable<MethodResult> bypass(const Context& ctx, const std::string& method, const Json& arguments);

  std::vector<std::uint8_t> key_;
  std::string deviceId_;
  std::optional<OrderedJson> registration_;
  std::optional<OrderedJson> pendingLease_;
  SaveFn save_;
  AsyncLock bypassMu_;  // waiters suspend; a thread of the blocking pool is taken only to do the work
};

}  // namespace kv::desktop
