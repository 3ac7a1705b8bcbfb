#pragma once
// The testbed's view of one HTTP exchange, free of Beast: the servers parse into HttpRequest and
// write what a handler returns.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/stream.h"

namespace kv::testbed {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct HttpRequest {
  std::string target;  // the endpoint that received it: "control", "proxy-1", "doh-3", "admin"
  std::string local;   // "address:port" the request arrived on
  std::string remote;  // "address:port" of the client, "" on a unix socket
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", "" when none
  Headers headers;
  std::string body;

  // The first header of that name (lower case), "" when absent.
  std::string header(std::string_view name) const;
  // The value of one query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> queryParam(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;

  static HttpResponse json(int status, const OrderedJson& body);
  static HttpResponse error(int status, std::string_view code);  // {"error": code}
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

// Takes over a connection whose request asked for another protocol (a WebSocket): its bytes from
// the request on, and the connection's context. The connection closes once it returns.
using UpgradeFn = std::function<boost::asio::awaitable<void>(std::unique_ptr<ByteStream> conn, const Context& ctx)>;

struct Reply {
  enum class Action { Respond, Close, Hang, Upgrade };
  Action action = Action::Respond;
  HttpResponse response;
  bool closeAfter = false;  // send the response, then close the connection
  UpgradeFn upgrade;        // Upgrade: nothing is answered here
  // Send the head with the whole body's length but only this many body bytes, then close: an
  // answer that breaks off.
  std::optional<std::size_t> cutBody;
  // With `cutBody`: awaited between those bytes and the close, so the answer stalls half sent.
  std::function<boost::asio::awaitable<void>(const Context&)> holdAfterCut;
};

// Handles one request under the connection's context; never throws.
using Handler = std::function<boost::asio::awaitable<Reply>(const HttpRequest&, const Context&)>;

}  // namespace kv::testbed
