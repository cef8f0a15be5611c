// The saved chain tools: list, read and write `vorn.chain/1` documents, the
// shipped ones and the library's chains/<id>.json. Library files are read
// through the store (no links, capped, never blocking on a special file).
// Handlers run on the executor thread, one call at a time.
#pragma once

#include <utility>
#include <vector>

#include "instrument/src/rack/document.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::chains {

std::vector<Tool> tools();

Result list_chains(const Ctx& ctx, const Value& arguments);
Result get_chain(const Ctx& ctx, const Value& arguments);
Result put_chain(const Ctx& ctx, const Value& arguments);

// The chains folder's documents in path order, and {"file", "problem"} for
// each file that cannot be used. Never fails.
std::pair<std::vector<vorn_instrument::rack::ChainDocument>, std::vector<Value>> library_chains(
    const library::Library& library);
Value summary(const vorn_instrument::rack::ChainDocument& chain);

}  // namespace vorn_mcp::tools::chains
