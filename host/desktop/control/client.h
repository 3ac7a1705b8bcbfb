#pragma once
// The host's one control-plane client: the device key and the identity derived from it, the
// issued registration, the pending connection lease, the bearer token, the node catalog cache,
// the probe history and the control HTTP client, with the request layer every control call rests
// on. `Handle` answers the UI's methods from one table (method_table.cpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/bootstrapdns/dialer.h"
#include "host/connectionlease/lease.h"
#include "host/desktop/control/connection_runtime.h"
#include "host/desktop/control/control_fallback.h"
#include "host/desktop/control/lease_diagnostics.h"
#include "host/desktop/control/node_probe.h"
#include "host/desktop/control/registration.h"
#include "host/desktop/store/bypass.h"
#include "host/desktop/store/user_store.h"
#include "host/net/dial.h"
#include "host/net/errors.h"
#include "host/net/http.h"
#include "host/net/tls.h"
#include "host/tunnel/client/client.h"

namespace kv::trustedtime {
class Clock;
}

namespace kv::desktop {

inline constexpr std::size_t kMaxRequestBodyBytes = 750'000;
inline constexpr std::size_t kReplyLimit = 65'536;
inline constexpr std::size_t kNodesReplyLimit = 524'288;
inline constexpr std::size_t kSupportReplyLimit = 800'000;
inline constexpr std::size_t kLeaseDiagnosticBodyBytes = 4'096;
inline constexpr Duration kLoginLimit = std::chrono::seconds(20);
inline constexpr Duration kEnrollmentLimit = std::chrono::seconds(45);
inline constexpr Duration kRenewBefore = std::chrono::hours(1);
inline constexpr Duration kLeaseRenewEvery = std::chrono::seconds(20);
inline constexpr Duration kLeaseRenewLimit = std::chrono::seconds(10);
inline constexpr Duration kLeaseEndLimit = std::chrono::seconds(5);
inline constexpr Duration kNodeCacheFor = std::chrono::seconds(30);
inline constexpr Duration kNodeFetchLimit = std::chrono::seconds(30);
inline constexpr std::size_t kNodeCacheLanguages = 8;
inline constexpr std::size_t kNodeFetchesAtOnce = 4;
inline constexpr std::size_t kMaxLanguageTag = 35;  // bytes after normalisation
inline constexpr int kPreparationWorkers = 4;

extern const ErrTag errInvalidControlOrigin;  // "invalid control origin"
extern const ErrTag errInvalidApiPath;        // "invalid API path"
extern const ErrTag errInvalidRequest;        // "invalid request"
extern const ErrTag errInvalidNode;           // "invalid node"

// Attached by a round tripper (the HTTP transport does so itself) when a response's status line
// and headers arrived but its body could not be read: the request layer judges the status and may
// send a GET once more.
using ResponseBodyError = net::BodyReadFailed;
Err makeResponseBodyError(int status, Err cause);

// A method's value, its error, or both (the bypass methods return the settings they could read
// beside the error of reading them).
struct MethodResult {
  OrderedJson value;
  Err error;
};

// The trusted clock as the client needs it: the time certificates and expiries are judged at, and
// one forced synchronisation round for when an issued certificate looks expired or not yet valid.
struct TrustedTime {
  std::function<WallTime()> now;
  std::function<boost::asio::awaitable<Err>(const Context&)> sync;
  std::string builtinOrigin;  // the origin whose certificates are judged at trusted time
};
// The process's trusted clock (trustedtime::ProcessClock) for `builtinOrigin`.
TrustedTime processTrustedTime(std::string builtinOrigin);

// What acquireConnection gives the tunnel: the node configuration (with the lease's addresses
// when one was granted) and the lease.
struct AcquiredConnection {
  OrderedJson config;
  std::optional<connectionlease::Configuration> lease;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using SaveFn = std::function<Err(const State&)>;
  using LoadBypassFn = std::function<BypassRead()>;
  using SaveBypassFn = std::function<Err(const BypassSettings&)>;
  // Takes the reply's JSON; an error means it does not fit the caller's destination.
  using Decode = std::function<Err(OrderedJson)>;
  // A probe's preliminary measurement, and where the UI's probes send theirs (request id, record).
  using ProbeProgress = std::function<void(const Json& record)>;
  using ProbeProgressSender = std::function<void(const std::string& requestId, const Json& record)>;

  struct Options {
    std::string origin;  // "https://" + host [+ ":" port], no path
    std::vector<std::uint8_t> key;  // PKCS #8 DER of the P-256 device key
    std::optional<OrderedJson> registration;
    std::optional<OrderedJson> pendingLease;
    SaveFn save;
    // Null: the default control HTTP client (buildControlHttpClient) over `dial`.
    std::shared_ptr<net::Client> http;
    // The supplied client's transport stands for the control fallback, whose cut GET bodies are
    // sent once more (tests with a fake fallback). The default client's flag follows from what
    // it was built on.
    bool controlTransport = false;
    net::DialFn dial;
    // The control proxies the default client falls back to, their pinned CA and the proxy-login
    // label; no proxies: the direct route only.
    std::vector<std::string> controlProxies;
    std::string proxyCaPem;
    std::string proxyLoginLabel;
    // The TLS of the default client's routes and of node probes follows it; null only where no
    // trusted clock exists (tests).
    std::shared_ptr<trustedtime::Clock> trustedClock;
    // The trust store that stands for the system's: the control server's and a "cdn" node's
    // gateway certificates chain to it. Null: the system's own.
    std::shared_ptr<const net::CertPool> systemRoots;
    // Name resolution of node probes (the bootstrap resolver in the host); null: the system's.
    bootstrapdns::ResolveFn resolve;
    Clock* clock = nullptr;  // token reuse, limits and waits; null: systemClock()
    TrustedTime trusted;
    std::string loginLabel;       // 22 bytes ending ":", agreed with the service
    std::string enrollmentLabel;  // 19 bytes ending ":", agreed with the service
    std::string primaryResumeLabel;  // the tunnel's resume MAC label, agreed with the service
    // The host's lifetime: login tasks, which outlive their callers, end with it.
    Context lifetime;
  };

  // The origin must be an https origin without path, the key a P-256 key ("identity_unavailable"),
  // and a stored registration must still validate at trusted time, expiry allowed
  // ("identity_unavailable").
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> New(Context ctx, Options options);

  // Bound by the entry to the user store's operations; unset means no store is attached.
  LoadBypassFn LoadBypass;
  SaveBypassFn SaveBypass;
  // The connection manager; unset or gone: no connection exists. Held weakly: the manager holds
  // the client.
  std::weak_ptr<ConnectionRuntime> Runtime;
  // Where probeNode's preliminary measurements go as UI events; unset: nowhere.
  ProbeProgressSender OnProbeProgress;

  const std::string& origin() const { return origin_; }
  const std::string& deviceID() const { return deviceId_; }
  const std::string& publicKey() const { return public_; }  // standard Base64 of the PKIX DER

  // The HTTP client control requests use now, and its swap (the tunnel's pinned dialer).
  std::shared_ptr<net::Client> httpClient() const;
  // `fallback` is the new client's control fallback, if it has one: the one a network change
  // resets and the diagnostics show.
  void setHttpClient(std::shared_ptr<net::Client> client, std::shared_ptr<ControlFallback> fallback = nullptr);
  // Called after every network reset, outside every lock (the connection manager wakes the
  // tunnel's path watcher with it); null: none.
  void setTunnelNetworkWake(std::function<void()> wake);

  // The "backendTransport" diagnostics of the control fallback; null without one.
  OrderedJson ControlDiagnostics() const;
  // After a network change: the fallback forgets its routes and cancels control requests in flight
  // with "control network changed".
  void ResetControlNetwork();

  // SHA-256 over the text, ECDSA with the device key, DER, standard Base64.
  Result<std::string> sign(std::string_view text) const;

  // The public operations take their context by value: a caller may start one lazily.
  // One control call under "/v1/" with a 20-second limit; the reply's JSON goes to `decode`.
  // Misuse is a plain error; every other failure is a Failure.
  boost::asio::awaitable<Err> request(Context ctx, std::string method, std::string path,
                                      std::optional<OrderedJson> body, std::string token, Decode decode);
  // An enrolled, logged-in call; one new login and one retry after HTTP 401.
  boost::asio::awaitable<Err> authenticated(Context ctx, std::string method, std::string path,
                                            std::optional<OrderedJson> body, Decode decode);

  // The cached token, or the result of the one login in flight (started when none runs). A
  // caller whose context ends stops waiting; the login goes on for the others.
  boost::asio::awaitable<Result<std::string>> credentials(Context ctx);
  // Forgets the cached token and logs in again (joining a login in flight).
  boost::asio::awaitable<Err> reauthenticate(Context ctx);

  // A registration valid for at least one more hour; enrolls anew for the same node otherwise.
  boost::asio::awaitable<Err> ensure(Context ctx);
  // A new enrollment for `node`; "busy" while a connection exists.
  boost::asio::awaitable<Result<OrderedJson>> Select(Context ctx, std::string node);
  OrderedJson summary() const;
  std::optional<Registration> registration() const;
  std::optional<OrderedJson> pendingConnection() const;

  // `validateRegistration` at trusted time, with one forced clock round for a certificate that
  // looks expired or not yet valid when the origin is the built-in one.
  boost::asio::awaitable<Err> validateAtTrustedTime(Context ctx, std::string expected, bool allowExpired,
                                                    Registration r);

  // Connection leases. The node configuration as the tunnel gets it, with a lease reserved (and
  // saved before it is checked) when the server has leases on for the node.
  boost::asio::awaitable<Result<AcquiredConnection>> acquireConnection(Context ctx, OrderedJson config);
  // Renews every 20 s while the session runs and calls `cancel` once trusted time passes the
  // lease's expiry; a set `managed` flag (the gateway renews) skips the tick.
  boost::asio::awaitable<void> maintainConnection(Context ctx, connectionlease::Configuration lease,
                                                  std::function<void()> cancel,
                                                  std::shared_ptr<const std::atomic<bool>> managed);
  // Ends a lease at the server under its own 5 s limit; a lease whose end failed stays pending.
  boost::asio::awaitable<void> endConnection(std::optional<connectionlease::Configuration> lease);
  // Makes the lease the pending one and saves the identity; a lease older than the pending one
  // is "stale connection receipt", unless the pending one has expired by trusted time.
  boost::asio::awaitable<Err> persistConnection(std::optional<connectionlease::Configuration> lease);
  // {"completed": whether the server has moved the device onto leases for the selected node}.
  boost::asio::awaitable<Result<OrderedJson>> connectionMigrationStatus(Context ctx);
  // The summary with "connectionMigrationPending" when the selected node has leases on.
  boost::asio::awaitable<Result<OrderedJson>> prepareMigration(Context ctx, OrderedJson summary);

  // The tunnel's configuration for a connection: trusted time prepared, a valid registration for
  // the chosen node ("node_required" without one, "invalid_response" for one that does not
  // validate or is not dual-stack), a lease when the service grants one, and the inner TLS 1.3
  // identity that trusts the registration's root alone.
  boost::asio::awaitable<Result<tunnel::ClientConfig>> tunnelConfig(Context ctx);
  // Sends every control request through `dial` (a connection's network session) until the
  // returned undo runs; the undo also cancels what is still in flight on either transport.
  std::function<void()> protectControl(tunnel::ClientDialFn dial);

  // Failed lease replies: the rows of the last 7 days, and those read back at start.
  std::vector<LeaseResponseFailure> LeaseResponseFailures() const;
  void RestoreLeaseResponseFailures(std::string_view data);

  // The node catalog for a language ("en" until one is named; later calls without one take the
  // last named), cached for 30 s and fetched once for every caller meanwhile.
  boost::asio::awaitable<Result<std::vector<OrderedJson>>> Nodes(Context ctx, std::string language = {});

  // One probe of a node (empty id: the selected node): the measurement record, or a refusal.
  // `waitForSlot` waits out four running probes instead of refusing ("busy").
  boost::asio::awaitable<Result<Json>> probe(Context ctx, std::string id, ProbeProgress progress,
                                             bool waitForSlot = false);
  ProbePriority& probes() { return probes_; }
  // The last 20 probes ("recentNodeProbes").
  Json ProbeDiagnostics() const { return history_.list(); }

  // A valid identity and, without a chosen node, the first enabled node that answers a complete
  // probe; while a connection exists, the summary alone.
  boost::asio::awaitable<Result<OrderedJson>> Prepare(Context ctx);

  // "getBypassRules" and "setBypassRules", under the manager's state lock and then the bypass lock.
  boost::asio::awaitable<MethodResult> bypass(const Context& ctx, const std::string& method, const Json& arguments);

  // The manager's diagnostics with "recentNodeProbes" and "backendTransport" added; none without
  // a manager.
  std::optional<Json> diagnosticsSnapshot() const;

  // Every UI method (method_table.cpp).
  boost::asio::awaitable<MethodResult> Handle(Context ctx, std::string method, Json arguments);

  Clock& clock() const { return *clock_; }
  std::shared_ptr<ConnectionRuntime> runtime() const { return Runtime.lock(); }

  // Use New.
  Client() = default;
  ~Client();  // zero-fills the private key
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  struct Flight {
    Event done;
    std::string token;
    Err err;
  };

  static boost::asio::awaitable<void> loginTask(std::shared_ptr<Client> self, std::shared_ptr<Flight> flight);
  boost::asio::awaitable<Result<std::pair<std::string, MonoTime>>> login(const Context& ctx);
  boost::asio::awaitable<Err> enrollOnceLocked(const Context& ctx, std::string node);
  boost::asio::awaitable<Err> retryIssuedEnrollment(const Context& ctx, std::string node);
  struct NodeFlight {
    WithCancel ctx;  // detached from every caller, limited to 30 s
    int waiters = 0;
    Event done;
    std::vector<OrderedJson> rows;
    Err err;
  };
  struct NodeSnapshot {
    std::vector<OrderedJson> rows;
    MonoTime until;
  };

  boost::asio::awaitable<Err> send(const Context& ctx, const net::Request& req, const std::string& path,
                                   MonoTime start, std::size_t limit, const Decode& decode);
  void recordLease(const std::string& path, int status, std::string_view body, const char* kind, MonoTime start);
  std::string observedRoute() const;
  std::int64_t trustedNowMs() const;
  std::int64_t wallNowMs() const;
  IdentityFacts facts() const;
  bool connectionActive() const;
  // The client certificate and key the inner TLS presents now: the current registration, checked
  // again ("identity_unavailable" without one).
  Result<std::pair<std::string, std::string>> innerIdentity() const;
  boost::asio::awaitable<Result<ConnectionStatusReply>> connectionStatus(const Context& ctx, const std::string& node);
  boost::asio::awaitable<Result<MigrationState>> migrate(const Context& ctx, const std::string& node);
  boost::asio::awaitable<Result<std::vector<OrderedJson>>> nodesFor(const Context& ctx, std::string lang);
  static boost::asio::awaitable<void> fetchNodes(std::shared_ptr<Client> self, std::string lang,
                                                 std::shared_ptr<NodeFlight> flight);
  boost::asio::awaitable<Result<Json>> measure(const Context& ctx, std::string id, const ProbeProgress& progress,
                                               Json& record, ProbeTrace& trace);

  std::string origin_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> publicDer_;
  std::string public_;
  std::string deviceId_;
  SaveFn save_;
  Clock* clock_ = nullptr;
  TrustedTime trusted_;
  std::string loginLabel_;
  std::string enrollmentLabel_;
  std::string primaryResumeLabel_;
  Context lifetime_;
  bool controlTransport_ = false;
  std::shared_ptr<trustedtime::Clock> trustedClock_;
  std::shared_ptr<const net::CertPool> systemRoots_;
  bootstrapdns::ResolveFn resolve_;

  mutable std::shared_mutex httpMu_;
  std::shared_ptr<net::Client> http_;
  std::shared_ptr<ControlFallback> fallback_;  // the current client's fallback, when it has one
  std::mutex wakeMu_;
  std::function<void()> tunnelNetworkWake_;

  AsyncLock enrollMu_;  // before mu_; the only lock held across network calls
  mutable std::shared_mutex mu_;
  std::optional<Registration> registration_;
  std::optional<OrderedJson> pendingConnection_;

  std::mutex authMu_;
  std::string token_;
  std::optional<MonoTime> deadline_;
  std::shared_ptr<Flight> authPending_;

  AsyncLock bypassMu_;  // waiters suspend; a thread of the blocking pool is taken only to do the work

  LeaseResponseLog responseFailures_;  // its own lock: responseMu

  mutable std::mutex nodesMu_;  // never held across a network call
  std::map<std::string, NodeSnapshot> nodesCache_;
  std::map<std::string, std::shared_ptr<NodeFlight>> nodesPending_;
  std::string nodesLanguage_;

  ProbePriority probes_;
  ProbeHistory history_;
};

// A decoder that reads the reply with `reader` (reply -> Result) into `out`.
template <class T, class Reader>
Client::Decode readInto(T& out, Reader reader) {
  return [&out, reader](OrderedJson v) -> Err {
    auto r = reader(v);
    if (!r) return r.error();
    out = std::move(*r);
    return Err();
  };
}

}  // namespace kv::desktop
