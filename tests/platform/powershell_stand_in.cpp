// A stand-in for powershell.exe in wine's system directory, for the interface query's checks: it
// records its environment and working folder beside itself, then prints an empty interface list
// or hangs, as the file "mode" beside it says.
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

int main() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string folder(self, n);
  folder = folder.substr(0, folder.rfind('\\'));
  std::ifstream modeFile(folder + "\\mode");
  std::string mode;
  modeFile >> mode;
  {
    std::ofstream seen(folder + "\\seen.tmp", std::ios::binary);
    for (char* e = GetEnvironmentStringsA(); *e != '\0'; e += std::string(e).size() + 1) seen << e << "\n";
    char cwd[MAX_PATH];
    DWORD c = GetCurrentDirectoryA(MAX_PATH, cwd);
    seen << "cwd=" << std::string(cwd, c) << "\n";
  }
  MoveFileExA((folder + "\\seen.tmp").c_str(), (folder + "\\seen").c_str(), MOVEFILE_REPLACE_EXISTING);
  if (mode == "hang") Sleep(120'000);
  std::printf("[]");
  return 0;
}
