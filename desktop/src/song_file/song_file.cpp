/*
 * Carries a song between the song list and a file on disk through two coroutine commands. Both
 * pass `admitted` first and then await one blocking job after another. `with_list` hands back only
 * a JSON value, so the real result of the list work leaves through a shared optional that the
 * coroutine reads once the job has succeeded. Saving takes the document before it asks for a
 * destination, so a later edit does not reach the file. Opening settles its path first, then
 * checks, imports, adopts and opens in a single piece of list work.
 */
#include "desktop/src/song_file/song_file.h"

#include <functional>
#include <utility>

#include "base/src/unicode.h"
#include "core/src/session/song_midi.h"
#include "desktop/src/delivery/state.h"
#include "desktop/src/desktop.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/song_file/save.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/version.h"
#include "native-window/src/view/library.h"
#include "vorn-file/src/pack.h"

namespace vorn_desktop::song_file {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using vorn_base::Result;
using protocol::song_file::SongFileOpened;
using protocol::song_file::SongFileSaved;

Result<session::Status> admitted(std::uint32_t version, Desktop& desktop) {
  using vorn_native_window::view::lifecycle::Phase;
  if (version != protocol::bridge_version) return std::unexpected(std::string(protocol::unsupported_bridge));
  const Phase phase = desktop.lifecycle().phase();
  // The comparison rests on the declaration order of `Phase`: `Saving` and whatever is declared
  // after it refuse the command, so a new phase must be placed with that in mind.
  if (phase >= Phase::Saving) return std::unexpected(std::string(songs::text::saving_before_close));
  session::Status status = desktop.handle.snapshot();
  // A failed session answers for itself; a close being asked still lets the
  // user keep the song.
  if (status.error || phase == Phase::Preparing) return status;
  // A ready window is not enough: the session's own health must be Ready or Degraded as well. What
  // falls out of this block, a Starting health for instance, gets the loading text.
  if (phase == Phase::Ready) {
    const auto health = delivery::health(static_cast<protocol::LifecyclePhase>(phase), status).phase;
    if (health == protocol::SessionPhase::Ready || health == protocol::SessionPhase::Degraded) return status;
  }
  return std::unexpected(std::string(songs::text::session_loading));
}

std::string file_name(std::string_view title) {
  return vorn_core::session::song_midi::file_stem(title) + "." + std::string(extension);
}

vorn_file::store::data_dir::DataDir store(const fs::path& data) {
  return vorn_file::store::data_dir::DataDir(data, vorn_native_window::view::library::folders(data).root);
}

std::optional<fs::path> qa_song_file() { return library_files::qa_path("VORN_DESKTOP_QA_OPEN_SONG"); }

std::string added_not_opened(std::string_view title, std::string_view why) {
  // Trimming only decides whether there is a title. The text keeps the title as given, so " Rain "
  // shows with its spaces inside the quotes.
  const bool blank = vorn_base::unicode::trim(title).empty();
  const std::string named = blank ? std::string("The song") : "\u201c" + std::string(title) + "\u201d";
  return named + " was added to your songs, but it couldn't open yet: " + std::string(why);
}

// Ends in one of three ways. A listed song that is current is reported as existing, with no
// revision; a listed song that is not current is opened and also carries its revision; anything
// else is adopted, takes the id `adopt` gives, and is then opened.
Result<SongFileOpened> open_imported(vorn_native_window::songs::Songs& songs, vorn_native_window::songs::Engine& engine,
                                     open::Imported imported) {
  SongFileOpened out;
  out.title = imported.title;
  // An id alone is not enough: it counts only while the list holds that song. Otherwise the import
  // falls through and is adopted like one without an id.
  if (imported.id) {
    bool listed = false;
    for (const auto& listed_song : songs.list()) listed = listed || listed_song.entry.id == *imported.id;
    if (listed) {
      out.song = *imported.id;
      out.existing = true;
      if (songs.index().current != *imported.id) {
        VORN_TRY(revision, songs.open_song(*imported.id, engine));
        out.revision = revision;
      }
      return out;
    }
  }
  std::optional<std::string_view> name;
  // `name` is a view into `imported.title`, which outlives the `adopt` call because `imported` is
  // a by-value parameter. A blank title passes no name rather than an empty one.
  if (!vorn_base::unicode::trim(imported.title).empty()) name = imported.title;
  VORN_TRY(id, songs.adopt(imported.song, name));
  out.song = id;
  auto revision = songs.open_song(id, engine);
  // The song is in the list by now, so the reason is wrapped in a text that says so. A failed open
  // of an already listed song goes out unwrapped, since nothing was added.
  if (!revision) return std::unexpected(added_not_opened(imported.title, revision.error()));
  out.revision = *revision;
  return out;
}

vorn_platform::tasks::Job<Answer<SongFileSaved>> desktop_song_file_save(vorn_platform::tasks::Runtime& runtime,
                                                                       vorn_platform::shell::Shell& shell,
                                                                       std::shared_ptr<Desktop> desktop,
                                                                       std::shared_ptr<const songs::State> songs,
                                                                       std::uint32_t version, std::string name) {
  auto status = admitted(version, *desktop);
  if (!status) co_return std::unexpected(std::move(status).error());
  if (songs::recording(*status)) co_return std::unexpected(std::string(text::stop_recording));

  auto engine = std::make_shared<session::SongEngine>(desktop->song_engine());
  // Filled inside the list job and read after it; shared ownership keeps it alive for that job and
  // for the later write job. Still empty after a success means there was no song to save.
  auto document = std::make_shared<std::optional<vorn_base::json::Value>>();
  auto getting = songs->with_list(runtime, [engine, document](vorn_native_window::songs::Songs& store)
                                               -> Result<vorn_base::json::Value> {
    VORN_TRY(saved, store.save_open_song(*engine));
    *document = std::move(saved);
    return vorn_base::json::Value();
  });
  auto got = co_await getting;
  if (!got) co_return std::unexpected(std::move(got).error());
  if (!*document) co_return std::unexpected(std::string(text::empty_song));

  auto asking = library_files::ask_save(
      runtime, shell, {"Save song as file", file_name(name), "VORN song", std::string(extension)});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // No destination was chosen: a success without a value, so the caller can tell it from an error
  // and from a finished save.
  if (!*chosen) co_return std::optional<SongFileSaved>();

  const fs::path destination = std::move(**chosen);
  const vorn_file::pack::About about{.title = std::string(vorn_base::unicode::trim(name)),
                                     .app_version = std::string(app_version)};
  std::function<Result<SongFileSaved>()> write = [destination, document, about,
                                                  data = desktop->data_dir]() -> Result<SongFileSaved> {
    auto files = store(data);
    std::vector<std::string> left_out;
    // `left_out` is filled through the reference while `write_replacing` runs the step, before the
    // reply below reads it. A pack error returned by the step goes to `Part::fail`, so the rename
    // is never reached.
    VORN_TRY(bytes, save::write_replacing(destination, [&](vorn_file::container::io::Sink& out) -> vorn_file::Result<> {
               VORN_TRY(packed, vorn_file::pack::pack_song(**document, files, about, out));
               // What failed its check and what the data folder lacks are both
               // missing from the file, and the user is told of both.
               left_out = std::move(packed.left_out);
               left_out.insert(left_out.end(), packed.missing.begin(), packed.missing.end());
               return {};
             }));
    return SongFileSaved{.path = vorn_base::unicode::lossy_text(destination.native()),
                         .folder = library_files::folder_name(destination),
                         .bytes = bytes,
                         .left_out = save::left_out_names(left_out)};
  };
  auto writing = runtime.blocking(std::move(write));
  auto written = co_await writing;
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::optional<SongFileSaved>(std::move(*written));
}

vorn_platform::tasks::Job<Answer<SongFileOpened>> desktop_song_file_open(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::shared_ptr<const songs::State> songs, std::uint32_t version, protocol::song_file::SongFileSource source) {
  auto status = admitted(version, *desktop);
  if (!status) co_return std::unexpected(std::move(status).error());

  std::optional<fs::path> path;
  if (source == protocol::song_file::SongFileSource::Waiting) {
    // `next` takes the path out of the queue, so a refusal or a failed import further down does
    // not put it back.
    path = songs->song_files().next();
  } else if (auto bypass = qa_song_file()) {
    path = std::move(bypass);
  } else {
    auto asking = library_files::ask_open(runtime, shell, {"Open song file", "VORN song", std::string(extension), {}});
    auto chosen = co_await asking;
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    path = std::move(*chosen);
  }
  // Reached both when the panel gave no file and when the waiting queue was already empty.
  if (!path) co_return std::optional<SongFileOpened>();

  auto engine = std::make_shared<session::SongEngine>(desktop->song_engine());
  auto opened = std::make_shared<std::optional<SongFileOpened>>();
  std::function<Result<vorn_base::json::Value>(vorn_native_window::songs::Songs&)> work =
      [engine, opened, handle = desktop->handle, data = desktop->data_dir,
       file = std::move(*path)](vorn_native_window::songs::Songs& list) -> Result<vorn_base::json::Value> {
    // Admission is tested again under the list lock, because the session may have changed while
    // the panel was open. This test also refuses a storage error, an opening in progress and a
    // running recording. It comes before `import`, so a refused open brings nothing into the data
    // folder.
    if (auto admit = songs::admit_open(list, handle); !admit) return std::unexpected(std::move(admit).error());
    auto files = store(data);
    VORN_TRY(imported, open::import(file, files));
    VORN_TRY(reply, open_imported(list, *engine, std::move(imported)));
    reply.notice = engine->notice();
    *opened = std::move(reply);
    return vorn_base::json::Value();
  };
  auto opening = songs->with_list(runtime, std::move(work));
  auto done = co_await opening;
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return std::move(*opened);
}

}  // namespace vorn_desktop::song_file
