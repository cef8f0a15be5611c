#include "desktop/src/export/export.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/src/json_writer.h"
#include "desktop/src/extension.h"
#include "core/src/session/song_midi.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/desktop.h"
#include "desktop/src/background.h"
#include "desktop/src/export/leftovers.h"
#include "desktop/src/export/progress.h"
#include "desktop/src/export/recall_midi.h"
#include "desktop/src/export/render.h"
#include "desktop/src/export/stems.h"
#include "desktop/src/export/video.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/view/lifecycle.h"

namespace vorn_desktop::exports {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
namespace rd = vorn_native_window::exports::render;
using protocol::exports::ExportKind;
using vorn_base::Result;
using Reply = Result<json::Value>;
using namespace std::chrono_literals;

namespace {

bool recording(vorn_core::looper::Mode mode) {
  return mode == vorn_core::looper::Mode::Overdubbing || mode == vorn_core::looper::Mode::Recording;
}

// Loaded: a failed session (its own answers tell), a close being asked of
// the page, or an open session that has published its first state and is
// loading nothing.
bool loaded(vorn_native_window::view::lifecycle::Phase phase, const session::Status& status) {
  using vorn_native_window::view::lifecycle::Phase;
  if (status.error) return true;
  if (phase == Phase::Preparing) return true;
  return phase == Phase::Ready && status.running && !status.done && !status.storage.loading && status.host.has_value();
}

// What the capture step hands on: the music, and the saved song when the
// request named one that is not open (none when its file holds nothing).
struct Captured {
  session::CapturedMusic music;
  bool saved = false;
  std::optional<json::Value> document;
};

Result<Captured> capture(vorn_platform::tasks::Runtime& runtime, const Desktop& desktop, const songs::State& songs,
                         const std::optional<std::string>& song) {
  songs::List::Guard guard(*songs.list());
  Captured out;
  auto* store = std::get_if<vorn_native_window::songs::Songs>(&guard.store());
  if (store == nullptr) {
    if (song) return std::unexpected(std::string(songs::text::unavailable) + std::get<std::string>(guard.store()));
  } else {
    if (store->phase().opening) return std::unexpected(std::string(songs::text::still_opening));
    if (song && *song != store->index().current) {
      auto read = store->read_song(*song);
      if (!read) return std::unexpected(std::move(read).error());
      out.saved = true;
      out.document = std::move(*read);
    }
  }
  auto asked = desktop.handle.request_music_capture();
  if (!asked) return std::unexpected(std::move(asked).error());
  auto answer = asked->wait_on(runtime.clock(), waiters::deadline(runtime, waiters::Limit{5s, text::no_answer}));
  if (!answer) return std::unexpected(std::string(text::no_answer));
  if (!*answer) return std::unexpected(std::move(*answer).error());
  out.music = std::move(**answer);
  return out;
}

json::Value receipt_value(const protocol::exports::ExportReceipt& receipt) {
  json::ValueWriter out;
  protocol::exports::put(out, receipt);
  return out.take();
}

Reply answer(const progress::Ending& ending) {
  if (!ending) return std::unexpected(ending.error());
  if (!*ending) return json::Value();
  return receipt_value(**ending);
}

}  // namespace

const KindFile& kind_file(ExportKind kind) {
  static const KindFile files[] = {
      {"mid", "MIDI file", {"mid"}, "Export MIDI"},
      {"wav", "WAV audio", {"wav"}, "Export audio"},
      {"aiff", "AIFF audio", {"aiff", "aif"}, "Export audio"},
      {"flac", "FLAC audio", {"flac"}, "Export audio"},
      {"m4a", "M4A audio (AAC)", {"m4a"}, "Export audio"},
      {"mp3", "MP3 audio", {"mp3"}, "Export audio"},
      {"", "Stems folder", {}, "Export stems"},
      {"dawproject", "Editable DAW project", {"dawproject"}, "Export DAWproject to a new file"},
      {"mp4", "MPEG-4 video", {"mp4"}, "Export video"},
  };
  return files[static_cast<std::size_t>(kind)];
}

std::string file_name(std::string_view name, ExportKind kind) {
  return vorn_core::session::song_midi::file_stem(name) + "." + std::string(kind_file(kind).extension);
}

Result<fs::path> destination(fs::path chosen, ExportKind kind) {
  const KindFile& file = kind_file(kind);
  std::string extension = chosen.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (std::string_view accepted : file.accepted) {
    if (vorn_desktop::ascii_equal_ignoring_case(extension, accepted)) return chosen;
  }
  fs::path appended = chosen;
  appended += "." + std::string(file.extension);
  std::error_code error;
  // The user agreed to replace what they chose, not what the extension
  // turned it into.
  if (fs::symlink_status(appended, error).type() != fs::file_type::not_found && !error) {
    std::string sentence(text::appended_taken);
    sentence.replace(sentence.find("{}"), 2, appended.filename().string());
    return std::unexpected(std::move(sentence));
  }
  return appended;
}

vorn_platform::tasks::Job<Reply> desktop_export(vorn_platform::tasks::Runtime& runtime,
                                                vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
                                                std::shared_ptr<const songs::State> songs,
                                                std::shared_ptr<const video::Films> films, std::string window,
                                                std::uint32_t version, protocol::exports::ExportRequest request) {
  using vorn_native_window::view::lifecycle::Phase;
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  const Phase phase = desktop->lifecycle().phase();
  if (phase >= Phase::Saving) co_return std::unexpected(std::string(songs::text::saving_before_close));
  const session::Status status = desktop->handle.snapshot();
  if (!loaded(phase, status)) co_return std::unexpected(std::string(songs::text::session_loading));
  if (auto admitted = songs->admit(songs::Admission::Export, status); !admitted)
    co_return std::unexpected(std::move(admitted).error());

  auto begun = songs->exports().begin(request.kind, request.name);
  if (!begun) co_return std::unexpected(std::move(begun).error());
  const progress::Exporting guard = std::move(*begun);

  // Named waits: g++ 12 destroys a temporary awaitable that owns values twice.
  auto capturing = runtime.blocking([&runtime, desktop, songs, song = request.song] {
    return capture(runtime, *desktop, *songs, song);
  });
  auto captured = co_await capturing;
  if (!captured) co_return std::unexpected(std::move(captured).error());
  const auto& live = captured->music.captured.snapshot;
  if (recording(live.publication.state)) co_return std::unexpected(std::string(songs::text::stop_before_export));

  Result<rd::Song> made = captured->saved ? rd::Song::of_saved(captured->document, captured->music, status)
                                          : rd::Song::of_session(captured->music, status);
  if (!made) co_return std::unexpected(std::move(made).error());
  rd::Song song = std::move(*made);

  if (request.range) {
    const bool whole_only = request.kind == ExportKind::Midi || request.kind == ExportKind::Stems ||
                            request.kind == ExportKind::Dawproject;
    if (captured->saved || whole_only) co_return std::unexpected(std::string(text::range));
    if (auto selected = song.select_range({(*request.range)[0], (*request.range)[1]}); !selected)
      co_return std::unexpected(std::move(selected).error());
  }

  const std::uint32_t device_rate = status.host ? status.host->sample_rate : 0;
  auto rate = render_rate(request.rate, device_rate, request.kind);
  if (!rate) co_return std::unexpected(std::move(rate).error());
  if (request.kind == ExportKind::Mp3) {
    if (auto ready = rd::mp3_ready(); !ready) co_return std::unexpected(std::move(ready).error());
  }
  std::optional<video::Size> film;
  if (request.kind == ExportKind::Video) {
    auto size = video::film_size(request.film);
    if (!size) co_return std::unexpected(std::move(size).error());
    // The page draws the visual of the song it shows.
    if (captured->saved) co_return std::unexpected(std::string(video::text::not_open));
    if (!films) co_return std::unexpected(std::string(text::unexpected));
    film = *size;
  }
  song.set_up(status, desktop->data_dir, desktop->instruments, *rate);

  // An automation run puts every export in its folder, after the pause a
  // sheet would have taken. Stems too are choosing through that pause: their
  // branch opens no picker there, and without a progress record it would
  // report no step and leave no end record for the page.
  const bool qa_run = std::getenv("VORN_DESKTOP_QA_EXPORT_DIR") != nullptr;
  std::optional<fs::path> qa;
  if (qa_run) guard.choosing();
  if (qa_run) {
    auto waiting = runtime.blocking([] { return qa_folder(in_qa_bundle()); });
    auto folder = co_await waiting;
    if (!folder) co_return std::unexpected(std::move(folder).error());
    qa = std::move(*folder);
  }

  if (request.kind == ExportKind::Stems) {
    stems::Job job{.song = std::move(song),
                   .name = request.name,
                   .float_samples = request.float_samples.value_or(false),
                   .parent = qa,
                   .window = window,
                   .data = desktop->data_dir};
    auto exporting = stems::export_stems(runtime, shell, std::move(job), guard, songs->exports());
    const progress::Ending ending = co_await exporting;
    guard.end(ending);
    co_return answer(ending);
  }
  const std::string default_name = file_name(request.name, request.kind);
  const KindFile& file = kind_file(request.kind);
  vorn_platform::shell::FilePanel panel;
  panel.title = std::string(file.title);
  panel.proposed_name = default_name;
  vorn_platform::shell::FileFilter filter{.name = std::string(file.filter), .extensions = {}};
  for (std::string_view e : file.accepted) filter.extensions.emplace_back(e);
  panel.filter = std::move(filter);
  if (shell.window(window)) panel.parent = window;

  guard.choosing();
  Result<std::optional<fs::path>> chosen = std::optional<fs::path>();
  if (qa) {
    chosen = std::optional<fs::path>(*qa / default_name);
  } else {
    auto choosing = runtime.blocking([&shell, panel] { return shell.save_panel(panel); });
    chosen = co_await choosing;
  }
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (!*chosen) {
    guard.end(std::optional<protocol::exports::ExportReceipt>());
    co_return json::Value();
  }
  auto path = destination(std::move(**chosen), request.kind);
  if (!path) co_return std::unexpected(std::move(path).error());
  note_temporaries(desktop->data_dir, path->parent_path());

  if (film) {
    video::Film job{.song = std::move(song), .size = *film,
                    .destination = std::move(*path)};
    auto filming = video::export_film(runtime, std::move(job), *films, guard, songs->exports());
    const progress::Ending ending = co_await filming;
    guard.end(ending);
    co_return answer(ending);
  }

  const auto dot = default_name.rfind('.');
  RenderJob job{.song = std::move(song),
                .name = dot == std::string::npos ? default_name : default_name.substr(0, dot),
                .destination = std::move(*path),
                .stop = guard.stop(),
                .progress = guard.progress(),
                .format = format_code(request.kind, request.float_samples.value_or(false)),
                .kind = request.kind};
  auto rendering = render(runtime, std::move(job), songs->exports());
  const progress::Ending ending = co_await rendering;
  guard.end(ending);
  co_return answer(ending);
}

Result<bool> desktop_export_cancel(const songs::State& songs, std::uint32_t version) {
  if (version != protocol::bridge_version) return std::unexpected(std::string(protocol::unsupported_bridge));
  return songs.exports().cancel();
}

Result<bool> desktop_export_dismiss(const songs::State& songs, std::uint32_t version, std::uint32_t id) {
  if (version != protocol::bridge_version) return std::unexpected(std::string(protocol::unsupported_bridge));
  return songs.exports().dismiss(id);
}

}  // namespace vorn_desktop::exports
