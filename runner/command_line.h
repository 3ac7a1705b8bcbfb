#pragma once
// The runner's own command-line arguments, handed to the UI after the program name.

#include <QStringList>

#include <string>

namespace kv::runner {

// Longest argument passed on, in UTF-16 code units; a longer one is cut there.
constexpr std::size_t kMaxArgumentUnits = 32'767;

// UTF-16 text (null: empty) to UTF-8, cut to kMaxArgumentUnits first. Text that is not valid
// UTF-16 after the cut (an unpaired surrogate) gives the empty text.
std::string WideToUtf8(const char16_t* text);

// Every argument after the program name, in order. Windows reads the process's own UTF-16
// command line; elsewhere argv, taken as UTF-8 (invalid UTF-8 gives an empty argument). Both go
// through the same cut. Call before Qt takes its own options out of argv.
QStringList CollectCommandLineArguments(int argc, char** argv);

}  // namespace kv::runner
