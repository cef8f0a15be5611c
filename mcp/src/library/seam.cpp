/*
 * Fills a table of functions with calls into the instrument layer and turns the answers into this
 * namespace's own types, so callers never handle a check:: type. A single table is shared by the
 * whole process: seam() hands out a reference to it, and Override replaces its contents and puts
 * them back. Nothing locks the table, so a swap must not overlap with a call on another thread.
 */
#include "mcp/src/library/seam.h"

#include <algorithm>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/library/check.h"
#include "instrument/src/set/set.h"

namespace vorn_mcp::library {
namespace {

// Built on the first call. Override assigns into this same object, so a reference obtained from
// seam() earlier sees the replacement too.
Seam& current() {
  static Seam table = standard();
  return table;
}

namespace check = vorn_instrument::library::check;

Issue issue_of(const check::Issue& issue) { return Issue{issue.file, issue.message, issue.path}; }

Rejection rejection_of(const check::Rejection& rejection) {
  Rejection out;
  for (const auto& issue : rejection.issues) out.issues.push_back(issue_of(issue));
  return out;
}

// A candidate's files written to a staging folder, the rest in its folder.
class Staged final : public check::Files {
 public:
  // The name list is held by reference, so the caller's vector must outlive this object.
  Staged(const std::filesystem::path& staged, const std::filesystem::path& folder,
         const std::vector<std::string>& names)
      : staged_(staged), folder_(folder), names_(names) {}

  std::expected<check::WavInfo, check::WavError> info(std::string_view relative) const override {
    return listed(relative) ? staged_.info(relative) : folder_.info(relative);
  }
  std::expected<check::Wav, check::WavError> read(std::string_view relative) const override {
    return listed(relative) ? staged_.read(relative) : folder_.read(relative);
  }

 private:
  // Compares the text exactly: with "a.wav" listed, "./a.wav" goes to the folder. A listed path
  // that is absent from staging reports the staging error; the folder is not tried as a second
  // choice.
  bool listed(std::string_view relative) const {
    return std::find(names_.begin(), names_.end(), relative) != names_.end();
  }
  check::Disk staged_;
  check::Disk folder_;
  const std::vector<std::string>& names_;
};

Checked checked(std::expected<check::Playable, check::Rejection> result) {
  if (!result) return rejection_of(result.error());
  return Playable{std::move(result->definition), std::move(result->applied)};
}

}  // namespace

Seam standard() {
  Seam s;
  s.valid_id = [](std::string_view id) { return vorn_instrument::set::valid_id(id); };
  s.bundled = [](std::string_view id) { return vorn_instrument::bundled(id); };
  s.suite = [](std::string_view id) { return vorn_instrument::suite::suite(id); };
  s.suite_position = [](std::string_view id) { return vorn_instrument::suite::suite_position(id); };
  s.compile = [](std::string_view text) -> Compiled { return vorn_instrument::compile::compile(text); };
  // The pointer refers into the instrument passed in, so it must not be kept longer than that
  // instrument.
  s.chain_of = [](const vorn_instrument::compile::CompiledInstrument& instrument)
      -> const vorn_instrument::chain::CompiledChain* { return instrument.chain ? &*instrument.chain : nullptr; };
  s.check_folder = [](const std::filesystem::path& folder) -> Checked {
    return checked(check::check_folder(folder, sample_budget_bytes, playback_rate));
  };
  s.check = [](const Candidate& candidate, const std::filesystem::path& folder,
               std::vector<MemoryFile>& files) -> Checked {
    // Declared before the memory files because their fallback points at it until the check is
    // done.
    check::Disk disk(folder);
    check::Memory memory;
    memory.files.reserve(files.size());
    for (auto& file : files) memory.files.emplace_back(file.path, std::move(file.bytes));
    memory.fallback = &disk;
    const check::FolderTexts texts{candidate.id, candidate.definition, candidate.attitude, candidate.environment};
    Checked result = checked(check::check(texts, memory, check::Limits{sample_budget_bytes, playback_rate}));
    // Entries were added in the order of the vector, so index i is the same file on both sides.
    // The refusal is an ordinary value here, so the bytes go back after a refusal as well as after
    // a pass.
    for (std::size_t i = 0; i < files.size(); ++i) files[i].bytes = std::move(memory.files[i].second);
    return result;
  };
  s.check_staged = [](const Candidate& candidate, const std::filesystem::path& folder,
                      const std::filesystem::path& staged, const std::vector<std::string>& names) -> Checked {
    const Staged files(staged, folder, names);
    const check::FolderTexts texts{candidate.id, candidate.definition, candidate.attitude, candidate.environment};
    return checked(check::check(texts, files, check::Limits{sample_budget_bytes, playback_rate}));
  };
  s.check_character = [](std::string_view file_name, std::string_view text) -> std::optional<Issue> {
    auto compiled = check::check_character(file_name, text);
    if (compiled) return std::nullopt;
    return issue_of(compiled.error());
  };
  s.read_json = [](const std::filesystem::path& folder,
                   std::string_view name) -> std::variant<std::monostate, std::string, Rejection> {
    auto read = check::read_json(folder, name);
    if (!read) return rejection_of(read.error());
    // Two layers: the outer one failed above, and an empty inner one means there is no such file.
    if (!*read) return std::monostate{};
    return std::move(**read);
  };
  return s;
}

const Seam& seam() { return current(); }

Override::Override(Seam replacement) : previous_(std::move(current())) { current() = std::move(replacement); }
// Nested overrides must end in reverse order: with A then B, ending B brings back A's table, and
// ending A the one before it.
Override::~Override() { current() = std::move(previous_); }

}  // namespace vorn_mcp::library
