// Runs a Python check over a JSON job in a private folder of the test build
// and gives the JSON it prints (an empty object, with a failure, when it
// prints none).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/src/json.h"

namespace vorn_mcp::test {

inline vorn_base::json::Value run_python(std::string_view name, std::string_view script,
                                         const vorn_base::json::Value& job) {
  const auto dir = std::filesystem::path(VORN_TEST_BINARY_DIR) / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "job.json") << vorn_base::json::dump(job);
  std::ofstream(dir / "oracle.py") << script;
  const std::string command =
      "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "job.json").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << "python3 with jsonschema (python3-jsonschema) is needed";
  }
  std::filesystem::remove_all(dir);
  auto parsed = vorn_base::json::parse(out);
  EXPECT_TRUE(parsed) << out;
  return parsed ? *parsed : vorn_base::json::Value::object();
}

}  // namespace vorn_mcp::test
