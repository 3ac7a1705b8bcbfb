#pragma once
// The UI protocol's lines: requests on standard input, replies and events on standard output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/base/json.h"
#include "host/base/result.h"

namespace kv::hostipc {

inline constexpr std::size_t kMaxRequestLine = 999'999;  // bytes before the line feed
inline constexpr std::size_t kMaxOutputLine = 900'000;   // bytes of JSON, line feed not counted
inline constexpr std::size_t kMaxMethodName = 80;        // bytes
inline constexpr std::string_view kCancelMethod = "cancelRequest";

struct Request {
  std::int64_t id = 0;
  std::string method;
  Json arguments;  // an object, or null when absent
  std::int64_t timeoutMs = 0;
  std::int64_t cancelId = 0;

  bool isCancel() const { return method == kCancelMethod; }
};

// Decodes one request line (without its line feed). Any error means the line is invalid and the
// host must end.
Result<Request> decodeRequest(std::string_view line);

struct Response {
  std::int64_t id = 0;
  // Null when the operation has no value. Tables the host builds keep their keys in byte order
  // (a Json converts with its order kept); records keep their field order.
  OrderedJson result;
  Err error;    // no error: the line has no "error" key
};

// The error object of a reply: the first Failure in the chain, else a cancellation
// ("request_cancelled"), an expired deadline ("host_timeout") or anything else ("host").
Json errorObject(const Err& err);

// The compact line text, keys in the order "id", "result", "error"; no line feed.
std::string encodeResponse(const Response& r);

}  // namespace kv::hostipc
