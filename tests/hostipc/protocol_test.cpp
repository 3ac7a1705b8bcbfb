/*
 * Pins down the text form of requests and replies: which lines decodeRequest accepts, what
 * errorObject makes of an error, and how encodeResponse joins id, result and error into one line.
 * The expected JSON is compared as text, so key order and message wording are part of what is
 * checked.
 */
#include "host/hostipc/protocol.h"

#include <gtest/gtest.h>

#include "host/base/failure.h"

namespace kv::hostipc {
namespace {

TEST(Protocol, RequestLines) {
  struct Case {
    std::string line;
    bool valid;
    const char* why;
  };
  // A cancel line has its own id rules. With cancelId 7 its id may be 0 or missing, and without
  // cancelId its own id 3 serves; 0 for both names nothing and is refused. A request such as
  // "status" is refused with id 0. The method limit counts 80 bytes as valid and 81 as too long.
  const Case cases[] = {
      {R"({"id":1,"method":"status"})", true, "plain request"},
      {R"({"id":1,"method":"status","arguments":null})", true, "null arguments"},
      {R"({"id":1,"method":"x","arguments":{"a":[1]},"extra":true})", true, "unknown keys are ignored"},
      {R"({"id":0,"method":"cancelRequest","cancelId":7})", true, "cancel line"},
      {R"({"method":"cancelRequest","cancelId":7})", true, "cancel line without id"},
      {R"({"id":3,"method":"cancelRequest"})", true, "cancel line with its own id"},
      {R"({"id":1,"method":"x","timeoutMs":-5})", true, "negative timeout is a number"},
      {R"({"id":1,"method":")" + std::string(80, 'm') + "\"}", true, "80-byte method"},
      {R"({"id":1,"method":")" + std::string(81, 'm') + "\"}", false, "81-byte method"},
      {"", false, "empty line"},
      {"null", false, "null"},
      {"[]", false, "array"},
      {R"({"id":1.5,"method":"status"})", false, "fractional id"},
      {R"({"id":1e0,"method":"status"})", false, "exponent id"},
      {R"({"id":"1","method":"status"})", false, "string id"},
      {R"({"id":1,"method":5})", false, "numeric method"},
      {R"({"id":1,"method":"x","arguments":[]})", false, "array arguments"},
      {R"({"id":1,"method":"x","arguments":"a"})", false, "string arguments"},
      {R"({"id":1,"method":"x","timeoutMs":"5"})", false, "string timeout"},
      {R"({"id":0,"method":"status"})", false, "id 0 on a request"},
      {R"({"id":-1,"method":"cancelRequest","cancelId":3})", false, "negative id on a cancel line"},
      {R"({"id":0,"method":"cancelRequest","cancelId":0})", false, "cancel line naming nothing"},
      {R"({"id":1,"method":"status"} {})", false, "two values"},
      {"{\"id\":1,\"method\":\"st\xff\"}", false, "invalid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeRequest(c.line).ok(), c.valid) << c.why;

  auto r = decodeRequest(R"({"id":9,"method":"probeNode","arguments":{"id":"n1"},"timeoutMs":1000})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9);
  EXPECT_EQ(r->method, "probeNode");
  EXPECT_EQ(r->arguments["id"], "n1");
  EXPECT_EQ(r->timeoutMs, 1000);
  // Missing arguments decode to null, not to an empty object, so a handler has to expect null.
  EXPECT_TRUE(decodeRequest(R"({"id":2,"method":"status"})")->arguments.is_null());
}

TEST(Protocol, ErrorObjects) {
  Failure retry;
  retry.Code = "service";
  retry.Status = 429;
  retry.RetryAfter = 30;
  retry.Stage = "control";
  // Set on the failure but absent from the expected object, which carries code, message,
  // retryAfter, stage and status alone.
  retry.probeCategory = "service_unavailable";
  Failure connectionFailed;
  connectionFailed.Code = "connection_failed";
  struct Case {
    Err err;
    const char* json;
  };
  // Wrapping does not hide the code: "busy" and the cancellation are still found under their added
  // context. An error of no known kind becomes "host" with the general message, so its own text,
  // "disk on fire", does not reach the client.
  const Case cases[] = {
      {makeFailure("busy").wrap("dispatcher"),
       R"({"code":"busy","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0})"},
      {makeFailure(retry),
       R"({"code":"service","message":"Service request failed (HTTP 429). Please try again.","retryAfter":30,"stage":"control","status":429})"},
      {Err::make(errCanceled).wrap("connect"),
       R"({"code":"request_cancelled","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0})"},
      {Err::make(errDeadlineExceeded),
       R"({"code":"host_timeout","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0})"},
      {Err::make("disk on fire"),
       R"({"code":"host","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0})"},
      // A failure wins over a cancellation further down the chain.
      {makeFailure(connectionFailed, Err::make(errCanceled)),
       R"({"code":"connection_failed","message":"VPN connection failed. Please try again.","retryAfter":0,"stage":"","status":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpJson(errorObject(c.err)), c.json) << c.err.message();
}

TEST(Protocol, ResponseLines) {
  Json result;
  // Set before "a", yet written after it: keys inside the result come out sorted, while id, result
  // and error keep a fixed order.
  result["z"] = 1;
  result["a"] = "x";
  EXPECT_EQ(encodeResponse({7, result, {}}), R"({"id":7,"result":{"a":"x","z":1}})");
  // A failed reply still has its result key, here null, with the error after it. A reply without
  // an error has no error key.
  EXPECT_EQ(encodeResponse({7, nullptr, makeFailure("busy")}),
            R"({"id":7,"result":null,"error":{"code":"busy","message":"Unable to complete the request. Check your connection and retry.","retryAfter":0,"stage":"","status":0}})");
  // A value read beside a failure travels with it.
  EXPECT_EQ(encodeResponse({8, Json::array(), makeFailure("identity_unavailable")}).substr(0, 26),
            R"({"id":8,"result":[],"error)");
}

}  // namespace
}  // namespace kv::hostipc
