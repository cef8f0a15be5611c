// The tool server's handle on the library folder it shares with the desktop
// app and with other tool server processes. It resolves instrument ids,
// reads documents with a size cap, creates folders without leaving the root
// or passing through links, writes every file atomically, builds in locked
// staging folders and publishes them file by file with roll-back, and keeps
// a trash of the newest removed instruments.
//
// One Library per process, made at the start; it holds only paths and reads
// the disk afresh on every call. The executor thread runs one tool at a time,
// so no two calls of one process overlap. Between processes the only lock is
// the advisory one on each staging folder's and each running publish's
// ".lock"; readers stay safe through single-file renames and through
// "definition.json" arriving after the files it names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/library/files.h"
#include "instrument/src/library/open.h"
#include "mcp/src/error.h"
#include "mcp/src/library/seam.h"

namespace vorn_mcp::library {

namespace fs = std::filesystem;
using error::Result;
using error::ToolError;
using vorn_base::json::Value;

inline constexpr std::uint64_t document_bytes = 4194304;
inline constexpr std::size_t trash_kept = 20;
inline constexpr std::int64_t abandoned_seconds = 3600;

inline constexpr std::string_view staging_folder = ".vorn-mcp-staging";
inline constexpr std::string_view trash_folder = ".vorn-mcp-trash";
inline constexpr std::string_view previous_prefix = ".vorn-mcp-previous-";

struct Builtin {
  std::string_view text;
};
struct Suite {
  std::string_view text;
};
struct Folder {
  fs::path path;
  std::string definition;  // as stored
  std::string playing;     // with the folder's characters applied
};
using Resolved = std::variant<Builtin, Suite, Folder>;

// A staging folder and its locked ".lock"; dropping it releases the lock and
// leaves the folder for the next cleaning.
struct Staging {
  fs::path dir;
  vorn_instrument::library::Fd lock;
};

// A tool's publish of files it staged from memory after `check_candidate`
// judged them over the folder: the folder check is not run again.
struct Listed {
  std::vector<std::string> files;    // staged names in order, "definition.json" last
  std::vector<std::string> dropped;  // put aside just before "definition.json" moves in
  std::vector<std::string> pruned;   // taken out once it has landed
  bool fresh = false;                // "definition.json" must not be there yet
};

struct FoundFile {
  std::string path;
  std::uint64_t bytes = 0;
};

// Where a character's text came from.
enum class Source : std::uint8_t { Shipped, Library };
std::string_view source_name(Source source) noexcept;

class Library {
 public:
  // Makes nothing on disk. The root is made canonical when it exists.
  static Library make(const fs::path& root, std::uint64_t max_document_bytes = document_bytes);

  const fs::path& root() const { return root_; }
  const fs::path& instruments() const { return instruments_; }
  const fs::path& characters() const { return characters_; }
  std::uint64_t max_document_bytes() const { return max_document_bytes_; }

  // Reading and resolving.
  Result<std::optional<std::string>> read_text(const fs::path& path) const;
  std::vector<FoundFile> files(const fs::path& folder) const;
  Result<void> check_instrument_id(std::string_view id, std::string_view argument) const;
  Result<Resolved> resolve(std::string_view id, std::string_view argument) const;
  Result<Playable> check_candidate(const fs::path& folder, const Candidate& candidate,
                                   const std::vector<MemoryFile>& files) const;
  // The same without copying the files: their bytes are lent to the check
  // and are back in `files` when it returns.
  Result<Playable> check_candidate(const fs::path& folder, const Candidate& candidate,
                                   std::vector<MemoryFile>& files) const;
  // The same for files already written below `staged`, by relative name.
  Result<Playable> check_staged(const fs::path& folder, const Candidate& candidate, const fs::path& staged,
                                const std::vector<std::string>& names) const;
  Result<fs::path> ensure_dir(const fs::path& root, const fs::path& dir) const;
  // At most 256 records, by folder name.
  std::vector<Value> list_instruments() const;

  // Writing.
  Result<fs::path> write_atomic(const fs::path& base, std::string_view name, std::string_view contents) const;
  // The same for a name that must stay free: nothing when another writer has
  // taken it, even at the last moment.
  Result<std::optional<fs::path>> write_new(const fs::path& base, std::string_view name,
                                            std::string_view contents) const;
  Result<std::vector<std::string>> copy_files(const fs::path& from, const fs::path& to,
                                              const std::vector<std::string>& skip) const;
  Result<Staging> staging() const;
  // Also finishes or rolls back every publish a crash interrupted. Never fails.
  void clean_staging() const;
  Result<std::vector<std::string>> publish(const fs::path& staged, std::string_view id) const;
  // Both forms hold the instrument folder's writer lock (`lock_folder`, as
  // the capture fitting's writer takes it) for the whole publish, so a caller
  // must not hold it already.
  // Replaced files keep their names throughout (the old one is linked aside,
  // the new one renamed over it); the dropped and pruned files are deleted
  // only once "definition.json" has landed, and a failure puts every old file
  // back. False: `fresh`, and another writer's "definition.json" was there
  // first; nothing is left changed.
  Result<bool> publish(const fs::path& staged, std::string_view id, const Listed& listed) const;
  Result<fs::path> remove_instrument(std::string_view id) const;

  // Characters.
  fs::path character_path(std::string_view id) const;
  Result<std::pair<std::string, Source>> character(std::string_view id, std::string_view argument) const;
  std::vector<Value> list_characters() const;
  Result<std::pair<std::optional<std::string>, std::optional<std::string>>> folder_characters(
      const fs::path& folder) const;

  // Test seams: the rename publish moves with (to force the copy path), and
  // a call after each rename of a publish, counted from 1.
  vorn_instrument::library::RenameFn publish_rename = nullptr;
  void (*after_publish_step)(std::size_t renames) = nullptr;

 private:
  Library(fs::path root, std::uint64_t max_document_bytes);
  void recover_publishes() const;
  Result<std::optional<fs::path>> write_file(const fs::path& base, std::string_view name, std::string_view contents,
                                             bool fresh) const;

  fs::path root_;
  fs::path instruments_;
  fs::path characters_;
  std::uint64_t max_document_bytes_;
};

}  // namespace vorn_mcp::library
