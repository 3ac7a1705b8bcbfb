#include "testbed/gateway/primary_resume.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/base/crypto.h"

namespace kv::testbed {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMessage = 73;
constexpr std::size_t kSigned = 41;
constexpr std::string_view kExporter = "EXPORTER-Veltrand-primary-resume-v1";
constexpr std::string_view kUnavailable = "vt-primary-unavailable-v1";

using message = std::array<std::uint8_t, kMessage>;

// HMAC(secret, label || the message's signed part || binding), written into the message's tail.
void sign(message& m, std::string_view label, const std::array<std::uint8_t, 32>& secret, Bytes binding) {
  std::vector<std::uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), m.begin(), m.begin() + kSigned);
  input.insert(input.end(), binding.begin(), binding.end());
  const auto mac = crypto::hmacSha256(secret, input);
  std::copy(mac.begin(), mac.end(), m.begin() + kSigned);
  crypto::wipe(input);
}

std::uint64_t generationOf(const message& m) {
  std::uint64_t g = 0;
  for (std::size_t i = 17; i < 25; ++i) g = g << 8 | m[i];
  return g;
}

}  // namespace

asio::awaitable<Result<resumeAccepted>> serveResumeExchange(
    const Context& ctx, transport::Stream& stream, const TlsConnection& tls, std::string_view macLabel,
    const std::function<std::optional<resumableSession>(const wire::SessionId&)>& lookup, resumeFaults faults) {
  std::vector<std::uint8_t> buffer(transport::kMaxFrame);
  auto first = co_await stream.ReadInto(ctx, buffer);
  if (!first) co_return first.error();
  if (first->bytes.size() != kMessage || first->bytes[0] != 1) co_return Err::make("resume: not a request");
  message request{};
  std::copy(first->bytes.begin(), first->bytes.end(), request.begin());
  wire::SessionId sid{};
  std::copy(request.begin() + 1, request.begin() + 17, sid.begin());
  const std::uint64_t generation = generationOf(request);

  auto session = lookup(sid);
  if (!session || faults.unavailable) {
    (void)co_await stream.Write(ctx, Bytes(reinterpret_cast<const std::uint8_t*>(kUnavailable.data()), kUnavailable.size()));
    co_return Err::make("resume: session unavailable");
  }
  if (generation <= session->generation) co_return Err::make("resume: stale generation");
  if (tls.protocolVersion() != 0x0304) co_return Err::make("resume: not TLS 1.3");
  auto binding = tls.exportKeyingMaterial(kExporter, sid, 32);
  if (!binding) co_return binding.error();

  message expected = request;
  sign(expected, macLabel, session->secret, *binding);
  if (!crypto::equalConstantTime(expected, request)) co_return Err::make("resume: request MAC");

  message answer = request;
  answer[0] = 2;
  sign(answer, macLabel, session->secret, *binding);
  if (faults.badAnswer) answer[kMessage - 1] ^= 1;
  if (Err e = co_await stream.Write(ctx, answer)) co_return e;

  auto second = co_await stream.ReadInto(ctx, buffer);
  if (!second) co_return second.error();
  message confirmation = request;
  confirmation[0] = 3;
  sign(confirmation, macLabel, session->secret, *binding);
  if (!crypto::equalConstantTime(confirmation, second->bytes)) co_return Err::make("resume: confirmation MAC");

  message ack = request;
  ack[0] = 4;
  sign(ack, macLabel, session->secret, *binding);
  if (faults.badAck) ack[kMessage - 1] ^= 1;
  crypto::wipe(session->secret);
  if (Err e = co_await stream.Write(ctx, ack)) co_return e;
  co_return resumeAccepted{sid, generation};
}

}  // namespace kv::testbed
