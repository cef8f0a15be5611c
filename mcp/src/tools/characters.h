// The character tools: list, read and write `vorn.character/1` documents in
// the library's characters folder, and put a character into one field of an
// instrument. `write_character` and `apply_to` are shared with the capture
// tools. Handlers run on the executor thread, one call at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/chain/src/kinds.h"
#include "mcp/src/library/seam.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::characters {

std::vector<Tool> tools();

Result list_characters(const Ctx& ctx, const Value& arguments);
Result get_character(const Ctx& ctx, const Value& arguments);
Result put_character(const Ctx& ctx, const Value& arguments);
Result apply_character_tool(const Ctx& ctx, const Value& arguments);

struct Written {
  std::string id;
  vorn_dsp::chain::Field field = vorn_dsp::chain::Field::Attitude;
  std::filesystem::path path;
};

// Checks `text` as a library character file and writes it; `in` names the
// argument the text came from in every refusal. Without `overwrite` an id
// that is taken, even by another writer at the last moment, is refused.
std::expected<Written, error::ToolError> write_character(const Ctx& ctx, std::string_view text, std::string_view in,
                                                         bool overwrite);

// Puts `character` (document text) into its field of `instrument`: a
// preview, a rewrite in place, or a new library instrument `save_as`. The
// extra files are written into the folder with the definition, before it.
std::expected<Value, error::ToolError> apply_to(const Ctx& ctx, std::string_view instrument,
                                                std::string_view character, bool append,
                                                const std::optional<std::string>& save_as,
                                                const std::optional<std::string>& name, bool overwrite, bool write,
                                                const std::vector<library::MemoryFile>& extra_files);

}  // namespace vorn_mcp::tools::characters
