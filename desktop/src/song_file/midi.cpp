/*
 * Turns a picked MIDI file into a song of the list and opens it. The command first checks
 * admission, then gets a path, from the panel unless `qa_path` gives one, and hands one piece of
 * work to the song list. That work reads and converts the file, adopts the song and opens it, and
 * leaves the reply in a shared slot that the command reads once the work is done.
 */
#include "desktop/src/song_file/midi.h"

#include <functional>
#include <span>
#include <utility>

#include "base/src/unicode.h"
#include "desktop/src/desktop.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/songs/songs.h"

namespace vorn_desktop::song_file::midi {

namespace fs = std::filesystem;
namespace session = vorn_native_window::session;
using vorn_base::Result;
using vorn_desktop_protocol::song_file::MidiImported;
using vorn_core::midi_import::song::MidiSong;

Result<MidiSong> read(const fs::path& file) {
  VORN_TRY(bytes, library_files::read_up_to(file, read_bytes));
  // The converter takes unsigned bytes. The span only views the buffer, which lives until this
  // function returns.
  auto converted = vorn_core::midi_import::song::to_song(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!converted) return std::unexpected(std::string(vorn_core::midi_import::message(converted.error())));
  return std::move(*converted);
}

// " Night Drive .mid" gives "Night Drive", and " .mid" gives the fallback. A file named just
// ".mid" keeps that as its title, since a leading dot starts no extension. The trimmed view points
// into `stem`, so it is copied before returning.
std::string title(const fs::path& file) {
  const std::string stem = vorn_base::unicode::lossy_text(file.stem().native());
  const std::string_view trimmed = vorn_base::unicode::trim(stem);
  return trimmed.empty() ? std::string(fallback_title) : std::string(trimmed);
}

// Adoption comes first because opening needs the id. If the open fails, the adopted song is not
// taken back, hence the separate text saying it was added but not opened.
Result<MidiImported> keep_and_open(vorn_native_window::songs::Songs& songs, vorn_native_window::songs::Engine& engine,
                                   const MidiSong& converted, const std::string& title) {
  VORN_TRY(id, songs.adopt(converted.song, title));
  auto revision = songs.open_song(id, engine);
  if (!revision) return std::unexpected(added_not_opened(title, revision.error()));
  return MidiImported{.song = std::move(id),
                      .title = title,
                      .bpm = converted.bpm,
                      .tempo_changes = converted.changes_tempo,
                      .left_out = converted.left_out,
                      .revision = *revision};
}

// The shared pointers are held by value, which keeps the desktop and the song list alive across
// the waits; the runtime and the shell are references and must outlive the job.
vorn_platform::tasks::Job<Answer<MidiImported>> desktop_midi_import(vorn_platform::tasks::Runtime& runtime,
                                                                    vorn_platform::shell::Shell& shell,
                                                                    std::shared_ptr<Desktop> desktop,
                                                                    std::shared_ptr<const songs::State> songs,
                                                                    std::uint32_t version) {
  auto status = admitted(version, *desktop);
  if (!status) co_return std::unexpected(std::move(status).error());

  std::optional<fs::path> path = library_files::qa_path("VORN_DESKTOP_QA_MIDI_SONG");
  if (!path) {
    vorn_platform::shell::FilePanel panel;
    panel.title = "Import MIDI file";
    panel.filter = vorn_platform::shell::FileFilter{.name = "MIDI file", .extensions = {"mid", "midi", "smf"}};
    panel.parent = library_files::main_parent(shell);
    std::function<vorn_base::Result<std::vector<fs::path>>()> show = [&shell, panel] { return shell.open_panel(panel); };
    auto showing = runtime.blocking(std::move(show));
    auto chosen = co_await showing;
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    // An empty choice is a success without a song, not an error.
    if (chosen->empty()) co_return std::optional<MidiImported>();
    path = std::move(chosen->front());
  }

  // The work must be copyable to fit in a std::function, and it answers only JSON. The engine and
  // the reply therefore sit behind shared pointers, which each copy of the work shares with this
  // coroutine.
  auto engine = std::make_shared<session::SongEngine>(desktop->song_engine());
  auto imported = std::make_shared<std::optional<MidiImported>>();
  std::function<Result<vorn_base::json::Value>(vorn_native_window::songs::Songs&)> work =
      [engine, imported, handle = desktop->handle,
       file = std::move(*path)](vorn_native_window::songs::Songs& list) -> Result<vorn_base::json::Value> {
    // Asked under the list's lock and before the file is read, so a refusal costs no conversion
    // and adds no song.
    if (auto admit = songs::admit_open(list, handle); !admit) return std::unexpected(std::move(admit).error());
    VORN_TRY(converted, read(file));
    VORN_TRY(reply, keep_and_open(list, *engine, converted, title(file)));
    *imported = std::move(reply);
    return vorn_base::json::Value();
  };
  auto importing = songs->with_list(runtime, std::move(work));
  auto done = co_await importing;
  if (!done) co_return std::unexpected(std::move(done).error());
  // Read only after the wait has ended, so the work no longer writes it. Success implies it is
  // set, as the work's one successful return follows the assignment.
  co_return std::move(*imported);
}

}  // namespace vorn_desktop::song_file::midi
