// A stand-in for a new VORN's program in the updater's tests: a real program
// for this processor whose answer to "--bridge-version" is set by the file
// "stub-mode" in its bundle's Resources folder: "48" answers with bridge
// version 48, "silent" answers nothing, "hang" never answers; anything else
// answers as VORN does. Started without arguments (a relaunch), it appends
// what it was given to the file named by VORN_STUB_RECORD.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
  if (const char* record = std::getenv("VORN_STUB_RECORD")) {
    const auto variable = [](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::string(v) : std::string("(unset)");
    };
    const auto target = [](int fd) {
      std::error_code e;
      return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), e).string();
    };
    std::ofstream(record, std::ios::app) << "launched " << self.string() << " pid=" << variable("VORN_REPLACING_PID")
                                         << " qa=" << variable("VORN_DESKTOP_QA_DIR")
                                         << " data=" << variable("VORN_DESKTOP_DATA_DIR")
                                         << " silent=" << variable("VORN_DESKTOP_SILENT")
                                         << " fixture=" << variable("VORN_UPDATE_FIXTURE") << " stdio=" << target(0)
                                         << "," << target(1) << "," << target(2) << "\n";
  }
  return 0;
}
