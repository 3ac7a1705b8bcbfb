#pragma once
// RunClient: the tunnel of one connection. It checks the configuration, reads the device in a task
// of its own, and runs one gateway session after another with a back-off between them (1, 2, 4, 8,
// then 15 s; back to 1 s after a session that lasted more than 30 s) until its context ends or a
// session fails in a way that retrying cannot mend: a device failure, "primary resume
// unavailable", "gateway authorization expired", "invalid gateway renewal evidence" or "client
// cleanup pending actual return".

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/sync.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

inline constexpr std::size_t kUplinkQueue = 32;          // packets read and not yet forwarded
inline constexpr std::size_t kUplinkBatch = 32;          // packets read before one hand-off, at most
inline constexpr auto kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(15);
inline constexpr auto kSessionResetAfter = std::chrono::seconds(30);

extern const ErrTag errWssUrlRequired;         // "a wss URL without userinfo is required"
extern const ErrTag errInnerIdentityRequired;  // "inner TLS identity and expected IPv4 required"

// Never returns success: the context's cause, or the session error that ended it. Closes the
// device when it returns (or as soon as its context ends).
boost::asio::awaitable<Err> RunClient(Context ctx, std::shared_ptr<Device> device, ClientConfig config);

// The tunnel URL with the query parameters of the session's options: "primary_resume" with the
// multipath session, the lease's "connection_protocol", "gateway_renewal" and "connection_attempt"
// with a lease. Values of the same name are replaced; the query is written anew, keys in order.
Result<std::string> tunnelURL(const ClientConfig& config);

// The device reader: reads one packet at a time into a 64 KiB scratch area and copies it into a
// pooled buffer; after the packet it waited for, it takes the ones ready without waiting, up to
// 32, and waits until the queue has taken them all or `done` ends. A read error, unless `done` has
// ended, goes to `onError` and, without waiting, to `errors`. It makes blocking device calls, so
// it runs on a thread of its own.
boost::asio::awaitable<void> readClientDevice(std::shared_ptr<Device> device, Context done,
                                              Channel<packetPayload>& packets, Channel<Err>& errors,
                                              std::function<void(const Err&)> onError);

}  // namespace kv::tunnel
