// The readers of the arguments many tools share: the instrument a render
// starts from, the notes it plays, documents given inline, characters tried
// on, and the library's saved phrases. They run after the schema check, so
// they trust the argument types the schemas fix and check the rest.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/phrase.h"
#include "mcp/src/error.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools {

using error::ToolError;
template <typename T>
using Read = error::Result<T>;

// The instrument a render plays.
struct Source {
  std::string id;
  std::string definition;          // vorn.instrument/1 text, characters applied
  std::vector<Value> characters;   // {"character", "field", "origin", "mode"} per applied character
  std::optional<std::string> builtin;
  std::optional<std::filesystem::path> folder;
  bool has_environment = false;    // from the one compile of `definition` (false where it fails)
  std::vector<int> pad_keys = {};  // a kit's keys that have a pad, from the same compile; empty otherwise
};

struct PhraseArg {
  Value record;  // the phrase object with the call's rate, tail and controls merged in
  vorn_instrument_lab::phrase::Phrase parsed;
};

// A JSON document argument (an object or its text) as pretty JSON with one
// final newline, at most the configured size.
Read<std::string> document_text(const Ctx& ctx, const Value& value, std::string_view key);

// A character id or an inline document: its text and "shipped", "library" or "inline".
Read<std::pair<std::string, std::string>> character_text(const Ctx& ctx, const Value& value, std::string_view place);

// Marks a definition as the builder's; a text that is not JSON passes unchanged.
std::string as_builders(std::string_view text);

// The instrument `id` names, as the library resolves it for `argument`
// (the definition as it plays, no characters tried).
Read<Source> resolved_source(const Ctx& ctx, std::string id, std::string_view argument);
Read<Source> source(const Ctx& ctx, const Value& arguments);
Read<PhraseArg> phrase(const Ctx& ctx, const Value& arguments);

// A lab phrase message ("phrase<path>: text") placed at the phrase argument.
ToolError phrase_error(std::string_view message);

// The saved phrase names, sorted; none when the folder is missing.
std::vector<std::string> saved_phrases(const std::filesystem::path& folder);

inline constexpr std::string_view phrase_name_rule =
    "a phrase name is 1-64 characters of a-z, 0-9, _ and -, starting with a letter";

}  // namespace vorn_mcp::tools
