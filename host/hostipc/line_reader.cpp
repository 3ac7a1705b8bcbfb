#include "host/hostipc/line_reader.h"

#include <algorithm>
#include <cstring>

namespace kv::hostipc {

LineReader::LineReader(ReadFn read) : read_(std::move(read)), buf_(kLineBufferStart) {}

LineReader::Status LineReader::next(std::string_view& line) {
  auto emit = [&](std::size_t len, std::size_t consumed) {
    if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
    line = std::string_view(buf_.data() + start_, len);
    start_ += consumed;
    scanned_ = 0;
    return Status::Line;
  };
  for (;;) {
    const char* from = buf_.data() + start_ + scanned_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_ - scanned_));
    if (nl) {
      std::size_t len = static_cast<std::size_t>(nl - (buf_.data() + start_));
      return emit(len, len + 1);
    }
    scanned_ = end_ - start_;
    if (eof_) {
      // A last line without a line feed is still a line.
      if (end_ > start_) return emit(end_ - start_, end_ - start_);
      return Status::End;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kLineBufferMax) return Status::TooLong;
      buf_.resize(std::min(buf_.size() * 2, kLineBufferMax));
    }
    auto n = read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      eof_ = true;
      // A read error ends the input like its end; what was read before still counts as a last line
      // only at a clean end.
      if (!is(n.error(), errEOF)) return Status::End;
      continue;
    }
    end_ += *n;
  }
}

}  // namespace kv::hostipc
