// Folders the programs prune are looked at through descriptors and never
// followed through a link: a hidden folder of ours replaced by a link to some
// other place must not let a clean-up delete what lies there. Blocking calls;
// not for real-time code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vorn_base {

// Opens `path` as a folder that is itself a folder, not a link to one: -1 with
// errno otherwise (ELOOP or ENOTDIR for a link, ENOENT when nothing is there).
// The caller closes the descriptor.
int open_real_folder(const std::filesystem::path& path);

// Removes the entry `name` of the open folder `parent` and everything under
// it, through descriptors only: a link is removed itself and never followed,
// even one that replaces a folder while the removal runs. Failures are ignored.
void remove_tree_at(int parent, const char* name);

// A process of this id exists (a process we may not signal counts as alive).
bool process_alive(pid_t pid);

// How a writer names its temporaries beside a file: a dot, the file's name,
// `infix`, the writer's process id, optionally "-" and a counter, then
// `suffix`. An empty `name` stands for any file's name.
struct TemporaryPattern {
  std::string_view infix;
  std::string_view suffix;
  std::string_view name = {};
};

// The writer's process id when `entry` (a bare file name) is one of the
// pattern's temporaries; 0 otherwise.
pid_t temporary_writer(std::string_view entry, const TemporaryPattern& pattern);

// What a pattern's temporaries are: plain files, or folders a writer fills
// before it moves them into place.
enum class Temporaries : unsigned char { files, folders };

// Removes the pattern's temporaries in `folder` whose writer is no longer
// running: what a writer killed between its temporary and its rename left.
// Only plain files are removed (folders, with all they hold, for
// `Temporaries::folders`), never through a link. Failures are ignored.
// Gives how many it removed.
std::size_t clear_stale_temporaries(const std::filesystem::path& folder, const TemporaryPattern& pattern,
                                    Temporaries kind = Temporaries::files);

// Removes the folders in `folder` that `writer_of` names a writer of (its
// process id; 0 for a folder that is none of them) when that writer is no
// longer running: what a run killed while it filled a scratch folder left.
// Only real folders are removed, never through a link, and never one of this
// process. Failures are ignored. Gives how many it removed.
std::size_t clear_stale_folders(const std::filesystem::path& folder,
                                const std::function<pid_t(std::string_view entry)>& writer_of);

// The process id in `digits` when it is one (1 to 9 decimal digits), else 0.
pid_t process_id_of(std::string_view digits);

}  // namespace vorn_base
