#pragma once
// Splits the host's standard input into request lines.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace kv::hostipc {

inline constexpr std::size_t kLineBufferStart = 4'096;  // bytes
inline constexpr std::size_t kLineBufferMax = 1'000'000;  // bytes: a line and its line feed

class LineReader {
 public:
  // `read` blocks for more input: a count, or an error at the end of input.
  using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
  explicit LineReader(ReadFn read);

  enum class Status {
    Line,     // `line` holds the next line, without its line feed or a carriage return before it
    End,      // end of input or a read error
    TooLong,  // a line does not fit the buffer with its line feed
  };
  // The line stays valid until the next call.
  Status next(std::string_view& line);

 private:
  ReadFn read_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of buffered input
  std::size_t scanned_ = 0;  // bytes after start_ already searched for a line feed
  bool eof_ = false;
};

}  // namespace kv::hostipc
