/*
 * Feeds scripted chunks to a LineReader and checks the lines it gives and the status it ends with.
 * readAll puts a ChunkSource behind the reader's read callback, calls next until it returns
 * something other than Line, and hands back the lines together with that last status. The tests
 * cover line endings, lines that span reads, the length limit and a source that fails.
 */
#include "host/hostipc/line_reader.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

namespace kv::hostipc {
namespace {

// Hands out the input in the given chunks, at most as much as the reader asks for.
struct ChunkSource {
  std::deque<std::string> chunks;
  bool failAtEnd = false;
  // A chunk longer than the buffer goes out over several calls: only the copied front is erased,
  // and the chunk leaves the queue once it is empty.
  Result<std::size_t> operator()(std::span<char> buf) {
    if (chunks.empty()) return failAtEnd ? Err::make("read standard input: I/O error") : Err::make(errEOF);
    std::string& c = chunks.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return n;
  }
};

std::vector<std::string> readAll(ChunkSource src, LineReader::Status& last) {
  // Shared, so that copies of the callback would still eat from the same chunks.
  auto shared = std::make_shared<ChunkSource>(std::move(src));
  LineReader reader([shared](std::span<char> b) { return (*shared)(b); });
  std::vector<std::string> lines;
  std::string_view line;
  while ((last = reader.next(line)) == LineReader::Status::Line) lines.emplace_back(line);
  return lines;
}

TEST(LineReader, SplitsLines) {
  struct Case {
    std::deque<std::string> chunks;
    std::vector<std::string> lines;
    const char* why;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}, "two lines"},
      {{"a\r\nb\r\n"}, {"a", "b"}, "carriage returns before line feeds"},
      {{"a\rb\n"}, {"a\rb"}, "a carriage return inside a line stays"},
      {{"a\nlast"}, {"a", "last"}, "a last line without a line feed"},
      {{"\n\n"}, {"", ""}, "empty lines are lines"},
      {{"par", "tial\nne", "xt\n"}, {"partial", "next"}, "lines across reads"},
      {{}, {}, "no input"},
  };
  for (const auto& c : cases) {
    LineReader::Status last;
    EXPECT_EQ(readAll({c.chunks}, last), c.lines) << c.why;
    EXPECT_EQ(last, LineReader::Status::End) << c.why;
  }
}

TEST(LineReader, LongestLineFitsWithItsLineFeed) {
  // 999'999 bytes and the line feed make 1'000'000. One more x gives TooLong, and lines given
  // before it are kept.
  const std::string longest(999'999, 'x');
  LineReader::Status last;
  auto lines = readAll({{longest + "\n" + "after\n"}}, last);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 999'999u);
  EXPECT_EQ(lines[1], "after");

  lines = readAll({{"first\n" + longest + "x\n"}}, last);
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  EXPECT_EQ(last, LineReader::Status::TooLong);

  // A last line without a line feed has the same room.
  lines = readAll({{longest}}, last);
  EXPECT_EQ(lines.size(), 1u);
  lines = readAll({{longest + "x"}}, last);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(last, LineReader::Status::TooLong);
}

TEST(LineReader, ReadErrorEndsWithoutAPartialLine) {
  LineReader::Status last;
  // After the data the source fails instead of ending. "part" is dropped, and the status is End
  // just as for a normal end of input.
  ChunkSource src{{"done\npart"}, true};
  EXPECT_EQ(readAll(src, last), std::vector<std::string>{"done"});
  EXPECT_EQ(last, LineReader::Status::End);
}

}  // namespace
}  // namespace kv::hostipc
