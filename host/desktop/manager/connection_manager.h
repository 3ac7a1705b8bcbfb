#pragma once
// ConnectionManager: at most one VPN connection at a time, from the UI's "connect" to the
// connection's end. It owns the status word, the last failure code and stage, the byte counters,
// the start-up and re-authorization budgets, the failure history and what the tunnel reports
// while it runs; the attempt it runs (one, or a second after the gateway's authorization expired)
// prepares in stages, opens the network session, runs the tunnel and always cleans up in order.
//
// Rules a reader must not break:
// - Every timer, task and tunnel callback of a connection holds its connection's number and,
//   under `mu_`, changes nothing once that number moved on or its context ended.
// - Lock order: `mu_` before the lifecycle journal's mutex; the client's locks are never taken
//   while waiting for the network, and the client never calls back into the manager.
// - The connection's context never derives from a request's: the connection outlives "connect".

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/base/stage.h"
#include "host/base/sync.h"
#include "host/connectionlease/lease.h"
#include "host/desktop/control/connection_runtime.h"
#include "host/desktop/manager/failure_history.h"
#include "host/desktop/manager/startup_wait.h"
#include "host/desktop/network/network_session.h"
#include "host/desktop/store/lifecycle.h"
#include "host/tunnel/client/client.h"

namespace kv::desktop {

inline constexpr Duration kPreparationLimit = std::chrono::seconds(30);
inline constexpr Duration kDefaultReauthorizationBudget = std::chrono::seconds(45);
inline constexpr Duration kManagerCloseLimit = std::chrono::seconds(40);
inline constexpr std::size_t kMaxSessionEvents = 32;  // multipath reports other than snapshots

// Status words.
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";
inline constexpr std::string_view kStatusDisconnecting = "disconnecting";

using Lease = std::optional<connectionlease::Configuration>;

// What a connection asks of the control-plane client. The host binds it to the one `Client`
// (clientConnection); the manager's tests stand in for it.
class ConnectionClient {
 public:
  virtual ~ConnectionClient() = default;
  // The control server origin the client talks to.
  virtual std::string origin() const = 0;
  // Drops the bearer token and logs in again.
  virtual boost::asio::awaitable<Err> reauthenticate(Context ctx) = 0;
  // The trusted clock's preparation at connection start.
  virtual boost::asio::awaitable<Err> prepareStartup(Context ctx) = 0;
  // The tunnel's configuration from the issued registration and, when the service grants one, a
  // connection lease (which the client then holds as pending).
  virtual boost::asio::awaitable<Result<tunnel::ClientConfig>> tunnelConfig(Context ctx) = 0;
  // Sends every control request through `dial` until the returned undo runs.
  virtual std::function<void()> protectControl(tunnel::ClientDialFn dial) = 0;
  // Called after every reset of the control network; null clears it.
  virtual void setTunnelNetworkWake(std::function<void()> wake) = 0;
  // Renews the lease every 20 s (unless the gateway manages renewal) until `ctx` ends; calls
  // `expired` once the lease's expiry has passed at trusted time. Without a lease it returns at once.
  virtual boost::asio::awaitable<void> maintainConnection(Context ctx, Lease lease, std::function<void()> expired,
                                                          std::shared_ptr<std::atomic<bool>> gatewayManaged) = 0;
  // Ends the lease with the control server (its own 5 s limit); nothing without one.
  virtual boost::asio::awaitable<void> endConnection(Lease lease) = 0;
  // Takes the connection's place before node probes: "busy" while another connection is being
  // set up; otherwise every probe is cancelled and the returned end function gives the place back.
  virtual Result<std::function<void()>> beginConnectionLease() = 0;
  // The "leaseResponseFailures" list.
  virtual OrderedJson leaseResponseFailures() const = 0;
  // The trusted clock's diagnostics now.
  virtual TextMap trustedTime() const = 0;
};

// (attempt context, configuration, session device) -> the tunnel's final error; the host binds
// RunClient.
using TunnelRun = std::function<boost::asio::awaitable<Err>(Context ctx, tunnel::ClientConfig config,
                                                            std::shared_ptr<tunnel::Device> device)>;

struct ManagerOptions {
  std::shared_ptr<ConnectionClient> client;
  NetworkFactory factory;
  TunnelRun run;
  // Trusted time is prepared only for the built-in control server.
  std::string builtinOrigin;
  // Zero or less: the defaults (25 s, 45 s, 15 s, 8 s).
  Duration startupBudget{};
  Duration reauthorizationBudget{};
  Duration startupIdleBudget{};
  Duration startupOfflineBudget{};
  boost::asio::any_io_executor executor;  // the connection's tasks
  Clock* clock = nullptr;                 // null: systemClock()
};

class ConnectionManager final : public ConnectionRuntime, public std::enable_shared_from_this<ConnectionManager> {
 public:
  static std::shared_ptr<ConnectionManager> New(ManagerOptions options);
  ~ConnectionManager() override;

  // Starts a connection and waits until it reports "wss", fails, or `ctx` ends (which stops it).
  boost::asio::awaitable<Err> Connect(Context ctx) override;
  // Stops the running connection and waits for its end: "network_recovery_required" when it did
  // not end before `ctx` or ended with that code.
  boost::asio::awaitable<Err> Disconnect(Context ctx) override;
  // Disconnect within 40 s, its result dropped.
  boost::asio::awaitable<void> Close();

  bool Active() const override;
  std::string Status() const override;
  // Null before the first connection.
  Json Traffic() const override;
  // Everything known of the current or last connection, the failure history and the lifecycle
  // journal.
  Json Diagnostics() const override;
  // The rows of a saved diagnostics file that pass every check, after those held.
  void RestoreFailureHistory(std::string_view data);
  void SetLifecycleJournal(std::shared_ptr<LifecycleJournal> journal);

  // Held by the bypass methods around their work; Connect takes it too before it starts a
  // connection, so a connection never starts in the middle of a bypass change.
  boost::asio::awaitable<Err> LockState(const Context& ctx) override;
  void UnlockState() override;
  bool SessionExistsLocked() const override;

  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  struct connection;
  struct attempt;
  struct attemptRun;  // one attempt's set-up steps

 private:
  explicit ConnectionManager(ManagerOptions options);

  static boost::asio::awaitable<void> connectionTask(std::shared_ptr<ConnectionManager> self,
                                                     std::shared_ptr<connection> conn);
  static boost::asio::awaitable<Err> runAttempt(std::shared_ptr<ConnectionManager> self,
                                                std::shared_ptr<connection> conn);
  void endConnection(connection& conn, Err err);

  // Each runs with `mu_` held.
  void lifecycleEventLocked(std::string_view event);
  void recordFailureLocked(const Err& err);
  void setStatusLocked(std::string_view status);
  void startupTimeoutLocked(connection& conn, std::string reason);
  // A report before the first "wss": true when it found the start-up budget spent and ended the
  // start-up.
  bool startupSpentLocked(connection& conn, std::string_view stage);
  bool currentLocked(const connection& conn) const;
  Duration sinceStartLocked() const;

  void startupTimerFired(const std::shared_ptr<connection>& conn, std::string reason);
  void reauthorizationTimerFired(const std::shared_ptr<connection>& conn);
  void failRouteRefresh(const Context& attemptCtx, std::uint64_t number, const CancelFn& cancel);
  void noteCleanupTimeout(std::uint64_t number, const std::shared_ptr<std::atomic<bool>>& attemptEnded,
                          std::string_view phase, const CancelFn& cancel);

  // The attempt's tunnel callbacks.
  void bindCallbacks(const std::shared_ptr<connection>& conn, const std::shared_ptr<attempt>& a,
                     tunnel::ClientConfig& config);
  boost::asio::awaitable<Err> readyContext(std::shared_ptr<connection> conn, std::shared_ptr<attempt> a,
                                           Context ctx);
  void onStartupEvent(const connection& conn, const attempt& a, startup::ClientStartupEvent event);
  void onMode(const std::shared_ptr<connection>& conn, attempt& a, path::Mode mode);
  void onError(const std::shared_ptr<connection>& conn, attempt& a, const Err& err);
  void reportStage(connection& conn, attempt& a, Stage stage);

  Clock& clock() const { return *clock_; }

  const std::shared_ptr<ConnectionClient> client_;
  const NetworkFactory factory_;
  const TunnelRun run_;
  const std::string builtinOrigin_;
  const StartupBudgets budgets_;
  const Duration reauthorizationBudget_;
  const boost::asio::any_io_executor executor_;
  Clock* const clock_;

  AsyncLock state_;  // the bypass methods' lock; taken before mu_
  // `mu_` guards everything below except the byte counters.
  mutable std::mutex mu_;
  std::shared_ptr<LifecycleJournal> lifecycle_;
  std::string status_{kStatusDisconnected};
  std::optional<CancelFn> cancel_;  // present exactly while a connection runs
  std::shared_ptr<Event> done_;     // set when the running connection has ended
  std::string lastError_;
  std::string lastStage_;
  std::optional<MonoTime> started_;  // the latest connection's start
  std::int64_t startedUnixMs_ = 0;
  std::uint64_t session_ = 0;
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  std::atomic<std::uint64_t> dropped_{0};  // uplink packets the tunnel dropped for a full lane
  std::string startupTimeoutReason_;
  tunnel::RecordState records_;
  tunnel::ClientSessionEvent modernSnapshot_;
  std::deque<tunnel::ClientSessionEvent> modernEvents_;
  std::vector<startup::ClientStartupEvent> startupEvents_;
  tunnel::SessionProgress progress_;
  FailureHistory failures_;
  bool failureRecorded_ = false;
  bool manualStop_ = false;
  std::string cleanupPhase_;
  bool cleanupPending_ = false;
  std::weak_ptr<NetworkSession> network_;  // mu_: the newest attempt's, for the diagnostics
};

}  // namespace kv::desktop
