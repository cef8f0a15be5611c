// A stand-in for a new VORN's program in the updater's tests: a real program
// for this processor whose answer to "--bridge-version" is set by the file
// "stub-mode" in its bundle's Resources folder: "48" answers with bridge
// version 48, "silent" answers nothing, "hang" never answers; anything else
// answers as VORN does.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string mode;
  if (!ec) std::getline(std::ifstream(self.parent_path().parent_path() / "Resources" / "stub-mode"), mode);
  if (argc > 1 && std::string(argv[1]) == "--bridge-version") {
    if (mode == "hang") std::this_thread::sleep_for(std::chrono::hours(1));
    if (mode == "silent") return 0;
    std::printf("VORN-DESKTOP-PROTOCOL:%s\n", mode == "48" ? "48" : "47");
    return 0;
  }
  return 0;
}
