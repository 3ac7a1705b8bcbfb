#pragma once
// A connection manager for the control client's tests: whether a connection exists is the test's
// to set, and each call is counted.

#include <atomic>
#include <string>

#include "host/base/failure.h"
#include "host/base/sync.h"
#include "host/desktop/control/connection_runtime.h"

namespace kv::desktop::fakes {

struct FakeRuntime final : ConnectionRuntime {
  std::atomic<bool> active{false};
  std::atomic<bool> session{false};
  std::atomic<int> connects{0};
  Json diagnostics = Json{{"connectionGeneration", 0}, {"status", "disconnected"}, {"errorCode", ""}, {"stage", ""}};
  AsyncLock state;

  bool Active() const override { return active; }
  std::string Status() const override { return active ? "connected" : "disconnected"; }
  boost::asio::awaitable<Err> Connect(Context) override {
    ++connects;
    co_return makeFailure(code::kConnectionFailed);
  }
  boost::asio::awaitable<Err> Disconnect(Context) override { co_return Err(); }
  Json Diagnostics() const override { return diagnostics; }
  Json Traffic() const override { return nullptr; }
  boost::asio::awaitable<Err> LockState(const Context& ctx) override { co_return co_await state.lock(ctx); }
  void UnlockState() override { state.unlock(); }
  bool SessionExistsLocked() const override { return session; }
};

}  // namespace kv::desktop::fakes
