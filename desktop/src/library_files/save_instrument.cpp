/*
 * Keeps a track's sound as a library instrument in stages: quick refusals, a wait for the
 * session's answer, then a write on a blocking thread. The first failure ends the job with its own
 * error text, and nothing is written until the session has delivered the sound.
 */
#include "desktop/src/library_files/save_instrument.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "desktop/src/routes/routes.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/view/saved_instrument.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
using protocol::song_file::LibraryFileImported;
using protocol::song_file::LibraryFileKind;
using vorn_platform::tasks::Job;

Job<vorn_base::Result<LibraryFileImported>> desktop_track_save_instrument(vorn_platform::tasks::Runtime& runtime,
                                                                          std::shared_ptr<Desktop> desktop,
                                                                          std::uint32_t version, std::uint32_t track,
                                                                          std::string name) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  if (!routes::ready(*desktop)) co_return std::unexpected(std::string(songs::text::session_loading));
  auto asked = desktop->handle.request_saved_sound(track);
  if (!asked) co_return std::unexpected(std::move(asked).error());
  auto waiting = waiters::await(runtime, std::move(*asked), waiters::kind::saved_sound);
  auto sound = co_await waiting;
  if (!sound) co_return std::unexpected(std::move(sound).error());
  // The closure owns the folder, the sound and the name by value, so the blocking thread never
  // reaches into `desktop`. It is mutable because it moves the definition out, which makes it good
  // for one call only.
  std::function<vorn_base::Result<vorn_native_window::view::SavedInstrument>()> write =
      [data = desktop->data_dir, sound = std::move(*sound), name = std::move(name)]() mutable {
        // The sound's id goes along only when its recordings must be copied too; otherwise the
        // writer gets an empty optional.
        std::optional<std::string> recordings;
        if (sound.copy_recordings) recordings = sound.id;
        return vorn_native_window::view::install_saved_instrument(data, std::move(sound.definition), name, recordings);
      };
  auto hop = runtime.blocking(std::move(write));
  auto saved = co_await hop;
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return LibraryFileImported{.kind = LibraryFileKind::Instrument, .id = std::move(saved->id),
                                .name = std::move(saved->name), .existing = false};
}

}  // namespace vorn_desktop::library_files
