// The capture tools: a recording becomes a playable library instrument
// (`capture_instrument`) or an attitude and an environment character
// (`capture_character`). The fitting runs as one job in the worker child,
// which writes only into a locked staging folder; the handlers then publish
// the instrument, or save and apply the characters. Handlers run on the
// executor thread, one call at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/src/library/library.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::capture {

std::vector<Tool> tools();

Value instrument_schema();
Value character_schema();
// Appends the arguments both tools share to `properties`.
void common(Value& properties);

// One capture's staging folder, locked, and its work folder in the scratch
// area; dropping it removes both (ignoring what is already gone) and then
// releases the lock.
class Staged {
 public:
  Staged(library::Staging staging, std::filesystem::path work);
  Staged(Staged&&) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  ~Staged();

  const std::filesystem::path& staging() const { return staging_.dir; }
  const std::filesystem::path& work() const { return work_; }

 private:
  library::Staging staging_;
  std::filesystem::path work_;
  bool owned_ = true;
};

struct Fitted {
  Value answer;
  Staged staged;
};

// Runs the capture job for `id` (checked by the caller): the answer and its
// staged folders, or the first failure.
std::expected<Fitted, error::ToolError> fit(const Ctx& ctx, const Value& arguments, std::string_view id,
                                            bool character_only);

// The job the worker is given, before it runs; `target` is null or the
// instrument the characters go to.
Value job(const Ctx& ctx, const Value& arguments, std::string_view id, bool character_only, const Value& target,
          const std::filesystem::path& recording, const std::filesystem::path& staging,
          const std::filesystem::path& work);

// The display name made from an id: "-" and "_" as spaces, a capital first
// letter, at most 40 characters.
std::string name_from_id(std::string_view id);

// "what: why" for each entry of a fit report's `could_not`.
std::vector<std::string> could_not(const Value& fit_report);
// "\nLeft out: a; b." for the answer's `left_out` texts, or nothing.
std::string left_out_line(const Value& answer);

Result capture_instrument(const Ctx& ctx, const Value& arguments);
Result capture_character(const Ctx& ctx, const Value& arguments);

}  // namespace vorn_mcp::tools::capture
