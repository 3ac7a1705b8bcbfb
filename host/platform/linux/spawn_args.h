#pragma once
// The argument vector posix_spawn takes: the program, its arguments, a null pointer. The strings
// must outlive the vector.

#include <string>
#include <vector>

namespace kv::platform::linux_spawn {

inline std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace kv::platform::linux_spawn
