/*
 * Gathers the rows each tool area supplies into one vector and turns a single row into the JSON
 * entry a client lists. The order of the areas in the braces is the order of the result. Gathering
 * also checks that each row has a handler and that the total equals the declared table size.
 */
#include "base/src/invariant.h"
#include "mcp/src/tools/arrangement.h"
#include "mcp/src/tools/capture/capture.h"
#include "mcp/src/tools/chains.h"
#include "mcp/src/tools/characters.h"
#include "mcp/src/tools/drums.h"
#include "mcp/src/tools/instruments.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/tools/reference_drums.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/src/tools/sequence/copy.h"
#include "mcp/src/tools/skills.h"
#include "mcp/src/tools/song/song.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools {

Value Tool::describe() const {
  Value entry = Value::object();
  entry["name"] = std::string(name);
  entry["title"] = std::string(title);
  entry["description"] = std::string(description);
  // Called without a null check, so a row must set its schema before it is described.
  entry["inputSchema"] = schema();
  Value notes = Value::object();
  notes["title"] = std::string(title);
  notes["readOnlyHint"] = read_only;
  notes["destructiveHint"] = destructive;
  notes["idempotentHint"] = idempotent;
  notes["openWorldHint"] = false;
  entry["annotations"] = std::move(notes);
  return entry;
}

// The areas' rows, in table order. Every row is served: one without a
// handler is a build that must not start.
std::vector<Tool> all() {
  std::vector<Tool> rows;
  for (std::vector<Tool> area :
       {skills::tools(), instruments::tools(), characters::tools(), render::tools(), song::tools(), capture::tools(),
        chains::tools(), drums::tools(), reference_drums::tools(), arrangement::tools(),
        {sequence::row(), mastering::row()}}) {
    for (Tool& row : area) {
      VORN_INVARIANT(row.handler != nullptr, "a tool row has no handler");
      rows.push_back(row);
    }
  }
  // Adding or removing a tool means changing table_size in the header too.
  VORN_INVARIANT(rows.size() == table_size, "the tool table does not hold every tool");
  return rows;
}

}  // namespace vorn_mcp::tools
