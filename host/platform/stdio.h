#pragma once
// The host's standard input and output as the pipes the UI gives it.
// Blocking calls that another thread can interrupt, without changing the inherited descriptors'
// flags (they are shared with whoever else holds them).

#include <cstddef>
#include <memory>
#include <span>

#include "host/base/result.h"

namespace kv::platform {

class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Blocks until some bytes arrive: their count, errEOF at the end of input, errClosedPipe after close().
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Wakes a blocked read; every later read fails. Safe from any thread, more than once.
  virtual void close() = 0;
};

class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Writes all of `data` or fails: a short write, a write error, or errClosedPipe when close() or
  // interrupt() came first. Blocks only while the reader is not reading.
  virtual Err write(std::span<const char> data) = 0;
  // Makes a blocked write fail at once; later writes fail too. Safe from any thread.
  virtual void interrupt() = 0;
  // Interrupts and closes the descriptor.
  virtual void close() = 0;
};

std::unique_ptr<InputPipe> openStandardInput();
std::unique_ptr<OutputPipe> openStandardOutput();

// Writes a diagnostic line to standard error (the text and a line feed), ignoring failures.
void writeStandardErrorLine(std::string_view text);

}  // namespace kv::platform
