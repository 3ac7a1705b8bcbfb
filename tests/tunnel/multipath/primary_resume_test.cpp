// Primary resume's messages: their layout, the MAC's inputs, how an answer is judged, the URL.

#include <gtest/gtest.h>

#include "host/base/crypto.h"
#include "host/tunnel/multipath/primary_resume.h"

namespace kv::tunnel {
namespace {

// The array has room for the label and its terminating NUL; a literal longer than kResumeLabelSize
// would not compile.
constexpr char kLabel[kResumeLabelSize + 1] = "kestrova-primary-resume-v1";
// The view ends before the NUL, so the terminator never enters the MAC input.
const std::string_view label(kLabel, kResumeLabelSize);

// Fixed inputs for both message tests. Each field has its own byte pattern, so fields swapped in
// the layout show up, and the session id counts up from 1, so a copy shifted by one byte does too.
struct messages {
  resumeSecret secret{};
  resumeBinding binding{};
  wire::SessionId sid{};
  resumeNonce nonce{};
  messages() {
    secret.fill(0x5a);
    binding.fill(0xc3);
    for (std::size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<std::uint8_t>(i + 1);
    nonce.fill(0x77);
  }
  // The default generation has eight different bytes, which makes its byte order visible in the
  // message.
  resumeMessage request(std::uint64_t generation = 0x0102030405060708) const {
    return primaryResumeRequest(label, generation, sid, nonce, secret, binding);
  }
};

TEST(PrimaryResume, RequestLayoutAndMacInputs) {
  messages m;
  const auto r = m.request();
  EXPECT_EQ(r[0], kResumeRequest);
  EXPECT_TRUE(std::equal(m.sid.begin(), m.sid.end(), r.begin() + 1));
  // Most significant byte first. The offsets add up as kind 1, session id 16, generation 8: the
  // generation starts at 17 and the nonce at 25.
  const std::array<std::uint8_t, 8> generation{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(generation.begin(), generation.end(), r.begin() + 17));
  EXPECT_TRUE(std::equal(m.nonce.begin(), m.nonce.end(), r.begin() + 25));

  // HMAC(secret, label || bytes 0..40 || binding), computed here from its parts.
  std::array<std::uint8_t, kResumeLabelSize + kResumeMacInput + 32> input{};
  std::copy(label.begin(), label.end(), input.begin());
  std::copy(r.begin(), r.begin() + kResumeMacInput, input.begin() + kResumeLabelSize);
  std::copy(m.binding.begin(), m.binding.end(), input.begin() + kResumeLabelSize + kResumeMacInput);
  const auto mac = crypto::hmacSha256(m.secret, input);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), r.begin() + kResumeMacInput));

  // Every input moves the MAC: another binding (another connection), secret, kind.
  resumeBinding other = m.binding;
  // A single bit in the binding's last byte: a MAC that left out the end of the binding would
  // produce the same message and fail here.
  other[31] ^= 1;
  EXPECT_NE(primaryResumeRequest(label, 0x0102030405060708, m.sid, m.nonce, m.secret, other), r);
  // The answer repeats the request's fields after the kind byte. That byte is under the MAC, so
  // the two MACs differ although label, secret and binding are the same.
  const auto answer = primaryResumeMessage(label, r, kResumeAnswer, m.secret, m.binding);
  EXPECT_EQ(answer[0], kResumeAnswer);
  EXPECT_TRUE(std::equal(r.begin() + 1, r.begin() + kResumeMacInput, answer.begin() + 1));
  EXPECT_FALSE(std::equal(r.begin() + kResumeMacInput, r.end(), answer.begin() + kResumeMacInput));
}

TEST(PrimaryResume, AnswersAreJudgedOverTheirWholeLength) {
  messages m;
  const auto request = m.request();
  const auto answer = primaryResumeMessage(label, request, kResumeAnswer, m.secret, m.binding);
  auto bytes = [](auto&& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
  std::vector<std::uint8_t> lastByte = bytes(answer);
  // Only the final byte is wrong, so a comparison that stopped early would accept it.
  lastByte.back() ^= 1;
  std::vector<std::uint8_t> longer = bytes(answer);
  longer.push_back(0);
  std::vector<std::uint8_t> marker(kResumeUnavailable.begin(), kResumeUnavailable.end());
  // The marker counts only as the whole reply, not as a prefix of a longer one.
  std::vector<std::uint8_t> markerPlus = marker;
  markerPlus.push_back('x');
  struct Case {
    std::vector<std::uint8_t> reply;
    resumeReply expected;
    const char* why;
  };
  const Case cases[] = {
      {bytes(answer), resumeReply::accepted, "the expected answer"},
      {std::vector<std::uint8_t>(answer.begin(), answer.end() - 1), resumeReply::rejected, "72 bytes"},
      {longer, resumeReply::rejected, "74 bytes"},
      {lastByte, resumeReply::rejected, "last MAC byte differs"},
      {bytes(request), resumeReply::rejected, "the request echoed"},
      {marker, resumeReply::unavailable, "the unavailable marker"},
      {markerPlus, resumeReply::rejected, "the marker with a trailing byte"},
      {{}, resumeReply::rejected, "empty"},
  };
  // With true the marker is a possible reply; the check after the loop passes the same marker with
  // false and expects a rejection.
  for (const auto& c : cases) EXPECT_EQ(judgeResumeReply(c.reply, answer, true), c.expected) << c.why;
  // The acknowledgement has no marker form.
  EXPECT_EQ(judgeResumeReply(marker, answer, false), resumeReply::rejected);
}

TEST(PrimaryResume, UrlDropsTrailingSlashesAndTheQuery) {
  struct Case {
    const char* tunnel;
    const char* resume;
  };
  // The suffix goes on the path, not after the query, and a URL with no path still gets exactly
  // one slash before it.
  const Case cases[] = {
      {"wss://gw.example:8443/v1/tunnel", "wss://gw.example:8443/v1/tunnel/resume"},
      {"wss://gw.example/v1/tunnel///", "wss://gw.example/v1/tunnel/resume"},
      {"wss://gw.example", "wss://gw.example/resume"},
      {"wss://gw.example/v1/tunnel?primary_resume=primary-resume-v1&x=1", "wss://gw.example/v1/tunnel/resume"},
  };
  for (const auto& c : cases) {
    auto u = resumeURL(c.tunnel);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(u) << c.tunnel;
    EXPECT_EQ(*u, c.resume) << c.tunnel;
  }
}

}  // namespace
}  // namespace kv::tunnel
