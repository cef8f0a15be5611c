#include "mcp/src/tools/skills.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools {

Value Tool::describe() const {
  Value entry = Value::object();
  entry["name"] = std::string(name);
  entry["title"] = std::string(title);
  entry["description"] = std::string(description);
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

// The other areas' rows join here, in table order, as their handlers land.
std::vector<Tool> all() {
  std::vector<Tool> rows = skills::tools();
  return rows;
}

}  // namespace vorn_mcp::tools
