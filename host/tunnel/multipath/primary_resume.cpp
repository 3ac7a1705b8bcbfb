// The resume messages and their MACs: pure, so the answer's judgement can be fuzzed alone.
#include "host/tunnel/multipath/primary_resume.h"

#include <algorithm>
#include <cstring>

#include "host/base/crypto.h"

namespace kv::tunnel {

// Builds the 73-byte resume messages and judges the replies to them, without any network access. A
// request is filled in and sealed with a MAC; the later messages are copies of it with another
// kind byte and a new MAC, so the expected reply can be computed in advance. A reply is accepted
// only if it equals that expected message byte for byte.
std::array<std::uint8_t, 32> primaryResumeMAC(std::string_view label, std::span<const std::uint8_t, kResumeMacInput> head,
                                              const resumeSecret& secret, const resumeBinding& binding) {
  // 100 bytes in fixed places: the label at 0, the head at 27, the binding at 68. A 26-character
  // label leaves its 27th byte zero.
  std::array<std::uint8_t, kResumeLabelSize + kResumeMacInput + 32> input{};
  const std::size_t n = std::min(label.size(), kResumeLabelSize);
  std::memcpy(input.data(), label.data(), n);
  std::memcpy(input.data() + kResumeLabelSize, head.data(), head.size());
  std::memcpy(input.data() + kResumeLabelSize + kResumeMacInput, binding.data(), binding.size());
  auto mac = crypto::hmacSha256(secret, input);
  crypto::wipe(input);
  return mac;
}

namespace {

void seal(std::string_view label, resumeMessage& m, const resumeSecret& secret, const resumeBinding& binding) {
  auto mac = primaryResumeMAC(label, std::span<const std::uint8_t, kResumeMacInput>(m.data(), kResumeMacInput), secret,
                              binding);
  std::memcpy(m.data() + kResumeMacInput, mac.data(), mac.size());
}

}  // namespace

resumeMessage primaryResumeRequest(std::string_view label, std::uint64_t generation, const wire::SessionId& sid,
                                   const resumeNonce& nonce, const resumeSecret& secret, const resumeBinding& binding) {
  resumeMessage m{};
  m[0] = kResumeRequest;
  std::memcpy(m.data() + 1, sid.data(), sid.size());
  // Big-endian in bytes 17 to 24: generation 258 puts 1 in byte 23 and 2 in byte 24.
  for (int i = 0; i < 8; ++i) m[17 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(generation >> (56 - 8 * i));
  std::memcpy(m.data() + 25, nonce.data(), nonce.size());
  seal(label, m, secret, binding);
  return m;
}

resumeMessage primaryResumeMessage(std::string_view label, const resumeMessage& request, std::uint8_t kind,
                                   const resumeSecret& secret, const resumeBinding& binding) {
  resumeMessage m = request;
  // The kind is set before sealing because the MAC covers byte 0.
  m[0] = kind;
  seal(label, m, secret, binding);
  return m;
}

resumeReply judgeResumeReply(std::span<const std::uint8_t> reply, const resumeMessage& expected, bool maybeUnavailable) {
  // The refusal text is a public constant without a MAC, so a plain comparison will do; where it
  // is not allowed it ends up rejected.
  if (maybeUnavailable && reply.size() == kResumeUnavailable.size() &&
      std::memcmp(reply.data(), kResumeUnavailable.data(), reply.size()) == 0) {
    return resumeReply::unavailable;
  }
  return crypto::equalConstantTime(reply, expected) ? resumeReply::accepted : resumeReply::rejected;
}

}  // namespace kv::tunnel
