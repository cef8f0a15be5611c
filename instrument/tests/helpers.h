// Small helpers of the instrument tests: documents from text and the error
// triple a table row expects.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/error.h"
#include "instrument/src/json.h"

namespace vorn_instrument::test {

inline vorn_base::json::Value doc(std::string_view text) {
  auto value = vorn_base::json::parse(text);
  if (!value) {
    ADD_FAILURE() << "test document does not parse: " << value.error() << "\n" << text;
    return {};
  }
  return std::move(*value);
}

inline json::Node root(const vorn_base::json::Value& value) { return json::Node(value, "$"); }

// An object's member names in document order, comma-separated: key orders
// pinned in one line.
inline std::string keys(const vorn_base::json::Value& object) {
  std::string out;
  for (const auto& [key, value] : object.items()) out += (out.empty() ? "" : ",") + key;
  return out;
}

struct Expected {
  error::ErrorKind kind;
  std::string path;
  std::string message;
};

inline ::testing::AssertionResult is_error(const error::DefinitionError& got, const Expected& want) {
  if (got.kind == want.kind && got.path == want.path && got.message == want.message) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << got.debug() << "\nwant "
                                       << error::DefinitionError{want.kind, want.path, want.message}.debug();
}

template <typename T>
::testing::AssertionResult fails_with(const error::Result<T>& got, const Expected& want) {
  if (got) return ::testing::AssertionFailure() << "succeeded; want " << want.path << ": " << want.message;
  return is_error(got.error(), want);
}

// The repository root, from the tests' data folder (<root>/instrument/tests/data).
inline std::filesystem::path repo_root() {
  return std::filesystem::path(VORN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
}

// A shell command's standard output; a failed run adds its exit status.
inline std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = pclose(pipe);
  return status == 0 ? out : out + "exit status " + std::to_string(status);
}

}  // namespace vorn_instrument::test
