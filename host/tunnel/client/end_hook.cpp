#include "host/tunnel/client/end_hook.h"

namespace kv::tunnel {

void endHook::arm(const Context& ctx, std::function<void()> fn) {
  disarm();
  ctx_ = ctx;
  id_ = ctx.onEnd(std::move(fn));
  armed_ = true;
}

bool endHook::disarm() {
  if (!armed_) return kept_;
  armed_ = false;
  // An id of 0: the context had ended as the hook was armed, and it ran then.
  const bool removed = id_ != 0 && ctx_.removeOnEnd(id_);
  id_ = 0;
  kept_ = removed && !ctx_.done();
  return kept_;
}

}  // namespace kv::tunnel
