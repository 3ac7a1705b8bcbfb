#pragma once
// Primary resume: a multipath session whose primary connection was lost proves on a fresh
// connection to the gateway's resume path that it is the same session, and goes on with the same
// record keys and sequences. Four 73-byte messages (request, answer, confirmation,
// acknowledgement), each with an HMAC keyed by the session's resume secret and bound to the new
// inner TLS connection through a keying-material export, so that a recorded exchange cannot be
// replayed over another connection.
//
// The one rule a reader must not break: the gateway's answers are compared in constant time over
// their whole length, and the resume secret is only ever a MAC key (never stored or reported here).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/transport/stream.h"
#include "host/tunnel/client/client.h"
#include "host/wire/record.h"

namespace kv::tunnel {

inline constexpr std::size_t kResumeMessageSize = 73;
inline constexpr std::size_t kResumeMacInput = 41;     // kind, session id, generation, nonce
inline constexpr std::size_t kResumeLabelSize = 27;    // 26 ASCII characters and one zero byte
inline constexpr std::string_view kResumeExporterLabel = "EXPORTER-Veltrand-primary-resume-v1";
inline constexpr std::string_view kResumeUnavailable = "vt-primary-unavailable-v1";
inline constexpr std::uint8_t kResumeRequest = 1;
inline constexpr std::uint8_t kResumeAnswer = 2;
inline constexpr std::uint8_t kResumeConfirmation = 3;
inline constexpr std::uint8_t kResumeAcknowledgement = 4;

using resumeMessage = std::array<std::uint8_t, kResumeMessageSize>;
using resumeSecret = std::array<std::uint8_t, 32>;
using resumeBinding = std::array<std::uint8_t, 32>;
using resumeNonce = std::array<std::uint8_t, 16>;

// The 32 bytes the exchange is bound to: exported from a completed TLS 1.3 "veltrand/3"
// connection whose peer presented a verified chain; "primary resume rejected" otherwise.
Result<resumeBinding> primaryResumeTLSBinding(const TlsConnection& tls, const wire::SessionId& sid);

// HMAC-SHA256 keyed with the secret over the label, the message's first 41 bytes and the binding.
// `label` must be kResumeLabelSize bytes (the service's, agreed with its gateways).
std::array<std::uint8_t, 32> primaryResumeMAC(std::string_view label, std::span<const std::uint8_t, kResumeMacInput> head,
                                              const resumeSecret& secret, const resumeBinding& binding);

// The request (kind 1) of one attempt.
resumeMessage primaryResumeRequest(std::string_view label, std::uint64_t generation, const wire::SessionId& sid,
                                   const resumeNonce& nonce, const resumeSecret& secret, const resumeBinding& binding);

// The request's bytes 1..40 under another kind, with their MAC: the answer, confirmation and
// acknowledgement the attempt expects.
resumeMessage primaryResumeMessage(std::string_view label, const resumeMessage& request, std::uint8_t kind,
                                   const resumeSecret& secret, const resumeBinding& binding);

// How one reply from the gateway reads against the message expected of it.
enum class resumeReply { accepted, unavailable, rejected };
resumeReply judgeResumeReply(std::span<const std::uint8_t> reply, const resumeMessage& expected, bool maybeUnavailable);

// The resume URL: the tunnel URL's path without trailing "/", then "/resume"; no query.
Result<std::string> resumeURL(const std::string& tunnelURL);

// A prepared candidate for the primary: its frame stream over the new inner TLS connection and
// the close of the whole candidate (WebSocket at once, inner TLS, idle outer connections), which
// runs once under the cleanup watch whoever calls it first.
struct preparedPrimary {
  std::shared_ptr<transport::Stream> stream;
  std::function<void()> close;
};

// Dials the resume path and runs the inner handshake. `attempt` bounds the dial and the handshake
// (its end closes the candidate); `session` bounds the WebSocket's byte stream for its life.
boost::asio::awaitable<Result<preparedPrimary>> prepareClientPrimary(const Context& attempt, const Context& session,
                                                                     const ClientConfig& config);

// The four-message exchange on a prepared candidate. Success: the stream is ready to carry the
// primary's records. "primary resume unavailable" is the gateway's refusal to resume the session
// at all. The candidate is never closed here on failure (the caller does), except by the context.
boost::asio::awaitable<Err> commitClientPrimary(const Context& ctx, transport::Stream& stream, std::uint64_t generation,
                                                const wire::SessionId& sid, const resumeSecret& secret,
                                                std::string_view label);

}  // namespace kv::tunnel
