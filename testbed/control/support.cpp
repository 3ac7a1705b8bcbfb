/*
 * Keeps support tickets in memory: devices open, read and answer them through reply, while staff
 * and json serve the other side. reply takes the lock, finds the ticket and checks that it belongs
 * to the calling device; the handlers rely on all three. A ticket starts with the user's message,
 * and a message's seq equals its index in the thread, which numbering, read marks and picture
 * lookup build on. Request ids make submissions repeatable: a valid repeat gets the first id or
 * seq back and stores nothing.
 */
#include "testbed/control/support.h"

#include <algorithm>
#include <regex>

#include "host/base/crypto.h"
#include "host/base/encoding.h"

namespace kv::testbed {
namespace {

constexpr std::string_view kTickets = "/v1/support/tickets";
constexpr std::size_t kMaxSupportBody = 750'000;  // the largest request body a host sends

bool lowerHex(std::string_view s, std::size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length cap is what lets callers convert the text without overflow: at most 4 digits for a
// page, 9 for a message number.
bool digits(std::string_view s, std::size_t most) {
  return !s.empty() && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Counts UTF-8 code points by skipping continuation bytes, whose top bits are 10. "é" takes two
// bytes and counts once, so the text limits treat all scripts alike.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool validEmail(std::string_view s) {
  static const std::regex pattern(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  return s.size() <= SupportStore::kMaxEmail && std::regex_match(s.begin(), s.end(), pattern);
}

// The picture formats the app lets a user attach, told apart by their first bytes.
bool pictureFile(const std::vector<std::uint8_t>& b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The size test must come before std::equal, which would otherwise read past the end of a
    // short file. Both sides are compared as unsigned bytes, since char may be signed and 0x89
    // would then be negative.
    return b.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), b.begin() + static_cast<long>(at),
                                                       [](char m, std::uint8_t v) { return static_cast<std::uint8_t>(m) == v; });
  };
  // RIFF also wraps other formats, so "WEBP" must follow at offset 8, after the four size bytes.
  // The two TIFF marks contain a zero byte and need their length spelled out; built from the plain
  // literal, the view would end at that byte.
  return starts("\x89PNG\r\n\x1a\n") || starts("\xFF\xD8\xFF") || starts("GIF87a") || starts("GIF89a") ||
         starts("BM") || (starts("RIFF") && starts("WEBP", 8)) || starts(std::string_view("II*\0", 4)) ||
         starts(std::string_view("MM\0*", 4));
}

bool statusWord(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "waiting_user" || s == "resolved";
}

std::optional<std::string> randomId() {
  std::uint8_t raw[32];
  // randomBytes returns an error that counts as true on failure. 32 bytes give 64 hex digits, the
  // id length that reply cuts out of the path.
  if (crypto::randomBytes(raw)) return std::nullopt;
  return hexEncode(raw);
}

// What a submission (a new ticket or a reply) carries besides its own keys.
struct Submission {
  std::string requestId;
  std::string text;
  std::optional<Json> diagnostics;
  std::string image;
};

// Returns the refusal to send, or nullopt when `out` is filled. It checks only what new tickets
// and replies share; create checks the subject, category and email itself.
std::optional<HttpResponse> readSubmission(const Json& body, Submission& out) {
  out.requestId = stringOr(body, "requestId");
  if (!lowerHex(out.requestId, 32)) return HttpResponse::error(400, "invalid_request_id");
  // The contains test is needed: on a const Json, operator[] with a missing key is undefined
  // behaviour.
  const Json* text = body.contains("text") ? &body["text"] : nullptr;
  // Trimming serves only the test for blank text; the text is stored as sent, and its outer spaces
  // count towards the limit.
  if (!text || !text->is_string() || trimmed(text->get_ref<const std::string&>()).empty() ||
      characters(text->get_ref<const std::string&>()) > SupportStore::kMaxText) {
    return HttpResponse::error(400, "invalid_text");
  }
  out.text = text->get<std::string>();
  if (auto d = body.find("diagnostics"); d != body.end() && !d->is_null()) {
    if (!d->is_object()) return HttpResponse::error(400, "invalid_diagnostics");
    out.diagnostics = *d;
  }
  if (auto i = body.find("image"); i != body.end() && !i->is_null()) {
    if (!i->is_string()) return HttpResponse::error(400, "invalid_image");
    auto bytes = base64Decode(i->get_ref<const std::string&>());
    if (!bytes) return HttpResponse::error(400, "invalid_image");
    // The limit applies to the decoded picture, not to its Base64 text, which is about a third
    // longer.
    if (bytes->size() > SupportStore::kMaxImage) return HttpResponse::error(413, "image_too_large");
    if (!pictureFile(*bytes)) return HttpResponse::error(400, "invalid_image");
    // The Base64 text is kept rather than the bytes, so image() can return it unchanged.
    out.image = i->get<std::string>();
  }
  return std::nullopt;
}

Result<Json> readBody(const HttpRequest& req) {
  auto body = parseJson(req.body, kMaxSupportBody);
  if (!body) return body.error();
  // The callers go on to use find and contains, which expect an object, so arrays and plain values
  // stop here.
  if (!body->is_object()) return Err::make("support: the body is not an object");
  return body;
}

Result<std::size_t> pageOf(const HttpRequest& req) {
  auto page = req.queryParam("page");
  if (!page) return std::size_t{0};
  if (!digits(*page, 4)) return Err::make("support: bad page");
  return static_cast<std::size_t>(std::stoul(*page));
}

}  // namespace

// 12 is the length of the prefix. This claims more than the ticket paths; reply answers the others
// with 404.
bool SupportStore::handles(std::string_view path) { return path.substr(0, 12) == "/v1/support/"; }

std::int64_t SupportStore::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
}

// Needs mu_ held by the caller, and the pointer is meant for use under that same lock.
SupportStore::Ticket* SupportStore::ownTicket(std::string_view id, const std::string& deviceId) {
  auto it = tickets_.find(std::string(id));
  // Another device's ticket is as unknown to this one as a ticket never opened.
  if (it == tickets_.end() || it->second.deviceId != deviceId) return nullptr;
  return &it->second;
}

HttpResponse SupportStore::reply(const HttpRequest& req, std::string_view deviceId) {
  const std::string device(deviceId);
  std::string_view path = req.path;
  if (path.substr(0, kTickets.size()) != kTickets) return HttpResponse::error(404, "not_found");
  path.remove_prefix(kTickets.size());
  std::lock_guard lock(mu_);
  if (path.empty()) {
    if (req.method == "GET") return list(req, device);
    if (req.method == "POST") return create(req, device);
    return HttpResponse::error(405, "method_not_allowed");
  }
  // 65 is the slash plus the 64 digits of an id. The length test comes before the cuts below, and
  // a path of exactly 65 leaves an empty rest, which means the ticket itself.
  // "/v1/support/ticketsX" also ends here, as its remainder does not start with a slash.
  if (path.front() != '/' || path.size() < 65 || !lowerHex(path.substr(1, 64), 64)) {
    return HttpResponse::error(404, "not_found");
  }
  const std::string_view id = path.substr(1, 64);
  const std::string_view rest = path.substr(65);
  Ticket* t = ownTicket(id, device);
  if (!t) return HttpResponse::error(404, "ticket_not_found");
  if (rest.empty()) return req.method == "GET" ? thread(req, *t) : HttpResponse::error(405, "method_not_allowed");
  if (rest == "/messages") return req.method == "POST" ? addMessage(req, *t) : HttpResponse::error(405, "method_not_allowed");
  if (rest == "/read") return req.method == "POST" ? markRead(req, *t) : HttpResponse::error(405, "method_not_allowed");
  constexpr std::string_view kImages = "/images/";
  if (rest.substr(0, kImages.size()) == kImages && digits(rest.substr(kImages.size()), 9)) {
    return req.method == "GET" ? image(*t, rest.substr(kImages.size())) : HttpResponse::error(405, "method_not_allowed");
  }
  return HttpResponse::error(404, "not_found");
}

OrderedJson SupportStore::summaryJson(const Ticket& t) {
  OrderedJson j = OrderedJson::object();
  j["_id"] = t.id;
  j["subject"] = t.subject;
  j["status"] = t.status;
  j["category"] = t.category;
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
  // back() needs a message to be there: create stores a ticket only with its first one, and
  // messages are only appended.
  j["seq"] = t.messages.back().seq;
  j["lastStaffSeq"] = t.lastStaffSeq;
  j["userRead"] = t.userRead;
  return j;
}

OrderedJson SupportStore::messageJson(const Message& m) {
  OrderedJson j = OrderedJson::object();
  j["seq"] = m.seq;
  j["author"] = m.author;
  j["createdAt"] = m.createdAt;
  j["text"] = m.text;
  if (!m.device.empty()) j["device"] = m.device;
  if (m.diagnostics) j["diagnostics"] = *m.diagnostics;
  // Only a flag, so a page of messages stays small; the picture is fetched by its seq under
  // "/images/".
  j["hasImage"] = !m.image.empty();
  return j;
}

HttpResponse SupportStore::list(const HttpRequest& req, const std::string& deviceId) {
  auto page = pageOf(req);
  if (!page) return HttpResponse::error(400, "invalid_page");
  std::vector<const Ticket*> own;
  std::int64_t unread = 0;
  for (const auto& [id, t] : tickets_) {
    if (t.deviceId != deviceId) continue;
    own.push_back(&t);
    // The comparison adds 0 or 1, so this counts tickets with an unread staff reply, not the
    // replies. It covers all of the device's tickets, not just the page asked for.
    unread += t.lastStaffSeq > t.userRead;
  }
  std::sort(own.begin(), own.end(), [](const Ticket* a, const Ticket* b) {
    // Latest change first. The id settles ties between tickets changed in the same millisecond, so
    // the order is the same on each request and paging does not repeat or skip one.
    return a->updatedAt != b->updatedAt ? a->updatedAt > b->updatedAt : a->id < b->id;
  });
  OrderedJson items = OrderedJson::array();
  const std::size_t first = *page * kTicketsPerPage;
  // A page past the end yields an empty list with "hasMore" false, not an error.
  for (std::size_t i = first; i < own.size() && i < first + kTicketsPerPage; ++i) {
    const Ticket& t = *own[i];
    items.push_back(summaryJson(t));
  }
  OrderedJson body = OrderedJson::object();
  body["items"] = std::move(items);
  body["hasMore"] = own.size() > first + kTicketsPerPage;
  body["page"] = *page;
  body["unread"] = unread;
  return HttpResponse::json(200, body);
}

HttpResponse SupportStore::create(const HttpRequest& req, const std::string& deviceId) {
  auto body = readBody(req);
  if (!body) return HttpResponse::error(400, "invalid_request");
  Submission s;
  if (auto refused = readSubmission(*body, s)) return *refused;
  // Looked up before the ticket limit, so a device that repeats its last allowed request still
  // gets the id and not a 429. The key includes the device, so equal request ids from two devices
  // do not meet.
  if (auto done = created_.find({deviceId, s.requestId}); done != created_.end()) {
    return HttpResponse::json(200, OrderedJson{{"id", done->second}});
  }
  const Json& b = *body;
  const std::string subject = stringOr(b, "subject");
  if (trimmed(subject).empty() || characters(subject) > kMaxSubject) return HttpResponse::error(400, "invalid_subject");
  const std::string category = stringOr(b, "category");
  if (category != "connection" && category != "other") return HttpResponse::error(400, "invalid_category");
  // The key must be present, but an empty text is accepted and means no address was given.
  if (!b.contains("email") || !b["email"].is_string() ||
      (!b["email"].get_ref<const std::string&>().empty() && !validEmail(b["email"].get_ref<const std::string&>()))) {
    return HttpResponse::error(400, "invalid_email");
  }
  // Counts the device's tickets in any status, so resolved ones take up room too.
  const std::size_t own = static_cast<std::size_t>(
      std::count_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.second.deviceId == deviceId; }));
  if (own >= kMaxTicketsPerDevice) return HttpResponse::error(429, "retry_later");
  auto id = randomId();
  if (!id) return HttpResponse::error(500, "random_source_failed");
  Ticket t;
  t.id = *id;
  t.deviceId = deviceId;
  t.subject = subject;
  t.category = category;
  t.email = b["email"].get<std::string>();
  t.createdAt = t.updatedAt = nowMs();
  t.messages.push_back(Message{0, "user", t.createdAt, s.text, deviceId, s.diagnostics, s.image});
  // Records the opening request in the ticket as well: a reply that reuses this request id gets
  // seq 0 and adds no message.
  t.requests[s.requestId] = 0;
  // std::move is only a cast, so t.id is still intact as the key here. After the assignment t is
  // moved from, which is why the lines below use *id.
  tickets_[t.id] = std::move(t);
  created_[{deviceId, s.requestId}] = *id;
  return HttpResponse::json(200, OrderedJson{{"id", *id}});
}

HttpResponse SupportStore::thread(const HttpRequest& req, Ticket& t) {
  auto page = pageOf(req);
  if (!page) return HttpResponse::error(400, "invalid_page");
  OrderedJson items = OrderedJson::array();
  const std::size_t first = *page * kMessagesPerPage;
  for (std::size_t i = first; i < t.messages.size() && i < first + kMessagesPerPage; ++i) {
    items.push_back(messageJson(t.messages[i]));
  }
  OrderedJson body = OrderedJson::object();
  body["ticket"] = summaryJson(t);
  body["items"] = std::move(items);
  body["hasMore"] = t.messages.size() > first + kMessagesPerPage;
  body["page"] = *page;
  return HttpResponse::json(200, body);
}

HttpResponse SupportStore::addMessage(const HttpRequest& req, Ticket& t) {
  auto body = readBody(req);
  if (!body) return HttpResponse::error(400, "invalid_request");
  Submission s;
  if (auto refused = readSubmission(*body, s)) return *refused;
  std::int64_t seq = 0;
  // A repeat returns the stored seq and skips everything in the other branch: the message limit,
  // the time, the read mark and the status.
  if (auto done = t.requests.find(s.requestId); done != t.requests.end()) {
    seq = done->second;
  } else {
    if (t.messages.size() >= kMaxMessagesPerTicket) return HttpResponse::error(429, "retry_later");
    seq = t.messages.back().seq + 1;
    t.updatedAt = nowMs();
    t.messages.push_back(Message{seq, "user", t.updatedAt, s.text, t.deviceId, s.diagnostics, s.image});
    t.requests[s.requestId] = seq;
    // Writing means the user has seen the thread so far; a reply reopens a settled ticket.
    t.userRead = seq;
    // "in_progress" is left as it is, since staff are already at work on the ticket.
    if (t.status == "resolved" || t.status == "waiting_user") t.status = "pending";
  }
  OrderedJson out = OrderedJson::object();
  out["id"] = t.id;
  out["seq"] = seq;
  return HttpResponse::json(200, out);
}

HttpResponse SupportStore::markRead(const HttpRequest& req, Ticket& t) {
  auto body = readBody(req);
  std::int64_t seq = -1;
  if (!body || !body->contains("seq") || !readInt64((*body)["seq"], seq) || seq < 0) {
    return HttpResponse::error(400, "invalid_seq");
  }
  // The inner min stops the mark at the last message and the outer max keeps it from moving back.
  // With last seq 4 and a mark of 2, a request for 9 sets 4, and a request for 1 leaves 2.
  t.userRead = std::max(t.userRead, std::min(seq, t.messages.back().seq));
  return HttpResponse::json(200, OrderedJson{{"userRead", t.userRead}});
}

HttpResponse SupportStore::image(Ticket& t, std::string_view seqText) {
  // The path check in reply let through at most 9 digits, so stoull neither throws nor overflows.
  // The number then serves directly as the index into the messages.
  const std::size_t seq = static_cast<std::size_t>(std::stoull(std::string(seqText)));
  if (seq >= t.messages.size() || t.messages[seq].image.empty()) return HttpResponse::error(404, "image_not_found");
  return HttpResponse::json(200, OrderedJson{{"image", t.messages[seq].image}});
}

// Takes the lock itself, unlike the handlers behind reply, and looks a ticket up without regard to
// its device. The arguments are checked first, so a bad call changes nothing.
Err SupportStore::staff(std::string_view ticketId, std::optional<std::string> text, std::optional<std::string> status) {
  if (status && !statusWord(*status)) return Err::make("support: unknown status \"" + *status + "\"");
  if (text && (trimmed(*text).empty() || characters(*text) > kMaxText)) return Err::make("support: bad text");
  if (!text && !status) return Err::make("support: neither a text nor a status");
  std::lock_guard lock(mu_);
  auto it = tickets_.find(std::string(ticketId));
  if (it == tickets_.end()) return Err::make("support: no ticket " + std::string(ticketId));
  Ticket& t = it->second;
  // Only a text needs room; the status of a full ticket can still be changed.
  if (text && t.messages.size() >= kMaxMessagesPerTicket) return Err::make("support: the ticket is full");
  // A change of status alone also counts as an update and moves the ticket up in the device's
  // list.
  t.updatedAt = nowMs();
  if (text) {
    const std::int64_t seq = t.messages.back().seq + 1;
    t.messages.push_back(Message{seq, "staff", t.updatedAt, *text, "", std::nullopt, ""});
    t.lastStaffSeq = seq;
    t.status = "waiting_user";
  }
  // Comes after the text so that a given status wins: a text with "resolved" leaves the ticket
  // resolved, while a text alone leaves it "waiting_user".
  if (status) t.status = *status;
  return Err();
}

OrderedJson SupportStore::json() const {
  std::lock_guard lock(mu_);
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, t] : tickets_) {
    OrderedJson j = summaryJson(t);
    j["deviceId"] = t.deviceId;
    j["email"] = t.email;
    OrderedJson messages = OrderedJson::array();
    for (const auto& m : t.messages) {
      OrderedJson mj = messageJson(m);
      // Dereferenced without a test because readSubmission stores a picture only after its Base64
      // has decoded. Code that fills Message::image in another way must keep to that.
      mj["imageBytes"] = m.image.empty() ? 0 : base64Decode(m.image)->size();
      messages.push_back(std::move(mj));
    }
    j["messages"] = std::move(messages);
    list.push_back(std::move(j));
  }
  return OrderedJson{{"tickets", std::move(list)}};
}

}  // namespace kv::testbed
