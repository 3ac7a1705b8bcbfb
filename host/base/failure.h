#pragma once
// Failure: the one error record that reaches the UI.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "host/base/error.h"

namespace kv {

// Every failure code with its message; a code whose message is empty takes the default text.
// Adding a code is one line here.
#define KV_FAILURE_CODES(X)                                                                                 \
  X(NodeRequired, "node_required", "Choose an available location before connecting.")                     \
  X(ConnectionFailed, "connection_failed", "VPN connection failed. Please try again.")                    \
  X(IdentityUnavailable, "identity_unavailable",                                                          \
    "Device identity could not be opened. Saved data has been preserved.")                                \
  X(AdministratorRequired, "administrator_required",                                                      \
    "Close the app and run Run-VPN-Test.cmd as administrator for this connection test.")                  \
  X(CertificateDateInvalid, "certificate_date_invalid",                                                   \
    "Certificate validity could not be verified. Check your system date, time and time zone. If correct, " \
    "contact support.")                                                                                   \
  X(TrustedTimeUnavailable, "trusted_time_unavailable",                                                   \
    "Secure time verification is temporarily unavailable. Check your connection and try again.")          \
  X(NetworkRecoveryRequired, "network_recovery_required",                                                 \
    "Network cleanup could not complete. Run Recover-Network.cmd as administrator.")                      \
  X(TrustedTimeInvalidProof, "trusted_time_invalid_proof",                                                \
    "Secure time verification failed. Please try again or contact support.")                              \
  X(NetworkConfigurationFailed, "network_configuration_failed",                                           \
    "Could not configure the Windows VPN adapter. Please check connection diagnostics.")                  \
  X(InvalidRequest, "invalid_request", "")                                                                \
  X(InvalidResponse, "invalid_response", "")                                                              \
  X(RequestFailed, "request_failed", "")                                                                  \
  X(Service, "service", "")                                                                               \
  X(Busy, "busy", "")                                                                                     \
  X(UnsupportedMethod, "unsupported_method", "")                                                          \
  X(NodeUnavailable, "node_unavailable", "")                                                              \
  X(AddressMigrationPending, "address_migration_pending", "")                                             \
  X(ConnectionProtocolUnavailable, "connection_protocol_unavailable", "")                                 \
  X(RequestCancelled, "request_cancelled", "")                                                            \
  X(HostTimeout, "host_timeout", "")                                                                      \
  X(Host, "host", "")

namespace code {
#define KV_FAILURE_CONSTANT(name, text, message) inline constexpr std::string_view k##name = text;
KV_FAILURE_CODES(KV_FAILURE_CONSTANT)
#undef KV_FAILURE_CONSTANT
}  // namespace code

struct FailureCodeInfo {
  std::string_view code;
  std::string_view message;  // empty: the default message
};
std::span<const FailureCodeInfo> failureCodeTable();

inline constexpr std::string_view kDefaultFailureMessage =
    "Unable to complete the request. Check your connection and retry.";

// The user message for a code and an HTTP status: a non-zero status always wins.
std::string failureMessage(std::string_view code, int status);

struct Failure final : ErrDetail {
  int RetryAfter = 0;          // seconds; set only for HTTP 429 replies
  std::string probeCategory;   // classification word; never sent to the UI
  bool probeRetryable = false;  // meaningful only with a category; never sent to the UI
  std::string Code;
  int Status = 0;  // HTTP status of the control server's reply; 0 when none
  std::string Stage;

  // The message is derived, never stored.
  std::string Error() const { return failureMessage(Code, Status); }
};

// An error value holding the failure (its message is the failure's message).
Err makeFailure(Failure f, Err cause = {});
Err makeFailure(std::string_view code, std::string_view stage = {}, int status = 0);

// The first failure in the chain, or nullptr.
const Failure* findFailure(const Err& err) noexcept;

// Seconds to wait for an HTTP Retry-After header value, clamped to 1..300; 60 when unreadable.
int retryAfterSeconds(std::string_view header, std::chrono::system_clock::time_point now);

}  // namespace kv
