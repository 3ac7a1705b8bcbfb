#pragma once
// Tests that need the system resolver of a network of their own: the running test is started
// again in a child process with fresh network and mount namespaces, which vanish with it, so
// nothing is left behind whatever the child does. Inside, the test points the machine's resolver
// files at servers of its own (bind mounts seen by the child alone).

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv::bootstrapdns::test {

// True in the child, where the test's body runs. In the parent it starts the child, waits for it
// (within a bound against a hang) and fails the test with the child's output unless it passed;
// then it returns false. Needs root; the caller skips before when not root.
bool inOwnNamespaces();

// In the child: brings the loopback interface up and makes the resolver read `resolvConf`, with
// "files" then "dns" for host names and localhost in the hosts file.
void useResolver(const std::string& resolvConf);

// Runs /usr/bin/ip with `args` in the child's namespace; fails the test on an error.
void ip(std::vector<std::string> args);

// A DNS server on 127.0.0.1:53 that takes every query and answers none until released; then it
// answers each query held, and every later one, with NXDOMAIN.
class StalledDns {
 public:
  StalledDns();
  ~StalledDns();
  StalledDns(const StalledDns&) = delete;
  StalledDns& operator=(const StalledDns&) = delete;

  // Waits until `name` (lower case, no trailing dot) has been asked; false when `bound` passed
  // first (a safety net: the test fails, it never waits this out when all is well).
  bool waitAsked(const std::string& name, std::chrono::seconds bound = std::chrono::seconds(20));
  // Waits until `count` distinct names have been asked.
  bool waitNames(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(20));
  bool asked(const std::string& name);
  void release();

 private:
  struct Query {
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    std::string packet;
  };
  void serve();
  void answer(const Query& q);

  int fd_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> names_;
  std::vector<Query> held_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace kv::bootstrapdns::test
