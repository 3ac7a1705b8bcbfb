#include "own_namespaces.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/base/context.h"
#include "host/platform/command.h"

extern char** environ;

namespace kv::bootstrapdns::test {
namespace {

constexpr const char* kChildVariable = "KV_OWN_NAMESPACES_CHILD";
constexpr int kChildBoundMs = 90'000;  // against a hung child; a passing one ends in well under a second

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Replaces `target` by a file holding `content`, for this mount namespace only. The file is
// unlinked at once: the mount keeps it, and nothing stays behind.
void bindFile(const char* target, const std::string& content) {
  char path[] = "/tmp/kv-own-ns-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  const int mounted = written ? ::mount(path, target, nullptr, MS_BIND, nullptr) : -1;
  const int err = errno;
  ::unlink(path);
  ASSERT_TRUE(written);
  ASSERT_EQ(mounted, 0) << "bind mount over " << target << ": " << std::strerror(err);
}

// The question name of a DNS query: lower case, no trailing dot; empty when malformed.
std::string questionName(const std::string& packet, std::size_t* end) {
  std::string name;
  std::size_t i = 12;
  while (i < packet.size()) {
    const auto len = static_cast<unsigned char>(packet[i]);
    if (len == 0) {
      const std::size_t last = i + 1 + 4;  // the root label, then type and class
      if (last > packet.size()) return "";
      if (end) *end = last;
      return name;
    }
    if (len > 63 || i + 1 + len > packet.size()) return "";
    if (!name.empty()) name.push_back('.');
    for (std::size_t k = 0; k < len; ++k) {
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(packet[i + 1 + k]))));
    }
    i += 1 + len;
  }
  return "";
}

}  // namespace

bool inOwnNamespaces() {
  if (std::getenv(kChildVariable)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Everything the child needs is made before fork: until exec it makes system calls only.
  std::vector<std::string> args{"/proc/self/exe",
                                std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "GTEST_OUTPUT=", 13) != 0) env.emplace_back(*e);  // the parent's report is its own
  }
  env.push_back(std::string(kChildVariable) + "=1");
  auto argv = pointers(args);
  auto envp = pointers(env);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(120);
    // Mounts made inside must not reach the machine's own tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(122);
  }
  ::close(out[1]);
  std::string output;
  bool hung = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, kChildBoundMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) {
    ADD_FAILURE() << "the child did not end; its output:\n" << output;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child failed (status " << status << "); its output:\n" << output;
  }
  return false;
}

void ip(std::vector<std::string> args) {
  auto run = platform::runCommand(Context(), "/usr/bin/ip", args);
  ASSERT_FALSE(run.error) << run.error.message() << ": " << run.output;
}

void useResolver(const std::string& resolvConf) {
  ip({"link", "set", "lo", "up"});
  bindFile("/etc/resolv.conf", resolvConf);
  bindFile("/etc/nsswitch.conf", "hosts: files dns\n");
  bindFile("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
}

StalledDns::StalledDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || wake_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "DNS socket: " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

StalledDns::~StalledDns() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void StalledDns::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    Query q;
    char buf[4096];
    q.fromLen = sizeof q.from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.from), &q.fromLen);
    if (n < 12) continue;
    q.packet.assign(buf, static_cast<std::size_t>(n));
    const std::string name = questionName(q.packet, nullptr);
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (!name.empty()) names_.insert(name);
      now = released_;
      if (!now) held_.push_back(q);
    }
    cv_.notify_all();
    if (now) answer(q);
  }
}

void StalledDns::answer(const Query& q) {
  std::size_t end = 0;
  if (questionName(q.packet, &end).empty()) return;
  std::string reply = q.packet.substr(0, end);
  reply[2] = static_cast<char>(reply[2] | 0x80);  // a response
  reply[3] = static_cast<char>(0x80 | 3);         // recursion available, NXDOMAIN
  std::fill(reply.begin() + 6, reply.begin() + 12, '\0');  // no answer, authority or additional records
  (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), q.fromLen);
}

bool StalledDns::waitAsked(const std::string& name, std::chrono::seconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return names_.contains(name); });
}

bool StalledDns::waitNames(std::size_t count, std::chrono::seconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return names_.size() >= count; });
}

bool StalledDns::asked(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

void StalledDns::release() {
  std::vector<Query> held;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    held.swap(held_);
  }
  for (const auto& q : held) answer(q);
}

}  // namespace kv::bootstrapdns::test
