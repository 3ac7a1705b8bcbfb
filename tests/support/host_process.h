#pragma once
// Runs kestrova-host as a real child process with pipes, as the UI does.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class HostProcess {
 public:
  // Starts `binary` with `args`; `env` entries replace or add variables (empty value: removed).
  HostProcess(const std::string& binary, std::vector<std::string> args = {},
              std::map<std::string, std::string> env = {});
  ~HostProcess();  // kills the child if it still runs
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool writeInput(const std::string& bytes);  // false when the pipe is gone
  void closeInput();
  void closeOutput();  // the reader goes away
  // The next line of standard output without its line feed; nullopt at its end or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit and returns the exit code (-signal when killed); nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything on standard error so far (drained until the child exits).
  std::string standardError();
  int pid() const { return pid_; }

 private:
  void drainError(int timeoutMs);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
};

}  // namespace kv::test
