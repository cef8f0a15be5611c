// An outside program as a test's reference for a text made from doubles: it
// reads one double per line, as the 16 hex digits of its bits, and writes one
// answer line for each.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn_base_test {

// The program's answers to `values`, in order; `name` names the exchange files
// in the test binary folder. A failed run fails the test and answers nothing.
inline std::vector<std::string> oracle_answers(const std::string& program, const std::filesystem::path& script,
                                               const std::string& name, const std::vector<double>& values) {
  const std::filesystem::path in = std::filesystem::path(VORN_TEST_BINARY_DIR) / (name + ".in");
  const std::filesystem::path out = std::filesystem::path(VORN_TEST_BINARY_DIR) / (name + ".out");
  {
    std::ofstream file(in);
    char line[32];
    for (const double v : values) {
      std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
      file << line;
    }
  }
  const std::string command = program + " " + script.string() + " < " + in.string() + " > " + out.string();
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << command;
    return {};
  }
  std::vector<std::string> answers;
  std::ifstream file(out);
  for (std::string line; std::getline(file, line);) answers.push_back(line);
  return answers;
}

}  // namespace vorn_base_test
