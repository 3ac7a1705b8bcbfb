// Support tickets through real HTTPS as the app's support pages use them: a ticket with a
// picture, the list with its unread count, a staff answer from the admin API, the thread page by
// page, read marks, replies that reopen a ticket, submissions that must not create twice, each
// refusal the compose form tells apart, and one device never seeing another's tickets.
#include "tests/testbed/service_fixture.h"

namespace kv::testbed {
namespace {

// The eight bytes of the PNG signature and then plain text, 21 bytes in all. The service accepts
// it as a picture, so it goes by the start of the data and does not decode the rest.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";

// The n-th request id: 32 lower-case hex digits.
std::string requestId(int n) {
  // 32 digits and the closing zero byte. requestId(200) is thirty zeros followed by c8.
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// A ticket that passes every check, so a test can spoil one field and know what was refused. The
// same number gives the same request id, which makes the second submission a retry.
std::string newTicket(int request, const std::string& subject = "Cannot connect") {
  return Json{{"requestId", requestId(request)},
              {"text", "It fails at once."},
              {"subject", subject},
              {"category", "connection"},
              {"email", "user@example.net"},
              {"diagnostics", {{"platform", "windows"}, {"nodeId", "testbed-1"}}},
              {"image", base64Encode(asBytes(kPng))}}
      .dump();
}

// The body of a reply. Its request number must not have been used for an earlier reply to the
// ticket, unless the test means a retry.
std::string reply(int request, const std::string& text = "Still failing.") {
  return Json{{"requestId", requestId(request)}, {"text", text}}.dump();
}

// Logs a device in for each test and wraps the ticket paths. The suffix goes straight after
// /v1/support/tickets, so it is empty for the list, "?page=0" for a page or "/" and an id for one
// ticket. The last argument is the status the answer must have.
class Support : public TestbedService {
 protected:
  void SetUp() override {
    TestbedService::SetUp();
    login(d);
  }
  Json get(const std::string& suffix, int status = 200) {
    return controlJson("GET", "/v1/support/tickets" + suffix, "", d, status);
  }
  Json post(const std::string& suffix, const std::string& body, int status = 200) {
    return controlJson("POST", "/v1/support/tickets" + suffix, body, d, status);
  }
  Device d = newDevice();
};

// Follows one ticket through its life. Messages are numbered from 0, the opening one, and the
// unread count, the read mark and the picture paths all refer to these numbers, so later steps
// depend on how many messages came before.
TEST_F(Support, ATicketWithAPictureAStaffAnswerAndTheReadMarks) {
  Json empty = get("");
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["hasMore"], false);
  EXPECT_EQ(empty["unread"], 0);

  const std::string id = post("", newTicket(1))["id"];
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(post("", newTicket(1))["id"], id) << "the same request id creates nothing more";
  Json listed = get("?page=0");
  ASSERT_EQ(listed["items"].size(), 1u);
  const Json& summary = listed["items"][0];
  EXPECT_EQ(summary["_id"], id);
  EXPECT_EQ(summary["subject"], "Cannot connect");
  EXPECT_EQ(summary["status"], "pending");
  // Equal to the millisecond, as the test's clock does not move between the submission and this
  // check.
  EXPECT_EQ(summary["updatedAt"], wallMs());
  EXPECT_EQ(summary["lastStaffSeq"], 0);
  EXPECT_EQ(summary["userRead"], 0);

  ASSERT_EQ(admin("POST", "/v1/admin/support/" + id, R"({"text":"Which node do you use?"})").status, 200);
  Json unread = get("");
  // One ticket is unread because its last staff message, 1, lies beyond the read mark, 0. Once the
  // mark reaches 1 the count falls back to 0.
  EXPECT_EQ(unread["unread"], 1);
  EXPECT_EQ(unread["items"][0]["status"], "waiting_user");
  EXPECT_EQ(unread["items"][0]["lastStaffSeq"], 1);

  Json thread = get("/" + id + "?page=0");
  // seq is the number of the last message, not how many there are: 1 goes with two messages.
  EXPECT_EQ(thread["ticket"]["seq"], 1);
  ASSERT_EQ(thread["items"].size(), 2u);
  const Json& opening = thread["items"][0];
  EXPECT_EQ(opening["seq"], 0);
  EXPECT_EQ(opening["author"], "user");
  EXPECT_EQ(opening["device"], d.id);
  EXPECT_EQ(opening["diagnostics"]["nodeId"], "testbed-1");
  EXPECT_EQ(opening["hasImage"], true);
  EXPECT_EQ(thread["items"][1]["author"], "staff");
  EXPECT_FALSE(thread["items"][1].contains("device"));
  EXPECT_EQ(thread["items"][1]["hasImage"], false);
  EXPECT_EQ(thread["hasMore"], false);

  EXPECT_EQ(base64Decode(get("/" + id + "/images/0")["image"].get<std::string>()),
            std::vector<std::uint8_t>(kPng.begin(), kPng.end()));
  // Message 1 exists but has no picture, message 7 does not exist; both get the same answer.
  EXPECT_EQ(get("/" + id + "/images/1", 404)["error"], "image_not_found");
  EXPECT_EQ(get("/" + id + "/images/7", 404)["error"], "image_not_found");

  EXPECT_EQ(post("/" + id + "/read", R"({"seq":1})")["userRead"], 1);
  // A mark beyond the end is cut down to the last message, so a staff answer that comes later
  // still counts as unread.
  EXPECT_EQ(post("/" + id + "/read", R"({"seq":99})")["userRead"], 1) << "never past the last message";
  EXPECT_EQ(post("/" + id + "/read", R"({"seq":0})")["userRead"], 1) << "never back";
  EXPECT_EQ(get("")["unread"], 0);
  // A negative number, a string, a fraction and a missing key are refused outright, unlike 99
  // above, which is a valid number and is merely cut down.
  for (const char* bad : {R"({"seq":-1})", R"({"seq":"1"})", R"({"seq":1.5})", "{}"}) {
    EXPECT_EQ(post("/" + id + "/read", bad, 400)["error"], "invalid_seq") << bad;
  }

  // A reply reopens a settled ticket; a retried reply adds nothing.
  ASSERT_EQ(admin("POST", "/v1/admin/support/" + id, R"({"status":"resolved"})").status, 200);
  EXPECT_EQ(post("/" + id + "/messages", reply(2))["seq"], 2);
  // The retry gets the number of the reply already stored, so an app that missed the first answer
  // loses nothing.
  EXPECT_EQ(post("/" + id + "/messages", reply(2))["seq"], 2);
  Json reopened = get("/" + id);
  EXPECT_EQ(reopened["ticket"]["status"], "pending");
  // The opening, the staff answer and one reply. Setting the status to resolved added no message.
  EXPECT_EQ(reopened["items"].size(), 3u);
  EXPECT_EQ(admin("POST", "/v1/admin/support/" + id, R"({"status":"closed"})").status, 400);
}

// Each case spoils one field of a valid ticket and must get that field's own error. The last part
// then takes the limits from the other side, with values that just fit.
TEST_F(Support, SubmissionsTheFormMustTellApart) {
  struct Case {
    const char* why;
    std::function<void(Json&)> change;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"a request id of 31 digits", [](Json& b) { b["requestId"] = requestId(3).substr(1); }, 400, "invalid_request_id"},
      {"an upper-case request id", [](Json& b) { b["requestId"] = std::string(32, 'A'); }, 400, "invalid_request_id"},
      {"a blank text", [](Json& b) { b["text"] = " \t\n"; }, 400, "invalid_text"},
      {"a text of 1,801 characters", [](Json& b) { b["text"] = std::string(1801, 'x'); }, 400, "invalid_text"},
      {"a blank subject", [](Json& b) { b["subject"] = "  "; }, 400, "invalid_subject"},
      {"a subject of 81 characters", [](Json& b) { b["subject"] = std::string(81, 's'); }, 400, "invalid_subject"},
      {"no dot after the @", [](Json& b) { b["email"] = "user@example"; }, 400, "invalid_email"},
      {"a blank in the address", [](Json& b) { b["email"] = "us er@example.net"; }, 400, "invalid_email"},
      {"no email key", [](Json& b) { b.erase("email"); }, 400, "invalid_email"},
      {"another category", [](Json& b) { b["category"] = "billing"; }, 400, "invalid_category"},
      {"diagnostics that are no object", [](Json& b) { b["diagnostics"] = "x"; }, 400, "invalid_diagnostics"},
      {"a picture that is no picture", [](Json& b) { b["image"] = base64Encode(asBytes(std::string("text"))); }, 400,
       "invalid_image"},
      {"a picture that is no Base64", [](Json& b) { b["image"] = "***"; }, 400, "invalid_image"},
      {"a picture of 512,001 bytes",
       [](Json& b) { b["image"] = base64Encode(asBytes(kPng + std::string(512'001 - kPng.size(), 'p'))); }, 413,
       "image_too_large"},
  };
  // All cases use request number 3. None of them may create a ticket, which the empty list after
  // the loop confirms.
  for (const auto& c : cases) {
    Json body = Json::parse(newTicket(3));
    c.change(body);
    EXPECT_EQ(post("", body.dump(), c.status)["error"], c.error) << c.why;
  }
  EXPECT_EQ(get("")["items"].size(), 0u) << "nothing was created";
  Json largest = Json::parse(newTicket(4, std::string(80, 's')));
  // The filler is 512'000 less the 21 bytes of kPng, so the picture before encoding is exactly
  // 512,000 bytes, one fewer than the refused one.
  largest["image"] = base64Encode(asBytes(kPng + std::string(512'000 - kPng.size(), 'p')));
  largest["text"] = std::string(1800, 'x');
  // An empty address is accepted, while the case above without the key is refused: the email may
  // be blank but must be sent.
  largest["email"] = "";
  EXPECT_EQ(post("", largest.dump())["id"].get<std::string>().size(), 64u) << "every limit exactly";
  EXPECT_EQ(post("", "[1]", 400)["error"], "invalid_request");
  EXPECT_EQ(controlJson("DELETE", "/v1/support/tickets", "", d, 405)["error"], "method_not_allowed");
}

// Fills a thread and then the list just past one page each, 50 messages and 20 tickets, to see
// where the pages break, and then looks at the same ticket from another device.
TEST_F(Support, PagesAndOtherDevices) {
  const std::string id = post("", newTicket(1))["id"];
  for (int i = 1; i <= 50; ++i) {
    // The request numbers run from 101 to 150 and are all different, since a repeated one would
    // add no message. With the opening this makes 51 messages, numbered 0 to 50.
    post("/" + id + "/messages", reply(100 + i, std::to_string(i)));
  }
  Json first = get("/" + id + "?page=0");
  EXPECT_EQ(first["items"].size(), 50u);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_EQ(first["ticket"]["seq"], 50);
  Json second = get("/" + id + "?page=1");
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["seq"], 50) << "message 50 opens page 1, as 50 / 50 says";
  EXPECT_EQ(second["hasMore"], false);
  // This page is a plain number and still refused as invalid, not answered with an empty list.
  EXPECT_EQ(get("/" + id + "?page=12345", 400)["error"], "invalid_page");
  EXPECT_EQ(get("?page=x", 400)["error"], "invalid_page");

  for (int i = 0; i < 21; ++i) {
    // One second between tickets gives each its own time of change, so the order of the list is
    // settled.
    clock.advance(std::chrono::seconds(1));
    post("", newTicket(200 + i, "t" + std::to_string(i)));
  }
  Json page0 = get("?page=0");
  // 22 tickets by now, the first one and these 21: page 0 takes 20 and page 1 the other 2.
  EXPECT_EQ(page0["items"].size(), 20u);
  EXPECT_EQ(page0["hasMore"], true);
  EXPECT_EQ(page0["items"][0]["subject"], "t20") << "newest change first";
  EXPECT_EQ(get("?page=1")["items"].size(), 2u);

  Device other = newDevice();
  login(other);
  EXPECT_EQ(controlJson("GET", "/v1/support/tickets", "", other)["items"].size(), 0u);
  // The answer is 404 with the same error as for an id that does not exist, so the other device
  // does not learn that the ticket is there.
  EXPECT_EQ(controlJson("GET", "/v1/support/tickets/" + id, "", other, 404)["error"], "ticket_not_found");
  EXPECT_EQ(controlJson("POST", "/v1/support/tickets/" + id + "/messages", reply(9), other, 404)["error"],
            "ticket_not_found");
  EXPECT_EQ(get("/" + std::string(64, 'f'), 404)["error"], "ticket_not_found");
  // The ticket is the device's own, so the error names the unknown path below it and not the
  // ticket.
  EXPECT_EQ(get("/" + id + "/other", 404)["error"], "not_found");
}

}  // namespace
}  // namespace kv::testbed
