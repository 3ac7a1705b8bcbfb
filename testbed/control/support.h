#pragma once
// The control server's support tickets under "/v1/support/tickets", kept in memory: each device
// sees and writes only its own tickets; every submission carries a request id, so a retried one
// creates nothing twice. Messages are numbered from 0 within their ticket (the opening text is 0)
// and paged 50 at a time, tickets 20 at a time, newest change first. Staff answers come in
// through the admin API.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "testbed/http.h"

namespace kv::testbed {

class SupportStore {
 public:
  static constexpr std::size_t kTicketsPerPage = 20;
  static constexpr std::size_t kMessagesPerPage = 50;
  static constexpr std::size_t kMaxSubject = 80;     // characters
  static constexpr std::size_t kMaxText = 1800;      // characters
  static constexpr std::size_t kMaxEmail = 254;      // bytes
  static constexpr std::size_t kMaxImage = 512'000;  // bytes of the picture file
  static constexpr std::size_t kMaxTicketsPerDevice = 100;
  static constexpr std::size_t kMaxMessagesPerTicket = 500;

  explicit SupportStore(Clock& clock) : clock_(clock) {}

  static bool handles(std::string_view path);
  // One request under "/v1/support/" from `deviceId`.
  HttpResponse reply(const HttpRequest& req, std::string_view deviceId);

  // The staff side: a message from support (when `text` is given) and a new status (when
  // `status` is given: "pending", "in_progress", "waiting_user" or "resolved"; a staff message
  // alone leaves the ticket "waiting_user").
  Err staff(std::string_view ticketId, std::optional<std::string> text, std::optional<std::string> status);
  // {"tickets": [...]}: every ticket with its device, contact address and messages (pictures by size).
  OrderedJson json() const;

 private:
  struct Message {
    std::int64_t seq = 0;
    std::string author;  // "user" or "staff"
    std::int64_t createdAt = 0;
    std::string text;
    std::string device;
    std::optional<Json> diagnostics;
    std::string image;  // Base64 as sent, "" for none
  };
  struct Ticket {
    std::string id;
    std::string deviceId;
    std::string subject;
    std::string category;
    std::string email;
    std::string status = "pending";
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::int64_t lastStaffSeq = 0;
    std::int64_t userRead = 0;
    std::vector<Message> messages;
    std::map<std::string, std::int64_t> requests;  // request id -> message seq
  };

  static OrderedJson summaryJson(const Ticket& t);  // a row of the list, and a thread's "ticket"
  static OrderedJson messageJson(const Message& m);

  HttpResponse list(const HttpRequest& req, const std::string& deviceId);
  HttpResponse create(const HttpRequest& req, const std::string& deviceId);
  HttpResponse thread(const HttpRequest& req, Ticket& t);
  HttpResponse addMessage(const HttpRequest& req, Ticket& t);
  HttpResponse markRead(const HttpRequest& req, Ticket& t);
  HttpResponse image(Ticket& t, std::string_view seq);
  Ticket* ownTicket(std::string_view id, const std::string& deviceId);  // mu_ held
  std::int64_t nowMs() const;

  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket> tickets_;                         // by id
  std::map<std::pair<std::string, std::string>, std::string> created_;  // (device, request id) -> ticket id
};

}  // namespace kv::testbed
