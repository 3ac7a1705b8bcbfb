#include "host/hostipc/protocol.h"

#include "host/base/failure.h"

namespace kv::hostipc {
namespace {

Err invalid(std::string why) { return Err::make("invalid request line: " + std::move(why)); }

// Absent and null keys leave the zero value, as the UI's encoder may write either.
Err readInteger(const Json& obj, const char* key, std::int64_t& out) {
  auto v = getInt64(obj, key);
  if (!v) return invalid(v.error().message());
  if (*v) out = **v;
  return {};
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  // The caller has already bounded the line; the parse limit only guards direct callers.
  auto parsed = parseJson(line, kMaxRequestLine);
  if (!parsed) return invalid(parsed.error().message());
  const Json& obj = *parsed;
  if (!obj.is_object()) return invalid("not an object");

  Request req;
  if (Err e = readInteger(obj, "id", req.id)) return e;
  if (Err e = readInteger(obj, "timeoutMs", req.timeoutMs)) return e;
  if (Err e = readInteger(obj, "cancelId", req.cancelId)) return e;
  auto method = getString(obj, "method");
  if (!method) return invalid(method.error().message());
  if (*method) req.method = std::move(**method);
  if (auto it = obj.find("arguments"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return invalid("arguments is not an object");
    req.arguments = std::move(*it);
  }

  if (req.method.size() > kMaxMethodName) return invalid("method name too long");
  if (req.id < 1) {
    // Only a cancel line may go without an id, and it must name what it cancels.
    if (req.id != 0 || !req.isCancel()) return invalid("id below 1");
    if (req.cancelId < 1) return invalid("cancelId below 1");
  }
  return req;
}

Json errorObject(const Err& err) {
  Failure f;
  if (const Failure* found = findFailure(err)) {
    f = *found;
  } else if (is(err, errCanceled)) {
    f.Code = code::kRequestCancelled;
  } else if (is(err, errDeadlineExceeded)) {
    f.Code = code::kHostTimeout;
  } else {
    f.Code = code::kHost;
  }
  Json o = Json::object();
  o["code"] = f.Code;
  o["message"] = f.Error();
  o["retryAfter"] = f.RetryAfter;
  o["stage"] = f.Stage;
  o["status"] = f.Status;
  return o;
}

std::string encodeResponse(const Response& r) {
  std::string line = "{\"id\":";
  line += std::to_string(r.id);
  line += ",\"result\":";
  line += dumpJson(r.result);
  if (r.error) {
    line += ",\"error\":";
    line += dumpJson(errorObject(r.error));
  }
  line += '}';
  return line;
}

}  // namespace kv::hostipc
