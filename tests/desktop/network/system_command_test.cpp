// Running system tools: argument vectors taken literally, the output limit, the failure record
// with its category, native code and exit code, and the 15 s limit on an injected clock.
#include "host/desktop/network/system_command.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "host/platform/command.h"

namespace kv::desktop {
namespace {

struct Outcome {
  Result<std::string> out;
  const windowsCommandFailure* failure() const { return out ? nullptr : as<windowsCommandFailure>(out.error()); }
};

Outcome run(std::string program, std::vector<std::string> args, const Context& ctx = Context()) {
  ManualClock clock;
  return {runWindows(ctx, clock, program, args)};
}

TEST(SystemCommand, OutputAndArguments) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
    const char* why;
  };
  const Case cases[] = {
      {"true", {}, "", "no output"},
      {"printf", {"%s|%s", "a b;$(x) *", "'\""}, "a b;$(x) *|'\"", "arguments reach the tool literally"},
      {"sh", {"-c", "echo out; echo err >&2"}, "out\nerr\n", "standard error joins standard output"},
  };
  for (const auto& c : cases) {
    auto o = run(c.program, c.args);
    ASSERT_TRUE(o.out) << c.why << ": " << o.out.error().message();
    EXPECT_EQ(*o.out, c.want) << c.why;
  }
}

TEST(SystemCommand, StandardInputIsEmptyNeverTheHosts) {
  // The host's own standard input holds a line for the duration, so a tool that got it would echo it.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "the host's input\n", 17), 17);
  ::close(in[1]);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(in[0], 0), 0);
  ::close(in[0]);
  auto o = run("cat", {});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(o.out) << o.out.error().message();
  EXPECT_EQ(*o.out, "");
}

TEST(SystemCommand, OutputLimit) {
  auto exact = run("head", {"-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(exact.out) << exact.out.error().message();
  EXPECT_EQ(exact.out->size(), platform::kMaxCommandOutput);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char* why;
  };
  const Case over[] = {
      {"head", {"-c", "1000001", "/dev/zero"}, "one byte more, though the tool succeeded"},
      {"sh", {"-c", "head -c 1000001 /dev/zero; exit 4"}, "one byte more from a failing tool"},
      {"yes", {}, "a tool that never stops is stopped at the limit"},
  };
  for (const auto& c : over) {
    auto o = run(c.program, c.args);
    ASSERT_FALSE(o.out) << c.why;
    EXPECT_TRUE(is(o.out.error(), errUnexpectedSystemOutputSize)) << c.why << ": " << o.out.error().message();
  }
}

TEST(SystemCommand, FailureRecord) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string textStart;
    std::int64_t exitCode;
    std::uint32_t nativeCode;
    const char* why;
  };
  const Case cases[] = {
      {"false", {}, "false failed: exit status 1: ", 1, 0, "exit code 1"},
      {"sh", {"-c", "echo denied; exit 3"}, "sh failed: exit status 3: denied\n", 3, 0, "output in the text"},
      {"sh", {"-c", "kill -TERM $$"}, "sh failed: signal: ", -1, 0, "ended by a signal: no exit state"},
      {"kv-no-such-tool", {}, "kv-no-such-tool failed: start /usr/bin/kv-no-such-tool: ", 0, ENOENT, "never ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto o = run(c.program, c.args);
    ASSERT_FALSE(o.out);
    const auto* f = o.failure();
    ASSERT_NE(f, nullptr) << o.out.error().message();
    EXPECT_EQ(o.out.error().message().rfind(c.textStart, 0), 0u) << o.out.error().message();
    EXPECT_EQ(f->category, "command_failed");
    EXPECT_EQ(f->exitCode, c.exitCode);
    EXPECT_EQ(f->nativeCode, c.nativeCode);
    EXPECT_EQ(startup::ClassifyStartupError(o.out.error()), std::make_pair(std::string("command_failed"), c.nativeCode));
  }

  auto chatty = run("sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' x; exit 1"});
  ASSERT_FALSE(chatty.out);
  EXPECT_EQ(chatty.out.error().message(), "sh failed: exit status 1: " + std::string(kCommandOutputQuote, 'x'))
      << "at most 1,024 bytes of output are quoted";
}

TEST(SystemCommand, NativeCodeAboveSixteenBitsIsDropped) {
  for (auto [code, want] : {std::pair{5, 5u}, std::pair{65535, 65535u}, std::pair{65536, 0u}}) {
    Err cause = Err::fromCode(std::error_code(code, std::system_category()), "start netsh.exe");
    Err f = commandFailure(Err(), "netsh.exe", cause, false, "");
    ASSERT_NE(as<windowsCommandFailure>(f), nullptr);
    EXPECT_EQ(as<windowsCommandFailure>(f)->nativeCode, want) << code;
    EXPECT_TRUE(hasCode(f, cause.code())) << "the system error stays reachable";
  }
}

// The limit and the caller's context, ended while the tool runs.
TEST(SystemCommand, DeadlineAndCancellation) {
  struct Case {
    const char* how;
    std::string category;
  };
  for (const Case& c : {Case{"own limit", "deadline"}, Case{"outer deadline", "deadline"}, Case{"cancel", "cancelled"}}) {
    SCOPED_TRACE(c.how);
    ManualClock clock;
    auto outer = std::string(c.how) == "outer deadline" ? withTimeout(Context(), clock, std::chrono::seconds(5))
                                                        : withCancel(Context());
    Result<std::string> out = std::string();
    std::thread runner([&] { out = runWindows(outer.ctx, clock, "sleep", {"60"}); });
    // The limit's timer is armed before the tool starts; the tool is stopped wherever it is then.
    for (int i = 0; i < 10'000 && clock.pendingTimers() < (std::string(c.how) == "outer deadline" ? 2u : 1u); ++i) {
      std::this_thread::yield();
    }
    if (std::string(c.how) == "cancel") {
      outer.cancel();
    } else {
      clock.advance(std::string(c.how) == "own limit" ? kCommandLimit : std::chrono::seconds(5));
    }
    runner.join();
    ASSERT_FALSE(out);
    const auto* f = as<windowsCommandFailure>(out.error());
    ASSERT_NE(f, nullptr) << out.error().message();
    EXPECT_EQ(f->category, c.category);
    EXPECT_EQ(out.error().message().rfind("sleep failed: ", 0), 0u) << out.error().message();
    EXPECT_EQ(startup::ClassifyStartupError(out.error()).first, c.category);
    outer.cancel();
  }
}

// The elevation test in processes that differ in what it is about: root, an ordinary user, and an
// ordinary user who holds CAP_NET_ADMIN. Each runs in a child that drops what it must.
TEST(SystemCommand, ElevationFollowsRootAndTheNetworkCapability) {
  if (::geteuid() != 0) {
    EXPECT_FALSE(platform::elevated()) << "an ordinary user without the capability";
    GTEST_SKIP() << "the other cases need root to drop from";
  }
  struct Case {
    const char* who;
    bool keepNetAdmin;
    bool root;
    bool want;
  };
  for (const Case& c : {Case{"root", false, true, true}, Case{"nobody", false, false, false},
                        Case{"nobody with CAP_NET_ADMIN", true, false, true}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!c.root) {
        if (c.keepNetAdmin && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ::_exit(10);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (c.keepNetAdmin) data[0].effective = data[0].permitted = 1u << CAP_NET_ADMIN;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
      }
      ::_exit(platform::elevated() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 2) << c.who << ": the child could not drop its rights";
    EXPECT_EQ(WEXITSTATUS(status) == 1, c.want) << c.who;
  }
}

}  // namespace
}  // namespace kv::desktop
