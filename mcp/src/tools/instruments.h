// The instrument tools: list, read, write, check, patch and remove library
// instruments, and describe blocks and parameters. Every write goes through
// the library store: one file by `write_atomic`, more by a staging folder and
// one publish with "definition.json" last, under the instrument folder's
// writer lock. Handlers run on the executor thread, one call at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/compile/instrument_fwd.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::instruments {

std::vector<Tool> tools();

Result list_blocks(const Ctx& ctx, const Value& arguments);
Result list_instruments(const Ctx& ctx, const Value& arguments);
Result get_instrument(const Ctx& ctx, const Value& arguments);
Result put_instrument(const Ctx& ctx, const Value& arguments);
Result validate_instrument(const Ctx& ctx, const Value& arguments);
Result patch_instrument(const Ctx& ctx, const Value& arguments);
Result remove_instrument(const Ctx& ctx, const Value& arguments);
Result describe_parameters(const Ctx& ctx, const Value& arguments);

// Judges `definition` as the app would load it in its folder and, with
// `write`, writes it with the samples the arguments carry. Reads `id`,
// `samples`, `drop_folder_characters` and `prune_samples` of `arguments`.
Result put_checked(const config::Config& config, const library::Library& library, const Value& arguments,
                   std::string definition, bool write);

// The files a compiled instrument reads from its folder: zone files in zone
// order, then its chain's impulse paths; a name may repeat.
std::vector<std::string> named_files(const vorn_instrument::compile::CompiledInstrument& instrument);

// The shipped definitions the listing shows, in its order.
inline constexpr std::string_view older_builtins[] = {"glass", "waves", "wurlitzer", "vibraphone", "piano",
                                                       "lofi",  "organ", "rhodes",    "ice"};
inline constexpr std::string_view stock_instruments[] = {
    "vorn-piano", "vorn-phase-77", "vorn-electric-piano", "vorn-organ",   "vorn-clav",     "vorn-bells",
    "vorn-waves", "vorn-bass",     "vorn-synth",          "vorn-strings", "vorn-star-saw"};

}  // namespace vorn_mcp::tools::instruments
