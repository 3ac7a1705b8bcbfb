// Which names go to DNS-over-HTTPS, the packed query, and every check of the wire and JSON
// readers, each with the reply that breaks it.
#include "host/bootstrapdns/answer.h"

#include <gtest/gtest.h>

#include <set>

#include <stdbool.h>

#include <ldns/ldns.h>

#include "dns_message.h"

namespace kv::bootstrapdns {
namespace {

using test::WireReply;

// A failed result gives an empty list, just as a reply without addresses does, so the callers here
// assert success before they compare the texts.
std::vector<std::string> texts(const Result<std::vector<IpAddr>>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& a : *r) out.push_back(a.toString());
  }
  return out;
}

// The rows pin the match to whole labels at the end of the name: "printer.lan" stays local, but
// "notlocal.xlocal" does not, although its last label ends in "local". A name of one label stays
// local whatever it is, as "mylocal" shows, and "Printer.LAN." shows that case and one trailing
// dot make no difference. A zone itself counts like the names under it, as in "home.arpa".
TEST(Eligible, LocalNamesAndLiteralsStayWithTheSystemResolver) {
  struct Case {
    const char* host;
    bool eligible;
  };
  constexpr Case kCases[] = {
      {"api.kestrova.example.net", true},
      {"gw1.lan.com", true},  // "lan" as an inner label is no local suffix
      {"lan.com", true},
      {"example.com", true},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      {"fe80::1%eth0", false},
      {"localhost", false},
      {"printer", false},
      {"Printer.LAN.", false},
      {"printer.lan", false},
      {"host.example", false},
      {"nas.home.arpa", false},
      {"home.arpa", false},
      {"svc.internal", false},
      {"x.localhost", false},
      {"a.test.", false},
      {"mylocal", false},
      {"my.invalid", false},
      {"notlocal.xlocal", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(Eligible(c.host), c.eligible) << c.host;
}

TEST(Question, PacksOneRecursiveQuestionWithARandomId) {
  // The name already ends in a dot and mixes its case. Both must come through unchanged, which the
  // owner check below compares byte for byte.
  auto q = Question("Api.Example.NET.", kTypeAAAA);
  ASSERT_TRUE(q) << q.error().message();
  // ldns allocates the packet and the test owns it until ldns_pkt_free. The record read from it
  // further down is only borrowed, so the free has to come after the last check on that record.
  ldns_pkt* pkt = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&pkt, q->message.data(), q->message.size()), LDNS_STATUS_OK);
  EXPECT_EQ(ldns_pkt_id(pkt), q->id);
  // The shift binds tighter than the OR, so bytes 0x12 and 0x34 would give 0x1200 | 0x34 = 0x1234.
  // This reads the raw bytes, independent of how ldns decodes the ID.
  EXPECT_EQ(q->message[0] << 8 | q->message[1], q->id) << "big-endian ID";
  EXPECT_TRUE(ldns_pkt_rd(pkt));
  // One set flag makes the whole OR true, so response, truncated, authoritative, checking disabled
  // and authentic data must all be clear.
  EXPECT_FALSE(ldns_pkt_qr(pkt) || ldns_pkt_tc(pkt) || ldns_pkt_aa(pkt) || ldns_pkt_cd(pkt) || ldns_pkt_ad(pkt));
  ASSERT_EQ(ldns_pkt_qdcount(pkt), 1);
  EXPECT_EQ(ldns_pkt_ancount(pkt) + ldns_pkt_nscount(pkt) + ldns_pkt_arcount(pkt), 0);
  ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
  // ldns_rdf2str returns a malloc'ed string of its own, which is released with free, apart from
  // the packet.
  char* owner = ldns_rdf2str(ldns_rr_owner(rr));
  EXPECT_STREQ(owner, "Api.Example.NET.") << "one trailing dot, never two";
  free(owner);
  EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_AAAA);
  EXPECT_EQ(ldns_rr_get_class(rr), LDNS_RR_CLASS_IN);
  ldns_pkt_free(pkt);

  // Random IDs may repeat, so eight draws only have to yield two different values. With uniform
  // 16-bit IDs, all eight would agree with a chance of 2^-112, while a fixed ID always fails.
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 8; ++i) ids.insert(Question("a.example.com", kTypeA)->id);
  EXPECT_GT(ids.size(), 1u);

  // Each round adds a label of ten letters and a dot, 11 characters, so the loop stops at 24
  // rounds with 264. The labels stay well under their own limit, which leaves the total length as
  // the only thing to refuse.
  std::string longName;
  while (longName.size() < 256) longName += "abcdefghij.";
  EXPECT_FALSE(Question(longName, kTypeA)) << "the packer refuses names over 255 bytes";
  // The reverse case: 64 + 4 = 68 characters are fine for a whole name, so only the first label,
  // one byte too long, can be the cause.
  EXPECT_FALSE(Question(std::string(64, 'a') + ".com", kTypeA)) << "labels over 63 bytes";
}

constexpr std::uint16_t kId = 0x1234;
constexpr const char* kHost = "api.example.net";

// The baseline that ParseWire accepts for kHost, kTypeA and kId. Tests alter a fresh copy, so a
// refusal comes from the altered part alone. Changing kHost or kId means keeping these records in
// step.
WireReply goodA() {
  WireReply r;
  r.id = kId;
  r.questions = {"api.example.net. IN A"};
  r.answers = {"api.example.net. 60 IN A 192.0.2.10"};
  return r;
}

TEST(ParseWire, ChecksHeaderQuestionAndResponseCode) {
  struct Case {
    const char* why;
    // A plain function pointer, so the lambdas in the table cannot capture; they work on the reply
    // they are given and on constants.
    void (*change)(WireReply&);
    const ErrTag* err;  // null: accepted
  };
  // The refused rows keep the good answer record, so a usable address must not rescue a reply with
  // a bad header, question or response code. The second question repeats the first, which leaves
  // the count as the only fault.
  const Case kCases[] = {
      {"valid", [](WireReply&) {}, nullptr},
      {"question name in other case, answer owner too",
       [](WireReply& r) {
         r.questions = {"API.Example.Net. IN A"};
         r.answers = {"Api.EXAMPLE.net. 60 IN A 192.0.2.10"};
       },
       nullptr},
      {"other ID", [](WireReply& r) { r.id = kId + 1; }, &errDnsHeaderRejected},
      {"not a response", [](WireReply& r) { r.qr = false; }, &errDnsHeaderRejected},
      {"opcode 2", [](WireReply& r) { r.opcode = 2; }, &errDnsHeaderRejected},
      {"truncated", [](WireReply& r) { r.tc = true; }, &errDnsHeaderRejected},
      {"two questions", [](WireReply& r) { r.questions.push_back("api.example.net. IN A"); }, &errDnsHeaderRejected},
      {"no question", [](WireReply& r) { r.questions.clear(); }, &errDnsHeaderRejected},
      {"other name", [](WireReply& r) { r.questions = {"www.example.net. IN A"}; }, &errDnsQuestionMismatch},
      {"other type", [](WireReply& r) { r.questions = {"api.example.net. IN AAAA"}; }, &errDnsQuestionMismatch},
      {"other class", [](WireReply& r) { r.questions = {"api.example.net. CH A"}; }, &errDnsQuestionMismatch},
      {"NXDOMAIN", [](WireReply& r) { r.rcode = 3; }, &errDnsNegative},
      {"SERVFAIL with answers", [](WireReply& r) { r.rcode = 2; }, &errDnsNegative},
  };
  for (const auto& c : kCases) {
    WireReply r = goodA();
    c.change(r);
    auto got = ParseWire(test::pack(r), kHost, kTypeA, kId);
    if (!c.err) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      EXPECT_EQ(texts(got), std::vector<std::string>{"192.0.2.10"}) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_TRUE(is(got.error(), *c.err)) << c.why << ": " << got.error().message();
      // The message must equal the tag's text exactly, so wrapping the error with more context
      // would fail here even though the tag still matches.
      EXPECT_EQ(got.error().message(), c.err->text) << c.why;
    }
  }
}

TEST(ParseWire, SizeAndAnswerCountBoundsComeBeforeParsing) {
  auto msg = test::pack(goodA());
  // A DNS header takes 12 bytes, so 11 are one too few to hold even that.
  EXPECT_TRUE(is(ParseWire(std::span(msg.data(), 11), kHost, kTypeA, kId).error(), errDnsResponseBound));
  // The buffer starts with a valid message and is one byte over the limit, so its size must be
  // refused before its content counts.
  std::vector<std::uint8_t> big(kMaxBodyBytes + 1, 0);
  std::copy(msg.begin(), msg.end(), big.begin());
  EXPECT_TRUE(is(ParseWire(big, kHost, kTypeA, kId).error(), errDnsResponseBound));

  // 129 announced answers: refused from the header alone, even though the message is cut short.
  auto announced = msg;
  // Bytes 6 and 7 hold the answer count, high byte first: 0 * 256 + 129 = 129, one over the 128
  // allowed.
  announced[6] = 0;
  announced[7] = 129;
  EXPECT_TRUE(is(ParseWire(announced, kHost, kTypeA, kId).error(), errDnsResponseBound));

  WireReply many = goodA();
  many.answers.assign(128, "api.example.net. 60 IN A 192.0.2.10");
  EXPECT_TRUE(ParseWire(test::pack(many), kHost, kTypeA, kId)) << "128 answers are allowed";
  many.answers.push_back("api.example.net. 60 IN A 192.0.2.11");
  EXPECT_TRUE(is(ParseWire(test::pack(many), kHost, kTypeA, kId).error(), errDnsResponseBound));

  // A header that announces more than the message holds: the parser's own error.
  auto cut = msg;
  // The high byte is already 0, so the header now announces five answers where the message holds
  // one. Five passes the count bound, and the failure has to come from parsing.
  cut[7] = 5;
  auto got = ParseWire(cut, kHost, kTypeA, kId);
  ASSERT_FALSE(got);
  EXPECT_FALSE(is(got.error(), errDnsHeaderRejected));
  // Read as a header, these bytes announce 65535 answers. Only the refusal is checked, not which
  // error it gives.
  std::vector<std::uint8_t> junk(40, 0xff);
  EXPECT_FALSE(ParseWire(junk, kHost, kTypeA, kId));
}

TEST(ParseWire, FollowsAliasesAndTakesAtMostTwoAddresses) {
  struct Case {
    const char* why;
    std::uint16_t type;
    std::vector<std::string> answers;
    std::vector<std::string> want;
    // Null means the reply is accepted, so an empty want with no err expects success without
    // addresses. The default lets such rows leave it out.
    const ErrTag* err = nullptr;
  };
  std::vector<std::string> nineAliases;
  std::string owner = kHost;
  // Each target becomes the next owner: the host points to alias1, alias1 to alias2, and so on
  // until alias8 points to alias9. Counting the host as the first name, alias8 is the ninth and
  // alias9 the tenth, so only the address at alias8 is expected.
  for (int i = 1; i <= 9; ++i) {
    std::string target = "alias" + std::to_string(i) + ".example.org";
    nineAliases.push_back(owner + ". 60 IN CNAME " + target + ".");
    owner = target;
  }
  auto chain9 = nineAliases;
  chain9.push_back("alias8.example.org. 60 IN A 192.0.2.8");  // the ninth name
  chain9.push_back("alias9.example.org. 60 IN A 192.0.2.9");  // behind the ninth alias
  // Alias targets are matched to owners without regard to case: "edge.cdn.example." leads to
  // "Edge.CDN.example.", and "API.example.net." closes the cycle. The cycle is an error even
  // though the reply also holds an address for the host.
  const Case kCases[] = {
      {"alias then address",
       kTypeA,
       {"api.example.net. 60 IN CNAME edge.cdn.example.", "Edge.CDN.example. 60 IN A 192.0.2.30"},
       {"192.0.2.30"}},
      {"unrelated owner ignored",
       kTypeA,
       {"other.example.net. 60 IN A 192.0.2.99", "api.example.net. 60 IN A 192.0.2.10"},
       {"192.0.2.10"}},
      {"three addresses, two taken",
       kTypeA,
       {"api.example.net. 60 IN A 192.0.2.1", "api.example.net. 60 IN A 192.0.2.2",
        "api.example.net. 60 IN A 192.0.2.3"},
       {"192.0.2.1", "192.0.2.2"}},
      {"repeats are left to the race",
       kTypeA,
       {"api.example.net. 60 IN A 192.0.2.1", "api.example.net. 60 IN A 192.0.2.1"},
       {"192.0.2.1", "192.0.2.1"}},
      {"A records do not answer AAAA",
       kTypeAAAA,
       {"api.example.net. 60 IN A 192.0.2.1", "api.example.net. 60 IN AAAA 2001:db8::1"},
       {"2001:db8::1"}},
      {"mapped AAAA kept as sent",
       kTypeAAAA,
       {"api.example.net. 60 IN AAAA ::ffff:192.0.2.7"},
       {"::ffff:192.0.2.7"}},
      {"no address is no error", kTypeA, {"api.example.net. 60 IN CNAME gone.example."}, {}},
      {"cycle back to the name",
       kTypeA,
       {"api.example.net. 60 IN CNAME alias1.example.", "alias1.example. 60 IN CNAME API.example.net.",
        "api.example.net. 60 IN A 192.0.2.1"},
       {},
       &errDnsAliasCycle},
      {"nine aliases: only the first nine names count", kTypeA, chain9, {"192.0.2.8"}},
  };
  for (const auto& c : kCases) {
    WireReply r = goodA();
    // The question has to follow the case's type, or the AAAA rows would be refused as a question
    // mismatch before their answers were looked at.
    r.questions = {std::string(kHost) + (c.type == kTypeA ? ". IN A" : ". IN AAAA")};
    r.answers = c.answers;
    auto got = ParseWire(test::pack(r), kHost, c.type, kId);
    if (c.err) {
      ASSERT_FALSE(got) << c.why;
      EXPECT_TRUE(is(got.error(), *c.err)) << c.why << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.why << ": " << got.error().message();
    EXPECT_EQ(texts(got), c.want) << c.why;
  }
}

TEST(ParseJson, AcceptsOnlyAnExactUntruncatedAnswerToTheQuestion) {
  struct Case {
    const char* why;
    const char* body;
    std::uint16_t type;
    std::vector<std::string> want;
    bool rejected = false;  // "DoH JSON rejected"
    // Set where the body cannot be decoded into the expected shape. Such a failure must not carry
    // errDohJsonRejected, which is kept for bodies that decode but do not answer the question.
    bool decodeError = false;
  };
  // A null Status counts as missing and is rejected, while one of the wrong type is a decode
  // error. The row with 0.0 has no question either, yet expects the decode error, so decoding
  // comes before the checks. In the row with six answers, the IPv4 text under type 28 and the
  // unreadable one use up neither of the two places.
  const Case kCases[] = {
      {"valid",
       R"({"Status":0,"TC":false,"Question":[{"name":"api.example.net.","type":1}],
           "Answer":[{"name":"api.example.net.","type":1,"TTL":60,"data":"192.0.2.10"}]})",
       kTypeA,
       {"192.0.2.10"}},
      {"keys in any case, no TC, name without dot",
       R"({"STATUS":0,"question":[{"NAME":"API.example.net","TYPE":28}],
           "answer":[{"Type":28,"Data":"2001:db8::10"}]})",
       kTypeAAAA,
       {"2001:db8::10"}},
      {"two taken, other types and families skipped",
       R"({"Status":0,"Question":[{"name":"api.example.net","type":28}],
           "Answer":[{"type":5,"data":"x.example."},{"type":28,"data":"192.0.2.1"},
                     {"type":28,"data":"::ffff:192.0.2.7"},{"type":28,"data":"not an address"},
                     {"type":28,"data":"2001:db8::1"},{"type":28,"data":"2001:db8::2"}]})",
       kTypeAAAA,
       {"::ffff:192.0.2.7", "2001:db8::1"}},
      {"no owner check on answers",
       R"({"Status":0,"Question":[{"name":"api.example.net","type":1}],
           "Answer":[{"name":"elsewhere.example.","type":1,"data":"192.0.2.44"}]})",
       kTypeA,
       {"192.0.2.44"}},
      {"no answers", R"({"Status":0,"Question":[{"name":"api.example.net","type":1}]})", kTypeA, {}},
      {"Status missing", R"({"Question":[{"name":"api.example.net","type":1}]})", kTypeA, {}, true},
      {"Status null", R"({"Status":null,"Question":[{"name":"api.example.net","type":1}]})", kTypeA, {}, true},
      {"NXDOMAIN", R"({"Status":3,"Question":[{"name":"api.example.net","type":1}]})", kTypeA, {}, true},
      {"truncated", R"({"Status":0,"TC":true,"Question":[{"name":"api.example.net","type":1}]})", kTypeA, {}, true},
      {"two questions",
       R"({"Status":0,"Question":[{"name":"api.example.net","type":1},{"name":"api.example.net","type":1}]})",
       kTypeA,
       {},
       true},
      {"other type", R"({"Status":0,"Question":[{"name":"api.example.net","type":28}]})", kTypeA, {}, true},
      {"other name", R"({"Status":0,"Question":[{"name":"www.example.net","type":1}]})", kTypeA, {}, true},
      {"Status as text", R"({"Status":"0","Question":[{"name":"api.example.net","type":1}]})", kTypeA, {}, false,
       true},
      {"Status with a fraction", R"({"Status":0.0})", kTypeA, {}, false, true},
      {"data not a string",
       R"({"Status":0,"Question":[{"name":"api.example.net","type":1}],"Answer":[{"type":1,"data":1}]})",
       kTypeA,
       {},
       false,
       true},
      {"not an object", R"([1,2])", kTypeA, {}, false, true},
      {"not JSON", "Status: 0", kTypeA, {}, false, true},
  };
  for (const auto& c : kCases) {
    auto got = ParseJson(c.body, kHost, c.type);
    if (c.rejected || c.decodeError) {
      ASSERT_FALSE(got) << c.why;
      // Comparing with the flag covers both kinds of failure: a rejected row needs the tag, a
      // decode row needs any other error.
      EXPECT_EQ(is(got.error(), errDohJsonRejected), c.rejected) << c.why << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.why << ": " << got.error().message();
    EXPECT_EQ(texts(got), c.want) << c.why;
  }
}

TEST(ParseJson, AnswerCountLimit) {
  auto body = [](int n) {
    std::string s = R"({"Status":0,"Question":[{"name":"api.example.net","type":1}],"Answer":[)";
    // The comma goes before each item but the first, since a leading or trailing one would make
    // the body invalid JSON and hide the limit behind a decode error.
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"type":1,"data":"192.0.2.1"})";
    return s + "]}";
  };
  // The JSON reader allows 256 answers, twice the 128 of the wire reader, so the two limits are
  // tested apart.
  EXPECT_TRUE(ParseJson(body(256), kHost, kTypeA));
  EXPECT_TRUE(is(ParseJson(body(257), kHost, kTypeA).error(), errDohJsonRejected));
}

}  // namespace
}  // namespace kv::bootstrapdns
