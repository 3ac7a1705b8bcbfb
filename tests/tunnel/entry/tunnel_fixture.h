#pragma once
// The tunnel against the testbed's gateway on loopback: the testbed runs in process on its own
// threads and clock, the tunnel on its own threads with a manual clock the test moves, through an
// in-memory device. The device identity is made here and registered at the gateway under the
// fixed tunnel address of a node without leases, or under a lease the test grants.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/base/clock.h"
#include "host/base/runtime.h"
#include "host/connectionlease/lease.h"
#include "host/tunnel/client/client.h"
#include "testbed/gateway/tunnel.h"
#include "testbed/testbed.h"
#include "tests/tunnel/entry/memory_device.h"

namespace kv::tunnel::test {

inline constexpr const char* kTunnelIPv4 = "10.77.0.2";

// What one RunClient call reported, as the owner would keep it.
struct clientReports {
  std::mutex mu;
  std::vector<std::string> errors;  // OnError, in order
  std::vector<MonoTime> errorTimes;
  std::vector<path::Mode> modes;
  std::vector<RecordState> records;
  std::vector<SessionProgress> progress;
  std::vector<startup::ClientStartupEvent> startup;
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
  std::atomic<std::uint64_t> dropped{0};

  std::size_t errorCount() {
    std::lock_guard lock(mu);
    return errors.size();
  }
  std::string lastError() {
    std::lock_guard lock(mu);
    return errors.empty() ? "" : errors.back();
  }
  bool forwarding() {
    std::lock_guard lock(mu);
    return !modes.empty() && modes.back() == path::Mode::Wss;
  }
  std::optional<RecordState> lastRecord() {
    std::lock_guard lock(mu);
    if (records.empty()) return std::nullopt;
    return records.back();
  }
};

class tunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the testbed with these tunnel options.
  void startGateway(testbed::TunnelOptions options = {});
  testbed::GatewayTunnel& gateway() { return *tunnel_; }

  // A configuration that reaches the gateway, with the reports wired to `reports`.
  ClientConfig config();
  // A lease for the device, granted at the gateway, valid for an hour.
  connectionlease::Configuration grantLease(std::string ipv6 = "");

  // Starts RunClient; its result arrives in `result`.
  void run(ClientConfig cfg);
  // Waits (real time, bounded) for RunClient to return and gives its error text.
  std::optional<std::string> finished(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void stopClient();

  // Moves the manual clock in `step`s until `done` holds; false when it still does not after
  // `limit` of manual time. A step waits until the tunnel has a timer due within it, or at most
  // a moment of real time, so that work in progress is not overtaken by its own deadlines.
  bool stepUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60),
                 Duration step = std::chrono::milliseconds(200));
  // Moves the manual clock in `step`s until `done` holds, each step only once the work in flight
  // is done (`quiesce`): a heartbeat's echo, a retirement's reply, a resume's or a rebuild's TLS
  // handshakes and the closes under the cleanup watch must finish within their budgets of manual
  // time, which a clock moved without waiting for them would overtake on a busy machine. That is
  // all a step waits for: real time spent on top of it would stretch the test and prove nothing
  // more.
  bool advanceUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(30),
                    Duration step = std::chrono::milliseconds(200));
  // Waits (real time, at most `limit`) until the work in flight in this process is done: no
  // thread but the caller's is running or waiting to run, no packet waits in the kernel's input
  // queue of the CPUs the process runs on, no real-time timer of the process (the gateway's QUIC
  // timers) is about to fire, and the bytes queued on the process's sockets stay as they are.
  // The client and the gateway share the process, so an echo, a reply or a handshake on its way
  // shows as a thread with work to do, a packet or bytes on their way, or a timer about to send;
  // a CPU-starved process, whose threads wait to run, is not mistaken for an idle one. A step of
  // the manual clock taken only then cannot overtake that work, however slowly a loaded machine
  // runs it.
  static void quiesce(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Real time, bounded: for events on the gateway or the device.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

  ManualClock clock;
  std::shared_ptr<memoryDevice> device = std::make_shared<memoryDevice>();
  clientReports reports;
  std::string deviceId;

 private:
  Runtime gatewayRuntime_{2};
  std::unique_ptr<testbed::Testbed> tb_;
  std::shared_ptr<testbed::GatewayTunnel> tunnel_;
  std::uint16_t port_ = 0;
  std::string deviceCertDer_;
  std::string deviceKeyPem_;
  std::unique_ptr<Runtime> clientRuntime_;
  WithCancel clientCtx_;
  std::future<std::string> result_;
  bool running_ = false;
};

// A UDP packet from the tunnel's address to a remote one, `payload` bytes.
std::vector<std::uint8_t> udpFromTunnel(std::uint16_t sourcePort, std::uint16_t destPort, std::size_t payload = 40,
                                        const char* remote = "198.51.100.7");

}  // namespace kv::tunnel::test
