/*
 * Pins how tool errors look to a client: the exact JSON text, including member order, for errors
 * built from a message, an argument, a definition or a system error code. Members that were not
 * set are left out of the JSON.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "mcp/src/error.h"

namespace {

namespace json = vorn_base::json;
using vorn_instrument::error::DefinitionError;
using vorn_instrument::error::ErrorKind;
using vorn_mcp::error::ToolError;

TEST(ToolError, JsonKeepsMessagePathInDetailsOrder) {
  EXPECT_EQ(json::dump(ToolError::make("no").to_json()), R"({"error":{"message":"no"}})");
  EXPECT_EQ(json::dump(ToolError::arg("phrase", "bad").to_json()),
            R"({"error":{"message":"bad","path":"$.phrase","in":"arguments"}})");
  // Details are replaced, not merged: after the second call just the 2 is left.
  const ToolError twice = ToolError::at("definition", "$.a", "m").with(json::Value{{"x", 1}}).with(json::Value(2));
  EXPECT_EQ(json::dump(twice.to_json()), R"({"error":{"message":"m","path":"$.a","in":"definition","details":2}})");
}

TEST(ToolError, DefinitionErrorCarriesEveryKindName) {
  const char* names[] = {"Json",      "Format",    "Missing",           "UnknownField", "Type",         "Range",
                         "Duplicate", "Syntax",    "UnknownIdentifier", "Arity",        "NonFinite",    "TooManyModes",
                         "TooManyControls", "OverBudget", "Unsupported", "Inverse"};
  // The number is cast to the kind, so the names must follow the enumerator order: 3 has to print
  // as UnknownField.
  for (int k = 0; k < 16; ++k) {
    const auto error = DefinitionError::make(static_cast<ErrorKind>(k), "$.macros[2].min", "is out of range");
    EXPECT_EQ(json::dump(ToolError::definition("definition", error).to_json()),
              std::string(R"({"error":{"message":"is out of range","path":"$.macros[2].min","in":"definition",)") +
                  R"("details":{"kind":")" + names[k] + R"("}}})");
  }
}

TEST(ToolError, FileSystemErrorIsItsOwnText) {
  std::error_code ec;
  (void)std::filesystem::file_size("/no/such/file/here", ec);
  ASSERT_TRUE(ec);
  const ToolError error = ToolError::io(ec);
  // The expected text is taken from the system, since its wording is not the same on every
  // platform.
  EXPECT_EQ(error.message, std::generic_category().message(ENOENT));
  EXPECT_FALSE(error.path || error.in || error.details);
}

}  // namespace
