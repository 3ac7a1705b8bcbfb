#include "host/hostipc/host_entry.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "host/base/builtins.h"
#include "host/base/failure.h"
#include "host/bootstrapdns/resolver.h"
#include "host/trustedtime/clock.h"
#include "host/trustedtime/time_routes.h"
#include "host/base/runtime.h"
#include "host/base/sync.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/failure_class.h"
#include "host/desktop/control/method_table.h"
#include "host/desktop/manager/client_connection.h"
#include "host/desktop/manager/connection_manager.h"
#include "host/desktop/network/windows_network.h"
#include "host/tunnel/entry/run_client.h"
#include "host/desktop/store/diagnostic_file.h"
#include "host/desktop/store/lifecycle.h"
#include "host/desktop/network/recovery.h"
#include "host/desktop/store/user_store.h"
#include "host/hostipc/dispatcher.h"
#include "host/hostipc/line_reader.h"
#include "host/hostipc/output.h"
#include "host/hostipc/request_handler.h"
#include "host/hostipc/state_ticker.h"
#include "host/platform/folder.h"
#include "host/platform/installer_mutex.h"
#include "host/platform/process.h"
#include "host/platform/stdio.h"
#include "host/tun/device.h"

namespace kv::hostipc {
namespace {

constexpr auto kDispatcherCloseLimit = std::chrono::seconds(2);
constexpr auto kClientStartLimit = std::chrono::seconds(30);
constexpr auto kOutputCloseLimit = std::chrono::seconds(2);
constexpr auto kJournalFlushLimit = std::chrono::seconds(2);
constexpr auto kDiagnosticsFlushLimit = std::chrono::seconds(2);
constexpr auto kLateOpenStopLimit = std::chrono::seconds(2);
constexpr auto kStartupBudget = std::chrono::seconds(25);
constexpr std::string_view kInvalidRequest = "Invalid helper request";
constexpr std::string_view kLifecycleFile = "connection-lifecycle.json";
constexpr std::string_view kDiagnosticsFile = "connection-diagnostics.json";
constexpr std::string_view kRecoverLocked = "Close Kestrova before recovery.";
constexpr std::string_view kRecoverPassed = "PASS: owned temporary routes cleaned; physical adapter configuration preserved.";

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// What the UI reads as an error's text: a failure's derived message, else the error's own.
std::string errorText(const Err& err) {
  if (const Failure* f = findFailure(err)) return f->Error();
  return err.message();
}

// A decimal process id as strconv would read it: optional sign, digits only.
bool parsePid(std::string_view s, std::int64_t& out) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return false;
  std::int64_t v = 0;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

int runWatchdog(std::string_view pidText, Clock& clock) {
  std::int64_t pid = 0;
  if (!parsePid(pidText, pid)) return 1;
  return desktop::Watchdog(pid, clock, Context()) ? 1 : 0;
}

int runRecover(Clock& clock) {
  auto opened = desktop::OpenUserStore();
  if (!opened) {
    printLine(kRecoverLocked);
    return 1;
  }
  Err e = opened->store->RecoverNetwork(withTimeout(Context(), clock, desktop::kRecoveryLimit).ctx, 0);
  opened->store->Close();
  if (e) {
    printLine(errorText(e));
    return 1;
  }
  printLine(kRecoverPassed);
  return 0;
}

// Standard output as the output writer's sink. The blocking write runs on a thread of its own,
// so that its write limit measures the reader alone, never a queue of other blocking work.
class PipeSink final : public OutputSink {
 public:
  explicit PipeSink(std::unique_ptr<platform::OutputPipe> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::awaitable<Err> write(std::string_view line) override {
    co_return co_await boost::asio::co_spawn(
        writer_.get_executor(),
        [this, line]() -> boost::asio::awaitable<Err> {
          co_return pipe_->write(std::span<const char>(line.data(), line.size()));
        },
        boost::asio::use_awaitable);
  }
  void interrupt() override { pipe_->interrupt(); }
  void close() override { pipe_->close(); }

 private:
  std::unique_ptr<platform::OutputPipe> pipe_;
  boost::asio::thread_pool writer_{1};
};

template <class T>
T blockOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

unsigned ioThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// Feeds request lines to the dispatcher until the input ends, a line is invalid or too long, or
// the root context ends.
void readLoop(platform::InputPipe& in, Dispatcher& dispatcher, const Context& root) {
  LineReader reader([&in](std::span<char> buf) { return in.read(buf); });
  for (;;) {
    std::string_view line;
    if (reader.next(line) != LineReader::Status::Line) return;
    auto req = decodeRequest(line);
    if (!req) {
      platform::writeStandardErrorLine(kInvalidRequest);
      return;
    }
    if (root.done()) return;
    dispatcher.Submit(std::move(*req));
  }
}

bootstrapdns::Resolver* processResolver = nullptr;

// What the host holds once its store is open: the store, and the client, its connection manager
// and the lifecycle journal when start-up went on to make them.
struct Working {
  std::shared_ptr<desktop::UserStore> store;
  std::shared_ptr<desktop::Client> client;
  std::shared_ptr<desktop::ConnectionManager> manager;
  std::shared_ptr<desktop::LifecycleJournal> journal;
};

// Start-up once the store is open: the routes an earlier run left behind, the control-plane client
// with its manager, the lifecycle journal and what the previous run's diagnostics file kept.
// Returns the start-up failure (the remaining steps skipped), none when every step went through;
// what was made is in `out`. Tasks that outlive their callers (logins, catalog fetches, lease
// ends) end with `lifetime`.
boost::asio::awaitable<Err> startWithStore(Context ctx, Context lifetime, desktop::OpenedStore opened,
                                           const Builtins& service, Clock& clock, std::filesystem::path folder,
                                           Working& out) {
  auto store = opened.store;
  out.store = store;
  WithCancel recovery = withTimeout(ctx, clock, desktop::kRecoveryLimit);
  Err recovered = co_await runBlocking([&] { return store->RecoverNetwork(recovery.ctx, 0); });
  recovery.cancel();
  if (recovered) co_return recovered;

  desktop::Client::Options options;
  options.origin = service.controlOrigin;
  options.key = std::move(opened.key);
  options.registration = std::move(opened.registration);
  options.pendingLease = std::move(opened.pendingLease);
  options.save = [store](const desktop::State& s) { return store->Save(s); };
  options.dial = trustedtime::ProcessClock()->dial();
  options.controlProxies = service.controlProxies;
  options.proxyCaPem = service.proxyCaPem;
  options.proxyLoginLabel = service.proxyLoginLabel;
  options.trustedClock = trustedtime::ProcessClock();
  options.resolve = [](const Context& c, std::string host, std::string network) {
    return processResolver->Resolve(c, std::move(host), std::move(network));
  };
  options.lifetime = std::move(lifetime);
  options.clock = &clock;
  options.trusted = desktop::processTrustedTime(service.controlOrigin);
  options.loginLabel = service.loginLabel;
  options.enrollmentLabel = service.enrollmentLabel;
  options.primaryResumeLabel = service.primaryResumeMacLabel;
  // A stored registration may need one trusted-time round to be judged.
  WithCancel limit = withTimeout(ctx, clock, kClientStartLimit);
  auto made = co_await desktop::Client::New(limit.ctx, std::move(options));
  limit.cancel();
  if (!made) co_return made.error();
  out.client = *made;
  out.client->LoadBypass = [store] { return store->LoadBypass(); };
  out.client->SaveBypass = [store](const desktop::BypassSettings& s) { return store->SaveBypass(s); };
  // The connection's tasks run where start-up runs: on the host's I/O threads.
  const auto ex = co_await boost::asio::this_coro::executor;
  desktop::NetworkOptions network;
  network.controlOrigin = service.controlOrigin;
  network.controlProxies = service.controlProxies;
  network.resolve = [](const Context& c, std::string host, std::string family) {
    return processResolver->Resolve(c, std::move(host), std::move(family));
  };
  network.probeCategory = [](const Err& e) { return desktop::probeErrorCategory(e); };
  network.executor = ex;
  network.clock = &clock;
  desktop::ManagerOptions manager;
  manager.client = desktop::clientConnection(out.client, trustedtime::ProcessClock());
  manager.factory = desktop::NewWindowsNetworkFactory(store, std::move(network));
  manager.run = [](Context c, tunnel::ClientConfig config, std::shared_ptr<tunnel::Device> device) {
    return tunnel::RunClient(std::move(c), std::move(device), std::move(config));
  };
  manager.builtinOrigin = service.controlOrigin;
  manager.startupBudget = kStartupBudget;
  manager.executor = ex;
  manager.clock = &clock;
  out.manager = desktop::ConnectionManager::New(std::move(manager));
  out.client->Runtime = out.manager;

  // A journal that cannot be made leaves the host without one; nothing is reported.
  auto j = desktop::newLifecycleJournal(folder / kLifecycleFile,
                                        [](const std::filesystem::path& p, std::string_view json) {
                                          return desktop::atomicDiagnosticWrite(p, json);
                                        },
                                        desktop::readDiagnosticFile, {blockingExecutor(), &clock});
  if (j) {
    out.journal = *j;
    out.manager->SetLifecycleJournal(out.journal);
  }
  // The failure history and the lease replies of the previous run; a missing or unreadable file
  // is no failure.
  if (auto previous = desktop::readDiagnosticSnapshot(folder / kDiagnosticsFile)) {
    out.manager->RestoreFailureHistory(*previous);
    out.client->RestoreLeaseResponseFailures(*previous);
  }
  co_return Err();
}

// The dispatcher's lane of a method: the method table's.
Lane methodLane(std::string_view method) {
  const desktop::MethodEntry* m = desktop::findMethod(method);
  if (!m) return Lane::Jobs;
  switch (m->lane) {
    case desktop::MethodLane::Reads:
      return Lane::Reads;
    case desktop::MethodLane::Urgent:
      return Lane::Urgent;
    case desktop::MethodLane::Jobs:
      break;
  }
  return Lane::Jobs;
}

Handler clientMethods(std::shared_ptr<desktop::Client> client) {
  return [client](Context ctx, std::string method, Json arguments) -> boost::asio::awaitable<Outcome> {
    auto r = co_await client->Handle(std::move(ctx), std::move(method), std::move(arguments));
    co_return Outcome{std::move(r.value), std::move(r.error)};
  };
}

// What a store that opens late changes, shared by the request handler, the ticker's snapshots,
// the late opening and shutdown.
struct HostState {
  std::mutex mu;
  Working working;
  Handler handler;
  bool closed = false;  // shutdown took what is here; a store opened later is closed unused
  Event lateDone;       // the late opening has ended, whatever its outcome
  // Once a client works: its probe events and the state ticker are started.
  std::function<void(const Working&)> goLive;

  Handler current() {
    std::lock_guard lock(mu);
    return handler;
  }
  std::shared_ptr<desktop::Client> client() {
    std::lock_guard lock(mu);
    return working.client;
  }
};

// The store's lock was held by another process at start (a predecessor still on its way out, or
// its watchdog): until the store opens the host stays degraded; once it opens, start-up goes on
// as it would have, and the host works or holds the new failure.
boost::asio::awaitable<void> openStoreLate(Context root, Context lifetime, std::shared_ptr<HostState> state,
                                           const Builtins& service, Clock& clock, std::filesystem::path folder,
                                           SnapshotHooks snapshots) {
  Working made;
  Err failure;
  auto opened = co_await desktop::retryOpenUserStore(root, clock);
  if (opened) {
    failure = co_await startWithStore(root, std::move(lifetime), std::move(*opened), service, clock, std::move(folder),
                                      made);
  } else {
    failure = opened.error();
  }
  // Its events are wired before any request can reach the client.
  if (!failure && !root.done()) state->goLive(made);
  {
    std::lock_guard lock(state->mu);
    if (state->closed) {
      if (made.store) made.store->Close();
    } else {
      state->handler = makeRequestHandler(failure, clientMethods(made.client), std::move(snapshots));
      state->working = std::move(made);
    }
  }
  state->lateDone.set();
}

}  // namespace

// The process's bootstrap resolver and trusted clock, made once at start. A time-proof key that
// does not parse is a broken build: the process stops with the key's error.
Err startTrustedTime(const Builtins& service, Clock& clock) {
  bootstrapdns::ResolverOptions dns;
  for (const auto& s : service.dohSources) dns.sources.push_back({s.provider, s.endpoint, s.wire, s.delay});
  dns.smallGroupProvider = service.dohSmallGroupProvider;
  dns.clock = &clock;
  // Lives as long as the process: the clock's dialer and every later dial lean on it.
  static bootstrapdns::Resolver* resolver = new bootstrapdns::Resolver(std::move(dns));
  processResolver = resolver;

  trustedtime::ClockOptions options;
  options.publicKey = service.timeProofPublicKey;
  options.label = service.timeProofLabel;
  options.controlOrigin = service.controlOrigin;
  options.routes = trustedtime::TimeRoutes(service.controlOrigin, service.controlProxies);
  options.clock = &clock;
  options.dial = resolver->dialer();
  auto trusted = trustedtime::Clock::New(std::move(options));
  if (!trusted) return trusted.error();
  trustedtime::SetProcessClock(*trusted);
  return {};
}

// Once the host's client works: its probe progress lines, each request keeping only its newest
// one waiting, and the state ticker.
void startHostEvents(const Working& w, Clock& clock, const boost::asio::any_io_executor& ex, const Context& root,
                     const std::function<void(const std::string&, Json)>& sendEvent, const SnapshotHooks& snapshots) {
  w.client->OnProbeProgress = [sendEvent](const std::string& requestId, const Json& record) {
    Json event;
    event["event"] = "nodeProbeProgress";
    event["requestId"] = requestId;
    event["measurement"] = record;
    sendEvent("probe:" + requestId, std::move(event));
  };
  TickerHooks hooks;
  hooks.snapshot = snapshots.snapshot;
  hooks.traffic = [manager = w.manager] { return manager->Traffic(); };
  hooks.resetNetwork = [client = w.client] { client->ResetControlNetwork(); };
  hooks.fingerprint = [own = tun::listedAdapterName(platform::currentProcessId())] { return networkFingerprint(own); };
  hooks.sendEvent = sendEvent;
  hooks.store = snapshots.store;
  spawn(ex, runStateTicker(root, clock, std::move(hooks)));
}

void shutDown(const boost::asio::any_io_executor& ex, Clock& clock, HostState& state, Dispatcher& dispatcher,
              const SnapshotHooks& snapshots, desktop::DiagnosticFile& diagnostics, const WithCancel& root,
              Context::HookId inputHook, Output& output, const WithCancel& lifetime);

int RunHost(int argc, char** argv, const Builtins& service) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Clock& clock = systemClock();

  // Held for the whole life of every mode, so that an installer can see a host is running.
  auto mutex = platform::HoldInstallerMutex();
  if (!mutex) return 1;
  if (Err e = startTrustedTime(service, clock)) {
    platform::writeStandardErrorLine(e.message());
    return 1;
  }

  if (args.size() == 2 && args[0] == "--watchdog") return runWatchdog(args[1], clock);
  if (args.size() == 1 && args[0] == "--recover") return runRecover(clock);
  if (!args.empty()) {
    if (auto opened = desktop::OpenUserStore()) opened->store->Close();
    return 1;
  }

  // Never destroyed: blocking work cut off by a shutdown limit may still finish and resume its
  // task after RunHost has returned; the process ends without tearing the executors down.
  auto* runtime = new Runtime(ioThreads());
  // Tasks that outlive their callers (logins, catalog fetches, lease ends) end with the host.
  WithCancel lifetime = withCancel(Context());

  const auto ex = runtime->executor();
  auto dataFolder = platform::hostDataFolder();
  std::filesystem::path folder = dataFolder ? *dataFolder : std::filesystem::path();

  // Start-up: the first failure is kept, the remaining steps are skipped, and every request is
  // answered with it.
  auto state = std::make_shared<HostState>();
  Err startupFailure;
  bool openLate = false;
  if (auto opened = desktop::OpenUserStore()) {
    startupFailure =
        blockOn(ex, startWithStore(Context(), lifetime.ctx, std::move(*opened), service, clock, folder, state->working));
  } else {
    startupFailure = opened.error();
    openLate = desktop::storeLockHeld(startupFailure);
  }
  if (!openLate) state->lateDone.set();

  // Every task of the host derives from the root; ending it ends them all.
  WithCancel root = withCancel(Context());

  auto output = Output::newOutput(root.ctx, std::make_shared<PipeSink>(platform::openStandardOutput()),
                                  [cancel = root.cancel] { cancel(); }, kWriteLimit, clock, ex);

  // A blocked read must return when the root ends (an output failure ends it).
  std::unique_ptr<platform::InputPipe> in = platform::openStandardInput();
  Context::HookId inputHook = root.ctx.onEnd([pipe = in.get()] { pipe->close(); });

  ReplySender sendReply = [output](Response r) { output->Send(r.id, std::move(r.result), std::move(r.error), {}); };
  auto sendEvent = [output](const std::string& key, Json event) { output->Send(0, OrderedJson(std::move(event)), {}, key); };

  // Shared with the ticker and the request handler, which may still be finishing a step.
  auto diagnostics = std::make_shared<desktop::DiagnosticFile>(
      folder / kDiagnosticsFile,
      [](const std::filesystem::path& p, std::string_view json) { return desktop::atomicDiagnosticWrite(p, json); },
      blockingExecutor());
  auto snapshot = [state]() -> std::optional<Json> {
    auto client = state->client();
    return client ? client->diagnosticsSnapshot() : std::nullopt;
  };
  auto storeSnapshot = [diagnostics](const Json& s) { (void)diagnostics->Store(s); };
  const SnapshotHooks snapshots{snapshot, storeSnapshot};

  state->goLive = [&clock, ex, root = root.ctx, sendEvent, snapshots](const Working& w) {
    startHostEvents(w, clock, ex, root, sendEvent, snapshots);
  };
  state->handler = makeRequestHandler(startupFailure, clientMethods(state->working.client), snapshots);
  if (!startupFailure) state->goLive(state->working);

  Handler handler = [state](Context ctx, std::string method, Json arguments) -> boost::asio::awaitable<Outcome> {
    co_return co_await state->current()(std::move(ctx), std::move(method), std::move(arguments));
  };
  auto dispatcher = Dispatcher::NewDispatcher(root.ctx, handler, sendReply, clock, ex, methodLane);
  if (openLate) spawn(ex, openStoreLate(root.ctx, lifetime.ctx, state, service, clock, folder, snapshots));

  readLoop(*in, *dispatcher, root.ctx);
  shutDown(ex, clock, *state, *dispatcher, snapshots, *diagnostics, root, inputHook, *output, lifetime);
  return 0;
}

// The host's shutdown once its input ended, in order: the late opening, a connection, the
// requests in flight, the journal, the last snapshot, the output, the store.
void shutDown(const boost::asio::any_io_executor& ex, Clock& clock, HostState& state, Dispatcher& dispatcher,
              const SnapshotHooks& snapshots, desktop::DiagnosticFile& diagnostics, const WithCancel& root,
              Context::HookId inputHook, Output& output, const WithCancel& lifetime) {
  root.cancel();
  // The root's end cuts the late opening short; what it made by then is shut down with the rest.
  blockOn(ex, state.lateDone.wait(withTimeout(Context(), clock, kLateOpenStopLimit).ctx));
  Working working;
  {
    std::lock_guard lock(state.mu);
    state.closed = true;
    working = state.working;
  }
  // A connection the UI started ends before the requests are waited for, and again once none can
  // start one any more.
  if (working.manager) blockOn(ex, working.manager->Close());
  blockOn(ex, dispatcher.Close(withTimeout(Context(), clock, kDispatcherCloseLimit).ctx));
  if (working.journal) {
    working.journal->Append("process_stopped");
    blockOn(ex, working.journal->Flush(withTimeout(Context(), clock, kJournalFlushLimit).ctx));
  }
  // The final snapshot: what the host last knew, whatever the ticker stored before.
  if (auto last = snapshots.snapshot()) snapshots.store(*last);
  blockOn(ex, diagnostics.Flush(withTimeout(Context(), clock, kDiagnosticsFlushLimit).ctx));
  root.ctx.removeOnEnd(inputHook);
  blockOn(ex, output.Close(withTimeout(Context(), clock, kOutputCloseLimit).ctx));
  if (working.manager) blockOn(ex, working.manager->Close());
  lifetime.cancel();
  if (working.store) working.store->Close();
}

}  // namespace kv::hostipc
