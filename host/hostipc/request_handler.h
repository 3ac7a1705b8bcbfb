#pragma once
// The request handler the dispatcher calls for every request: the held start-up failure for
// every method, else the UI method table, with a diagnostics snapshot stored after a failed
// request and after every "diagnostics".

#include <functional>
#include <optional>

#include "host/hostipc/dispatcher.h"

namespace kv::hostipc {

struct SnapshotHooks {
  std::function<std::optional<Json>()> snapshot;  // none without a manager
  std::function<void(const Json&)> store;
};

Handler makeRequestHandler(Err startupFailure, Handler methods, SnapshotHooks snapshots = {});

}  // namespace kv::hostipc
