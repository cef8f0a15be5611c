// Reading a song file into the data folder: the container opened as a song,
// every asset held to its recorded digest, then the plan of what the data
// folder lacks carried out. The song list is not touched here.
//
// Threads: blocks on the file and the data folder; runs on a blocking job,
// under the song list lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/src/json.h"
#include "base/src/result.h"
#include <memory>

#include "vorn-file/src/container/io.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/store/store.h"

namespace vorn_desktop::song_file::open {

namespace text {
inline constexpr std::string_view newer = "This song was made with a newer VORN. Update VORN to open it.";
}  // namespace text

struct Imported {
  std::string title;
  // The song list's id of a stored song equal to the file's.
  std::optional<std::string> id;
  vorn_base::json::Value song;
};

// A container failure as the open command words it.
std::string failure_text(const vorn_file::Error& error);

// Installs what the file at `path` carries into `store` and gives its song.
vorn_base::Result<Imported> import(const std::filesystem::path& path, vorn_file::store::Store& store);
// The same from bytes already opened.
vorn_base::Result<Imported> import_from(std::unique_ptr<vorn_file::container::io::Source> source,
                                        vorn_file::store::Store& store);

}  // namespace vorn_desktop::song_file::open
