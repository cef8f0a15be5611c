// Asks for the process's MP3 add-on three times, for the tests of the
// add-on's place in a bundle: before the add-on is there, after it was put
// back (argv[1] names the Frameworks folder, where it waits as
// libvorn_mp3.so.away) from eight threads at once, and once more after the
// file is gone again, which only the published add-on can answer.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "native-audio/src/bounce/mp3.h"

namespace {

std::string answer(const vorn_base::Result<const vorn_native_audio::bounce::mp3::Mp3Addon*>& addon) {
  return addon ? "loaded " + (*addon)->version : addon.error();
}

}  // namespace

int main(int argc, char** argv) {
  using vorn_native_audio::bounce::mp3::Mp3Addon;
  if (argc != 2) return 2;
  const std::filesystem::path frameworks = argv[1];
  std::printf("%s\n", answer(Mp3Addon::shared()).c_str());
  std::filesystem::rename(frameworks / "libvorn_mp3.so.away", frameworks / "libvorn_mp3.so");
  std::vector<vorn_base::Result<const Mp3Addon*>> answers(8, std::unexpected(std::string("not asked")));
  {
    std::vector<std::jthread> threads;
    for (auto& slot : answers) threads.emplace_back([&slot] { slot = Mp3Addon::shared(); });
  }
  auto first = answers[0];
  for (const auto& other : answers) {
    if (!other || !first || *other != *first) first = std::unexpected(std::string("the threads were given different answers"));
  }
  std::printf("%s\n", answer(first).c_str());
  std::filesystem::remove(frameworks / "libvorn_mp3.so");
  auto again = Mp3Addon::shared();
  std::printf("%s\n", again && first && *again == *first ? "the same add-on" : "another answer");
  return 0;
}
