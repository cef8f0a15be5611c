// JSON Patch (an array of operations) and JSON Merge Patch (an object) over
// parsed values, with the member order the written documents keep: a set
// member stays in place or goes last, a removed one is filled by the last.
// Knows nothing of instruments. Pure; allocates; any thread.
//
// `apply` runs on a copy and hands it over only when every operation held,
// so a refusal leaves the document as it was. Once a patch has grown the
// copy by more than a sixty-fourth of the limit it keeps the copy's exact
// compact size, and refuses an operation that would take it past the limit
// before making it, so no patch can grow a document without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "mcp/src/error.h"

namespace vorn_mcp::tools::patch {

using vorn_base::json::Value;
using Tokens = std::vector<std::string>;
template <typename T>
using Step = std::expected<T, std::string>;

inline constexpr std::uint64_t document_limit = 4194304;

Step<Tokens> tokens(std::string_view pointer);
// "-" is the end only where `end_allowed`; otherwise "+"? then digits.
Step<std::size_t> index(std::string_view token, std::size_t length, bool end_allowed);
Step<const Value*> get(const Value& value, const Tokens& tokens);
// The container of the last token's target, and that token.
Step<std::pair<Value*, std::string>> parent(Value& value, const Tokens& tokens);
Step<void> add(Value& value, const Tokens& tokens, Value item);
Step<Value> remove(Value& value, const Tokens& tokens);
void merge(Value& target, const Value& patch);

// The change count: operations, or the merge patch's top-level members.
std::expected<std::size_t, error::ToolError> apply(Value& document, const Value& patch,
                                                   std::uint64_t limit = document_limit);

// The length of `dump(value)`, without making it.
std::uint64_t compact_size(const Value& value);

}  // namespace vorn_mcp::tools::patch
