#pragma once
// The host's diagnostics files: the atomic JSON write and the bounded read that every one of them
// uses, and DiagnosticFile, the coalescing background writer of connection-diagnostics.json.

#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"

namespace kv::desktop {

inline constexpr std::size_t kMaxDiagnosticSnapshot = 262'144;  // bytes of JSON a snapshot may take
inline constexpr std::size_t kDiagnosticReadLimit = 131'073;    // bytes readDiagnosticFile reads at most
inline constexpr std::size_t kMaxDiagnosticFile = 131'072;      // larger files count as oversized

// Writes JSON text (written as it is) to a path, replacing the file.
using DiagnosticWrite = std::function<Err(const std::filesystem::path& path, std::string_view json)>;
// Reads a file's bytes.
using DiagnosticRead = std::function<Result<std::string>(const std::filesystem::path& path)>;

// A temporary ".diagnostic-" file in the target's folder (mode 0600), flushed, closed and moved
// over the path; removed on failure.
Err atomicDiagnosticWrite(const std::filesystem::path& path, std::string_view json);
template <class J>
  requires std::same_as<J, Json> || std::same_as<J, OrderedJson>
Err atomicDiagnosticWrite(const std::filesystem::path& path, const J& value) {
  return atomicDiagnosticWrite(path, std::string_view(dumpJson(value)));
}

// At most kDiagnosticReadLimit bytes of the file; never more.
Result<std::string> readDiagnosticFile(const std::filesystem::path& path);
// connection-diagnostics.json as DiagnosticFile writes it: a snapshot may take up to
// kMaxDiagnosticSnapshot bytes, so this reads one byte more than that (a larger file shows as
// oversized to the reader), where readDiagnosticFile would cut a large snapshot short.
Result<std::string> readDiagnosticSnapshot(const std::filesystem::path& path);

class DiagnosticFile {
 public:
  // `writer` runs the background writes; it should be an executor that may block
  // (kv::blockingExecutor() in the host).
  DiagnosticFile(std::filesystem::path path, DiagnosticWrite write, boost::asio::any_io_executor writer);
  ~DiagnosticFile();

  // Encodes the snapshot and queues it as the only pending one (an older pending snapshot is
  // dropped unwritten). False, and nothing queued, when it exceeds kMaxDiagnosticSnapshot.
  bool Store(const OrderedJson& value);
  bool Store(const Json& value);
  // Waits until the writer is idle; the context's error when it ends first.
  boost::asio::awaitable<Err> Flush(const Context& ctx);

  const std::filesystem::path& path() const;

 private:
  struct State;
  bool storeText(std::string text);
  static void writerLoop(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace kv::desktop
