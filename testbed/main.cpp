// kestrova-testbed: the reference service for tests and the demo. Prints its endpoints as one JSON
// line on standard output once every listener is bound, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/runtime.h"
#include "host/platform/memory.h"
#include "testbed/testbed.h"

namespace {

constexpr const char* kUsage =
    "usage: kestrova-testbed [options]\n"
    "  --mode loopback|service   loopback (default): every endpoint on the loopback address with a\n"
    "                            free port; service: the addresses and ports of the service config\n"
    "  --loopback-address ADDR   default 127.0.0.1\n"
    "  --admin ADDR:PORT|unix:PATH  the admin API (default 127.0.0.1:0)\n"
    "  --pki DIR                 write the certificates there (default: a temporary folder)\n"
    "  --ready FILE              write the endpoint JSON there as well, once listening\n"
    "  --origin ORIGIN           the origin time proofs sign (default: the config's)\n"
    "  --service FILE            a service config other than the built-in one\n"
    "  --export DIR              write the run's roots with their keys there, once listening\n"
    "  --export-gateway NAME     also a gateway certificate and key for NAME (a host name or an\n"
    "                            IP address) under each root; may repeat\n"
    "  --threads N               I/O threads (default 2)\n"
    "  --gateway-tun NAME        the default node's gateway forwards into a TUN device of that\n"
    "                            name, created in its namespace, instead of reflecting\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "kestrova-testbed: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kv::platform::keepFreedMemory();
  kv::testbed::Options opts;
  std::string readyFile;
  std::string serviceFile;
  std::string exportDir;
  std::vector<std::string> exportGateways;
  unsigned threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrova-testbed: %s needs a value\n%s", argv[i], kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--mode") {
      std::string m = value();
      if (m != "loopback" && m != "service") return fail("unknown mode " + m);
      opts.loopback = m == "loopback";
    } else if (arg == "--loopback-address") {
      opts.loopbackAddress = value();
    } else if (arg == "--admin") {
      opts.admin = value();
    } else if (arg == "--pki") {
      opts.pkiDir = value();
    } else if (arg == "--ready") {
      readyFile = value();
    } else if (arg == "--origin") {
      opts.origin = value();
    } else if (arg == "--service") {
      serviceFile = value();
    } else if (arg == "--export") {
      exportDir = value();
    } else if (arg == "--export-gateway") {
      exportGateways.push_back(value());
    } else if (arg == "--gateway-tun") {
      opts.gatewayTunnel.tunDevice = value();
    } else if (arg == "--threads") {
      threads = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kestrova-testbed: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  if (!exportGateways.empty() && exportDir.empty()) return fail("--export-gateway needs --export");

  auto config = [&]() -> kv::Result<kv::testbed::ServiceConfig> {
    if (serviceFile.empty()) return kv::testbed::builtinServiceConfig();
    std::ifstream f(serviceFile, std::ios::binary);
    if (!f) return kv::Err::make("cannot read " + serviceFile);
    std::stringstream text;
    text << f.rdbuf();
    return kv::testbed::parseServiceConfig(text.str());
  }();
  if (!config) return fail(config.error().message());
  opts.config = std::move(*config);

  // The signals are taken by this thread alone, so block them before the I/O threads start.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kv::Runtime runtime(threads);
  auto testbed = kv::testbed::Testbed::start(runtime.executor(), std::move(opts));
  if (!testbed) return fail(testbed.error().message());
  if (!exportDir.empty()) {
    if (kv::Err e = (*testbed)->exportPki(exportDir, exportGateways)) return fail(e.message());
  }

  std::string status = kv::dumpJson((*testbed)->statusJson());
  if (!readyFile.empty()) {
    std::string tmp = readyFile + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << status << "\n";
    }
    std::rename(tmp.c_str(), readyFile.c_str());
  }
  std::cout << status << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*testbed)->stop();
  testbed->reset();
  return 0;
}
