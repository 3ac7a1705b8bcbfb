#pragma once
// Notices of route changes of both families (added, changed or deleted rows), from the system's
// own notification (Windows: NotifyRouteChange2; Linux: an rtnetlink route listener).

#include <functional>

#include "host/base/result.h"

namespace kv::platform {

extern const ErrTag errRouteNotificationsUnavailable;  // "route notifications unavailable"

// Calls `onChange` for every change, on a thread of the system's or of its own; it must not block.
// The returned function stops the notices, once; after it has returned `onChange` is never called
// again.
Result<std::function<void()>> observeRouteChanges(std::function<void()> onChange);

}  // namespace kv::platform
