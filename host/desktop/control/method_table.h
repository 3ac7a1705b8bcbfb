#pragma once
// The UI's methods: one row per method with its lane, its argument reading and its operation.
// Arguments are the request's "arguments" object; a missing key, or one whose value has another
// JSON type than the method reads, counts as absent (a text then reads as "").

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/json.h"

namespace kv::desktop {

class Client;
struct MethodResult;

// The dispatcher's lane of a method (the host entry hands it to the dispatcher): status reads and
// "disconnect" have workers of their own, so that they never wait behind slow operations.
enum class MethodLane { Jobs, Reads, Urgent };

struct MethodEntry {
  std::string_view name;
  MethodLane lane;
  boost::asio::awaitable<MethodResult> (*run)(Client& client, Context ctx, Json arguments);
};

std::span<const MethodEntry> methodTable();
// The row of a method name, compared byte for byte; null for a name not in the table.
const MethodEntry* findMethod(std::string_view name);

// The support paths a "supportRequest" may name:
// "^/v1/support/tickets(?:/[0-9a-f]{64}(?:/(?:messages|read|images/[0-9]+))?)?(?:\?page=[0-9]{1,4})?$".
bool validSupportPath(std::string_view path);
// A probe request id whose progress is reported: at most 64 bytes of "^p[0-9]+_[0-9]+$".
bool validProbeRequestId(std::string_view id);
// The release query, every key present in byte order, values escaped as in an HTML form.
std::string clientReleaseQuery(std::string_view architecture, std::string_view channel, std::string_view os,
                               std::string_view platform);

}  // namespace kv::desktop
