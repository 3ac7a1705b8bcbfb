/*
 * Serves the testbed's admin interface under /v1/admin/. The handler moves each request to
 * runBlocking, where dispatch cuts the path into a first segment and a rest and picks the function
 * for that area. Those functions keep no state: they read or change the Testbed they are given and
 * build a JSON reply, often showing the state after the change. Request bodies pass through body()
 * before the Testbed is asked to change anything, so a malformed one gets 400 and leaves it as it
 * was. Unknown paths get 404, and a known path with an unsupported method gets 405.
 */
#include "testbed/admin.h"

#include <charconv>

#include "host/base/runtime.h"
#include "testbed/testbed.h"

namespace kv::testbed {
namespace {

constexpr std::string_view kPrefix = "/v1/admin/";

HttpResponse ok(const OrderedJson& body) { return HttpResponse::json(200, body); }

// Sends the error's own text to the client beside the fixed code, unlike the 404, 405 and 409
// replies, which pass a code alone.
HttpResponse badRequest(const Err& e) {
  OrderedJson body;
  body["error"] = "bad_request";
  body["message"] = e.message();
  return HttpResponse::json(400, body);
}

// Accepts plain decimal digits only, and the whole text must be used up: "12" gives 12, while
// "12x" stops at the x and is refused. A sign, an empty text or a value above 64 bits gives
// nullopt too.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Arrays and bare values are refused here, so the callers can look up keys in the result without
// testing its type again. The size limit is applied by the parser.
Result<Json> body(const HttpRequest& req) {
  auto doc = parseJson(req.body, kMaxAdminBodyBytes);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Err::make("body must be a JSON object");
  return doc;
}

// An empty rest addresses the whole list of faults, anything else one fault by its number.
HttpResponse faults(Testbed& tb, const HttpRequest& req, std::string_view rest) {
  if (rest.empty()) {
    if (req.method == "GET") {
      OrderedJson list = OrderedJson::array();
      for (const auto& f : tb.faults().list()) list.push_back(faultJson(f));
      OrderedJson out;
      out["faults"] = std::move(list);
      return ok(out);
    }
    if (req.method == "POST") {
      auto doc = body(req);
      if (!doc) return badRequest(doc.error());
      // Parsed completely before add, so a bad description adds no fault. The id returned by add
      // is what a later DELETE puts in the path.
      auto fault = parseFault(*doc);
      if (!fault) return badRequest(fault.error());
      OrderedJson out;
      out["id"] = tb.faults().add(std::move(*fault));
      return ok(out);
    }
    if (req.method == "DELETE") {
      tb.faults().clear();
      OrderedJson out;
      out["cleared"] = true;
      return ok(out);
    }
    return HttpResponse::error(405, "method_not_allowed");
  }
  // The id is checked before the method: GET on "faults/abc" is 404, GET on "faults/7" is 405.
  auto id = parseNumber(rest);
  if (!id) return HttpResponse::error(404, "not_found");
  if (req.method != "DELETE") return HttpResponse::error(405, "method_not_allowed");
  if (!tb.faults().remove(*id)) return HttpResponse::error(404, "no_such_fault");
  OrderedJson out;
  out["removed"] = *id;
  return ok(out);
}

HttpResponse log(Testbed& tb, const HttpRequest& req) {
  if (req.method == "DELETE") {
    tb.log().clear();
    OrderedJson out;
    out["cleared"] = true;
    return ok(out);
  }
  if (req.method != "GET") return HttpResponse::error(405, "method_not_allowed");
  // Without "since" the number is 0. A malformed value is an error, not a silent 0, so a mistyped
  // query cannot pass for a request from the start.
  std::uint64_t since = 0;
  if (auto s = req.queryParam("since")) {
    auto v = parseNumber(*s);
    if (!v) return badRequest(Err::make("\"since\" must be a sequence number"));
    since = *v;
  }
  // An absent filter and an empty one look the same to logJson.
  return ok(logJson(tb.log().entries(), req.queryParam("target").value_or(""), req.queryParam("path").value_or(""),
                    since));
}

// Every successful call answers with the whole zone as it stands afterwards, so a client need not
// read it again after a change.
HttpResponse zone(Testbed& tb, const HttpRequest& req, std::string_view name) {
  if (name.empty()) {
    if (req.method == "GET") return ok(tb.zone().json());
    if (req.method == "DELETE") {
      tb.zone().reset();
      return ok(tb.zone().json());
    }
    return HttpResponse::error(405, "method_not_allowed");
  }
  // PUT and POST do the same: the name comes from the path and the entry from the body.
  if (req.method == "PUT" || req.method == "POST") {
    auto doc = body(req);
    if (!doc) return badRequest(doc.error());
    auto entry = parseZoneEntry(*doc);
    if (!entry) return badRequest(entry.error());
    tb.zone().set(name, std::move(*entry));
    return ok(tb.zone().json());
  }
  if (req.method == "DELETE") {
    if (!tb.zone().erase(name)) return HttpResponse::error(404, "no_such_name");
    return ok(tb.zone().json());
  }
  return HttpResponse::error(405, "method_not_allowed");
}

HttpResponse certificates(Testbed& tb, const HttpRequest& req, std::string_view target) {
  if (req.method != "POST") return HttpResponse::error(405, "method_not_allowed");
  auto doc = body(req);
  if (!doc) return badRequest(doc.error());
  auto nb = getInt64(*doc, "notBeforeMs");
  auto na = getInt64(*doc, "notAfterMs");
  // Each value is tested twice, first for a failed read and then for an empty optional, so the
  // double dereference below is reached only with both numbers present. A time of 0 counts as
  // present.
  if (!nb || !na || !*nb || !*na) return badRequest(Err::make("\"notBeforeMs\" and \"notAfterMs\" are required"));
  auto at = [](std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); };
  if (Err e = tb.reissue(target, at(**nb), at(**na))) return badRequest(e);
  OrderedJson out;
  out["target"] = std::string(target);
  out["reissued"] = true;
  return ok(out);
}

HttpResponse nodes(Testbed& tb, const HttpRequest& req, std::string_view id) {
  auto one = [](const Node& n) { return ok(OrderedJson{{"node", nodeJson(n)}}); };
  if (id.empty()) {
    if (req.method == "GET") {
      OrderedJson list = OrderedJson::array();
      for (const auto& n : tb.nodes()) list.push_back(nodeJson(n));
      return ok(OrderedJson{{"nodes", std::move(list)}});
    }
    if (req.method != "POST") return HttpResponse::error(405, "method_not_allowed");
    auto doc = body(req);
    if (!doc) return badRequest(doc.error());
    // Looks for a duplicate first so that it gets 409 instead of the 400 of a failed addNode. An
    // id that is missing or cannot be read skips this test and is left to addNode.
    if (auto have = getString(*doc, "id"); have && *have) {
      for (const auto& n : tb.nodes()) {
        if (n.id == **have) return HttpResponse::error(409, "node_exists");
      }
    }
    auto added = tb.addNode(*doc);
    return added ? one(*added) : badRequest(added.error());
  }
  // Copies the node out, so it stays usable after the loop. The lookup comes before the method
  // tests, which makes an unknown id 404 whatever the method.
  std::optional<Node> current;
  for (const auto& n : tb.nodes()) {
    if (n.id == id) current = n;
  }
  if (!current) return HttpResponse::error(404, "no_such_node");
  if (req.method == "GET") return one(*current);
  if (req.method == "PUT" || req.method == "PATCH") {
    auto doc = body(req);
    if (!doc) return badRequest(doc.error());
    auto changed = tb.changeNode(id, *doc);
    return changed ? one(*changed) : badRequest(changed.error());
  }
  if (req.method == "DELETE") {
    if (Err e = tb.removeNode(id)) return badRequest(e);
    return ok(OrderedJson{{"removed", std::string(id)}});
  }
  return HttpResponse::error(405, "method_not_allowed");
}

// POST {"sessions": N}: the node's gateway lets the authorization of its next N sessions expire
// (the offer is short and the renewal after the commit is answered too late); 0 switches it off.
HttpResponse authorizationExpiry(Testbed& tb, const HttpRequest& req, std::string_view node) {
  auto tunnel = tb.gatewayTunnel(node);
  if (!tunnel) return HttpResponse::error(404, "no_such_gateway");
  if (req.method == "GET") return ok(OrderedJson{{"sessions", tunnel->expiringAuthorizations()}});
  if (req.method != "POST") return HttpResponse::error(405, "method_not_allowed");
  auto doc = body(req);
  if (!doc) return badRequest(doc.error());
  const auto it = doc->find("sessions");
  // The order matters: presence, then type, then range, as get is only meaningful on a number. 2.0
  // is refused as a floating-point value, and the upper limit keeps the later cast to int
  // lossless.
  if (it == doc->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > 1'000'000) {
    return badRequest(Err::make("\"sessions\" must be an integer from 0 to 1000000"));
  }
  return ok(OrderedJson{{"sessions", tunnel->expireAuthorization(static_cast<int>(it->get<std::int64_t>()))}});
}

HttpResponse release(Testbed& tb, const HttpRequest& req) {
  if (req.method == "PUT" || req.method == "POST") {
    auto doc = body(req);
    if (!doc) return badRequest(doc.error());
    // Tells a missing key from an explicit null: {} is refused, while {"release": null} passes and
    // hands null to setRelease.
    if (!doc->contains("release")) return badRequest(Err::make("\"release\" is required (null for none)"));
    tb.setRelease((*doc)["release"]);
  } else if (req.method != "GET") {
    return HttpResponse::error(405, "method_not_allowed");
  }
  // Reached by GET and after a change alike, so both answer with the release read back from the
  // testbed. The reply is built from Json directly, where ok() takes OrderedJson.
  HttpResponse r;
  r.headers.emplace_back("content-type", "application/json");
  r.body = dumpJson(Json{{"release", tb.release()}});
  return r;
}

HttpResponse support(Testbed& tb, const HttpRequest& req, std::string_view ticket) {
  if (ticket.empty()) return req.method == "GET" ? ok(tb.support().json()) : HttpResponse::error(405, "method_not_allowed");
  if (req.method != "POST") return HttpResponse::error(405, "method_not_allowed");
  auto doc = body(req);
  if (!doc) return badRequest(doc.error());
  auto text = getString(*doc, "text");
  auto status = getString(*doc, "status");
  // These tests catch only a failed read. An empty optional passes and is handed on, leaving it to
  // staff() to accept or refuse it.
  if (!text) return badRequest(text.error());
  if (!status) return badRequest(status.error());
  if (Err e = tb.support().staff(ticket, *text, *status)) return badRequest(e);
  return ok(tb.support().json());
}

HttpResponse leases(Testbed& tb, const HttpRequest& req) {
  if (req.method != "GET") return HttpResponse::error(405, "method_not_allowed");
  OrderedJson list = OrderedJson::array();
  for (const auto& g : tb.leases().leases()) list.push_back(grantedLeaseJson(g));
  return ok(OrderedJson{{"leases", std::move(list)}});
}

HttpResponse dispatch(Testbed& tb, const HttpRequest& req) {
  std::string_view path = req.path;
  if (path.substr(0, kPrefix.size()) != kPrefix) return HttpResponse::error(404, "not_found");
  path.remove_prefix(kPrefix.size());
  // For "faults/7" head is "faults" and rest is "7". Without a slash find gives npos, so head
  // takes the whole path and rest is empty; "log/" ends up the same as "log". Only the first slash
  // splits, so rest may contain more. Both are views into req.path and must not outlive the
  // request.
  std::string_view head = path.substr(0, path.find('/'));
  std::string_view rest = head.size() < path.size() ? path.substr(head.size() + 1) : std::string_view();
  if (head == "status" && rest.empty()) {
    return req.method == "GET" ? ok(tb.statusJson()) : HttpResponse::error(405, "method_not_allowed");
  }
  if (head == "faults") return faults(tb, req, rest);
  if (head == "log" && rest.empty()) return log(tb, req);
  if (head == "zone") return zone(tb, req, rest);
  if (head == "certificates" && !rest.empty()) return certificates(tb, req, rest);
  if (head == "nodes") {
    constexpr std::string_view kExpiry = "/authorization-expiry";
    // Has to be tested before nodes(), which would take the suffix as part of the id.
    // "gw1/authorization-expiry" gives the node "gw1"; the strict size comparison requires at
    // least one character before the suffix.
    if (rest.size() > kExpiry.size() && rest.substr(rest.size() - kExpiry.size()) == kExpiry) {
      return authorizationExpiry(tb, req, rest.substr(0, rest.size() - kExpiry.size()));
    }
    return nodes(tb, req, rest);
  }
  if (head == "release" && rest.empty()) return release(tb, req);
  if (head == "support") return support(tb, req, rest);
  if (head == "leases" && rest.empty()) return leases(tb, req);
  if (head == "tokens" && rest.empty()) {
    if (req.method != "DELETE") return HttpResponse::error(405, "method_not_allowed");
    tb.revokeTokens();
    return ok(OrderedJson{{"revoked", true}});
  }
  return HttpResponse::error(404, "not_found");
}

}  // namespace

// The testbed is held by reference and must outlive the handler. The handler object must in turn
// stay alive while a coroutine it started is running, because the captured reference is read
// through it. The inner lambda may borrow the request because the coroutine waits for it to
// finish.
Handler adminHandler(Testbed& testbed) {
  return [&testbed](const HttpRequest& req, const Context&) -> boost::asio::awaitable<Reply> {
    Reply reply;
    // A node change may wait for its gateway's connections to close: off the I/O threads.
    reply.response = co_await runBlocking([&] { return dispatch(testbed, req); });
    co_return reply;
  };
}

}  // namespace kv::testbed
