// A stand-in for the connection manager's use of the network session, for the namespace scenarios:
// it opens the user store as the host does, opens one session through the real factory (its
// watchdog is the real kestrova-host), reads the tunnel's device as the tunnel would, and then
// follows commands on standard input, one a line, answering each with one line:
//   commit | dial-gateway | dial-control <host:port> | state | close | hold | release | exit
// ("hold" keeps the session's executor busy until "release", as a starved or busy executor would be)
// Arguments: <kestrova-host> <gateway URL> [lease <ipv4/prefix> <ipv6 or -> <dns,...>] [bypass <prefix,...>] [china]
// [no-observer]
// or "journal": writes an empty route journal of this process's and ends, as a host that stopped
// right after its factory's journal step.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "host/base/failure.h"
#include "host/desktop/network/journal.h"
#include "host/desktop/network/windows_network.h"
#include "host/desktop/store/user_store.h"

namespace asio = boost::asio;
using namespace kv;
using namespace kv::desktop;

namespace {

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::string describe(const Err& e) {
  if (!e) return "ok";
  std::string text = "error";
  if (const Failure* f = findFailure(e)) text += " " + f->Code + (f->Stage.empty() ? "" : " stage=" + f->Stage);
  if (const auto* d = as<startup::startupDiagnosticError>(e)) text += " category=" + d->startupDiagnostic().Category;
  return text + " : " + e.message();
}

template <class T>
T blockOn(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  spawn(io.get_executor(), [](asio::awaitable<T> t, std::promise<T>* out) -> asio::awaitable<void> {
    out->set_value(co_await std::move(t));
  }(std::move(task), &done));
  return result.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "journal") {
    auto opened = OpenUserStore();
    if (!opened) return 1;
    Err e = saveJournal(*opened->store, 1, ::getpid(), {});
    std::cout << describe(e) << std::endl;
    return e ? 1 : 0;
  }
  if (argc < 3) return 2;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto opened = OpenUserStore();
  if (!opened) {
    std::cout << describe(opened.error()) << std::endl;
    return 1;
  }
  if (!opened->store->SaveBypass({}).ok()) return 1;

  tunnel::ClientConfig config;
  config.URL = argv[2];
  config.ExpectedIP = *IpAddr::parse("10.77.0.9");
  BypassSettings bypass;
  bool noObserver = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "lease" && i + 3 < argc) {
      connectionlease::Configuration lease;
      const std::string v4 = argv[i + 1];
      lease.Network.IPv4 = v4.substr(0, v4.find('/'));
      lease.Network.IPv4Prefix = std::stoi(v4.substr(v4.find('/') + 1));
      const std::string v6 = argv[i + 2];
      if (v6 != "-") {
        lease.Network.IPv6 = v6.substr(0, v6.find('/'));
        lease.Network.IPv6Prefix = std::stoi(v6.substr(v6.find('/') + 1));
      }
      lease.Network.DNS = splitList(argv[i + 3]);
      lease.Network.MTU = 1280;
      config.ExpectedIP = *IpAddr::parse(lease.Network.IPv4);
      config.ConnectionLease = lease;
      i += 3;
    } else if (a == "bypass" && i + 1 < argc) {
      bypass.Enabled = true;
      for (const auto& p : splitList(argv[++i])) bypass.Rules.push_back({p, true});
    } else if (a == "china") {
      bypass.ChinaMainland = true;
    } else if (a == "no-observer") {
      noObserver = true;  // the commit's last step fails, after the routes are planted
    }
  }
  if (Err e = opened->store->SaveBypass(bypass)) {
    std::cout << describe(e) << std::endl;
    return 1;
  }

  std::atomic<int> startupRows{0};
  config.OnStartupEvent = [&](const startup::ClientStartupEvent&) { ++startupRows; };

  NetworkOptions options;
  options.controlOrigin = "https://control.test";
  options.controlProxies = {"https://203.0.113.11:3128", "https://203.0.113.12:3128", "https://203.0.113.13:3128"};
  options.resolve = [](const Context&, std::string host, std::string) -> asio::awaitable<Result<Addresses>> {
    if (auto a = IpAddr::parse(host)) co_return Addresses{*a};
    if (host == "control.test") co_return Addresses{*IpAddr::parse("203.0.113.10")};
    co_return Err::make("no such host");
  };
  options.probeCategory = [](const Err&) { return std::string("dns_failed"); };
  if (!noObserver) options.executor = io.get_executor();
  options.watchdogProgram = argv[1];

  auto factory = NewWindowsNetworkFactory(opened->store, options);
  auto net = blockOn(io, factory(Context(), config));
  if (!net) {
    std::cout << describe(net.error()) << std::endl;
    return 1;
  }
  auto session = net->session;
  std::shared_ptr<tunnel::Device> device = std::move(net->device);
  std::thread reader([device] {
    std::vector<std::uint8_t> buf(65536);
    while (device->Read(buf)) {
    }
  });
  auto* modern = dynamic_cast<modernNetwork*>(session.get());
  auto failures = dynamic_cast<routeFailureSource*>(session.get())->RouteFailures();
  auto pathEvents = modern->NetworkChanges();
  int pathCount = 0, failureCount = 0;
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool held = false;
  auto release = [&] {
    std::lock_guard lock(holdMu);
    held = false;
    holdCv.notify_all();
  };
  std::cout << "opened " << ::getpid() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "commit") {
      std::cout << describe(blockOn(io, session->Commit(Context()))) << std::endl;
    } else if (cmd == "dial-gateway" || cmd == "dial-control") {
      std::string address;
      words >> address;
      auto url = cmd == "dial-gateway" ? config.URL.substr(6) : address;
      url = url.substr(0, url.find('/'));
      if (url.find(':') == std::string::npos) url += ":443";
      auto c = blockOn(io, cmd == "dial-gateway" ? session->GatewayDial(Context(), "tcp", url)
                                                 : session->ControlDial(Context(), "tcp", url));
      if (!c) {
        std::cout << describe(c.error()) << std::endl;
      } else {
        std::uint8_t b[64];
        auto n = blockOn(io, (*c)->readSome(Context(), b));
        std::cout << "ok " << (n ? std::string(reinterpret_cast<char*>(b), *n) : n.error().message()) << std::endl;
        (*c)->close();
      }
    } else if (cmd == "state") {
      while (pathEvents->tryReceive()) ++pathCount;
      while (failures->tryReceive()) ++failureCount;
      std::cout << "paths=" << pathCount << " failures=" << failureCount << " rows=" << startupRows << std::endl;
    } else if (cmd == "close") {
      std::cout << describe(session->Close()) << std::endl;
    } else if (cmd == "hold") {
      std::unique_lock lock(holdMu);
      held = true;
      bool holding = false;
      asio::post(io, [&] {
        std::unique_lock inner(holdMu);
        holding = true;
        holdCv.notify_all();
        holdCv.wait(inner, [&] { return !held; });
      });
      holdCv.wait(lock, [&] { return holding; });
      std::cout << "held" << std::endl;
    } else if (cmd == "release") {
      release();
      std::cout << "released" << std::endl;
    } else if (cmd == "exit") {
      break;
    }
  }
  release();
  (void)session->Close();
  device->Close();
  reader.join();
  opened->store->Close();
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
