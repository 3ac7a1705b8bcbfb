#pragma once
// A context's end hook that the code arming it takes back once the step it guards is over: until
// then the context's end runs it (on the ending thread; it must not block), typically to close the
// connection the step works on so that the step ends at once.

#include <functional>

#include "host/base/context.h"

namespace kv::tunnel {

class endHook {
 public:
  endHook() = default;
  endHook(const Context& ctx, std::function<void()> fn) { arm(ctx, std::move(fn)); }
  ~endHook() { disarm(); }
  endHook(const endHook&) = delete;
  endHook& operator=(const endHook&) = delete;

  // Arms the hook on `ctx`; it runs at once when `ctx` has already ended. An armed hook is taken
  // back first.
  void arm(const Context& ctx, std::function<void()> fn);
  // Takes the hook back: true when that happened before the context ended (the hook has not run
  // and never will), false once the context has ended, whether the hook ran or not. Later calls
  // give the first call's answer.
  bool disarm();

 private:
  Context ctx_;
  Context::HookId id_ = 0;
  bool armed_ = false;
  bool kept_ = false;  // the first disarm's answer
};

}  // namespace kv::tunnel
