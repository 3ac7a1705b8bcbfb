// The gateway's resume answer and acknowledgement from outside bytes, judged against the message
// an attempt expects (and, for a 73-byte input, against the messages built from it as a request).
#include "host/tunnel/multipath/primary_resume.h"

using namespace kv::tunnel;

namespace {

constexpr char kLabel[kResumeLabelSize + 1] = "kestrova-primary-resume-v1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const std::string_view label(kLabel, kResumeLabelSize);
  resumeSecret secret{};
  secret.fill(0x5a);
  resumeBinding binding{};
  binding.fill(0xc3);
  kv::wire::SessionId sid{};
  sid.fill(0x11);
  resumeNonce nonce{};
  const resumeMessage request = primaryResumeRequest(label, 2, sid, nonce, secret, binding);
  const resumeMessage answer = primaryResumeMessage(label, request, kResumeAnswer, secret, binding);
  const auto judged = judgeResumeReply(in, answer, true);
  if (judged == resumeReply::accepted && !std::equal(in.begin(), in.end(), answer.begin(), answer.end())) __builtin_trap();
  (void)judgeResumeReply(in, primaryResumeMessage(label, request, kResumeAcknowledgement, secret, binding), false);
  if (size == kResumeMessageSize) {
    resumeMessage asRequest{};
    std::copy(in.begin(), in.end(), asRequest.begin());
    (void)judgeResumeReply(in, primaryResumeMessage(label, asRequest, kResumeAnswer, secret, binding), true);
  }
  return 0;
}
