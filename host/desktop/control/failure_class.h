#pragma once
// How the host judges a failed control or probe request: a category word and whether trying again
// may help. Both travel inside a Failure and steer retries, route fallback and probe records; they
// never reach the UI.

#include <string>
#include <string_view>

#include "host/base/error.h"

namespace kv::desktop {

// The cause given to control requests in flight when the network under them changes.
extern const ErrTag errControlNetworkChanged;  // "control network changed"

// A certificate the control server's chain or name failed, or a peer that does not speak TLS: no
// other route or retry can cure it.
bool controlSecurityError(const Err& err);

// One of "cancelled", "certificate_date_invalid", "certificate_invalid",
// "certificate_authority_mismatch", "certificate_name_mismatch", "authentication_failed",
// "service_unavailable", "invalid_response", "request_failed", "dns_failed", "timeout",
// "network_or_tls_failed", or the category a Failure in the chain already carries.
std::string probeErrorCategory(const Err& err);

// Whether retrying (on this route or another) may help.
bool transientProbeError(const Err& err);

// A control transport error, or the error of an ended request, as the Failure the caller sees:
// the trusted clock's two failures, a certificate date failure of the control TLS, or
// "request_failed" carrying its category and retry flag. The original error stays its cause.
Err controlRequestFailure(const Err& err);

// A Failure with that code (and stage) whose cause is `cause`, for the reasons kept in the chain.
Err failureCausedBy(std::string_view code, Err cause, std::string_view stage = {});

}  // namespace kv::desktop
