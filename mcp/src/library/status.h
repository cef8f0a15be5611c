// What the running desktop app last said about a library instrument (read
// from the library-status.json it keeps in the library root), and where in
// its Sound panel an instrument can be picked. The texts speak to the agent:
// what it may and may not tell the person. None of these fails; every
// problem becomes a not-known record that says why. The status file is read
// afresh on each call.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_mcp::library {

vorn_base::json::Value live_status(const std::filesystem::path& root, std::string_view id);
// After a write: pending over the earlier known record, else the not-known one.
vorn_base::json::Value live_after_write(const std::filesystem::path& root, std::string_view id);
// The stock listing, the unlisted built-in listing, or null.
vorn_base::json::Value app_listing(std::string_view id);
vorn_base::json::Value library_listing(const vorn_instrument::compile::CompiledInstrument& instrument);

}  // namespace vorn_mcp::library
