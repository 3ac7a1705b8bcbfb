#pragma once
// The request handler the dispatcher calls for every request.

#include "host/hostipc/dispatcher.h"

namespace kv::hostipc {

// With a start-up failure every method is answered with it; otherwise `methods` (the UI method
// table) runs.
Handler makeRequestHandler(Err startupFailure, Handler methods);

// The answer for a method that is not in the table: the context's error once it has ended,
// otherwise Failure "unsupported_method".
Outcome unsupportedMethod(const Context& ctx);

}  // namespace kv::hostipc
