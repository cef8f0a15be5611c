// What the library store needs of the instrument layer: the id rule, the
// shipped definitions, the compiler and the instrument folder check. They
// sit behind one table so tests can stand in a small fake for any of them
// (a folder check that refuses, a compile that fails). The server uses
// `standard()`; tests swap the table with `Override` on their own thread
// before anything else runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "instrument/src/error.h"

namespace vorn_mcp::library {

// The engine every folder check here is made against.
inline constexpr std::uint64_t sample_budget_bytes = 402653184;
inline constexpr std::uint32_t playback_rate = 96000;

// One problem the folder check found.
struct Issue {
  std::string file;
  std::string message;
  std::optional<std::string> path;
};

// The check refused the folder: at least one issue, in the order found.
struct Rejection {
  std::vector<Issue> issues;
};

// The check passed: the definition as stored, and as it plays (with the
// folder's attitude.json and environment.json applied).
struct Playable {
  std::string definition;
  std::string applied;
};

using Checked = std::variant<Playable, Rejection>;

// A definition and its characters, checked before anything is written.
struct Candidate {
  std::string id;
  std::string definition;
  std::optional<std::string> attitude;
  std::optional<std::string> environment;
};

// A file the candidate brings along, by relative path.
struct MemoryFile {
  std::string path;
  std::string bytes;
};

using Compiled = std::expected<vorn_instrument::compile::CompiledInstrument, vorn_instrument::error::DefinitionError>;

struct Seam {
  std::function<bool(std::string_view id)> valid_id;
  std::function<std::optional<std::string_view>(std::string_view id)> bundled;
  std::function<std::optional<std::string_view>(std::string_view id)> suite;
  std::function<std::optional<std::size_t>(std::string_view id)> suite_position;
  std::function<Compiled(std::string_view text)> compile;
  // The instrument's own chain (attitude and environment parts), if any.
  std::function<const vorn_instrument::chain::CompiledChain*(const vorn_instrument::compile::CompiledInstrument&)>
      chain_of;
  std::function<Checked(const std::filesystem::path& folder)> check_folder;
  // Memory files are searched last entry first, then the folder on disk.
  // Their bytes are lent to the check, not copied: they are back in the
  // vector, unchanged, when it returns.
  std::function<Checked(const Candidate&, const std::filesystem::path& folder, std::vector<MemoryFile>&)> check;
  // The same over files already written below `staged`: a path in `names`
  // is read there, any other in the folder on disk.
  std::function<Checked(const Candidate&, const std::filesystem::path& folder, const std::filesystem::path& staged,
                        const std::vector<std::string>& names)>
      check_staged;
  // Nothing when the character passes, else its one issue.
  std::function<std::optional<Issue>(std::string_view file_name, std::string_view text)> check_character;
  // Nothing when the file is absent, its text, or the refusal.
  std::function<std::variant<std::monostate, std::string, Rejection>(const std::filesystem::path& folder,
                                                                      std::string_view name)>
      read_json;
};

// The instrument layer's own functions.
Seam standard();
const Seam& seam();

class Override {
 public:
  explicit Override(Seam replacement);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Seam previous_;
};

}  // namespace vorn_mcp::library
