/*
 * Turns the session's captured music into a bounce song and hands it to the bounce writers,
 * translating formats, stages, film batches and results between the two sides. A `Song` starts
 * with the setup given to `holding`, the default one for both `of_saved` and `of_session`;
 * `set_up` then fills in rate, instruments and folders before a writer reads them. Writers that
 * take a `Song` by value move the bounce song out of it, so one `Song` serves one such file.
 * Errors from the bounce side come back to the caller as results.
 */
#include "native-window/src/export/render.h"

#include <variant>

#include "base/src/invariant.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/dawproject/dawproject.h"
#include "native-audio/src/bounce/encode/audio.h"
#include "native-audio/src/bounce/film_writer.h"
#include "native-audio/src/bounce/midi.h"
#include "native-audio/src/bounce/mp3.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/bounce/stems.h"
#include "native-window/src/export/film.h"
#include "native-window/src/export/render_source.h"
#include "native-window/src/session/captures.h"
#include "native-window/src/session/held_loop.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/convert/choice.h"
#include "native-window/src/view/held_instruments.h"

namespace vorn_native_window::exports::render {

namespace bounce = vorn_native_audio::bounce;

namespace {

// A rate of zero gives 0 seconds instead of a division by zero; 96000 frames at 48000 give 2.0.
double seconds_of(const bounce::Rendered& r) {
  return r.sample_rate == 0 ? 0.0 : static_cast<double>(r.frames) / static_cast<double>(r.sample_rate);
}

Rendered rendered_of(const bounce::Rendered& r) { return {.seconds = seconds_of(r), .missing_takes = r.missing_takes}; }

// The returned function keeps a reference to `stages`, so `stages` must outlive the render that
// calls it. A stage other than `Rendering` is reported as finishing.
bounce::encode::StageReceiver receiver(const Stages& stages) {
  return [&stages](const bounce::encode::Stage& stage) {
    if (const auto* r = std::get_if<bounce::encode::Rendering>(&stage)) {
      stages.rendering(r->fraction);
    } else {
      stages.finishing();
    }
  };
}

// Without a host in the status, the song gets a default choice.
bounce::song::Choice playing(const session::Status& status) {
  return status.host ? view::host_of(status.host->player_choice) : bounce::song::Choice();
}

// What the capture holds of the host's loop: every capture sets it.
const vorn_native_audio::control::loop_host::LoopSnapshot& host_loop(const session::CapturedMusic& music) {
  VORN_INVARIANT(music.captured.held != nullptr, "a captured loop holds the host's record");
  return music.captured.held->snapshot;
}

}  // namespace

// The constructor, moves and destructor are defined here because `Held` is incomplete in render.h,
// and `unique_ptr` needs the whole type to destroy it. A moved-from `Song` holds null, so `held()`
// must not be called on it.
Song::Song(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Song::Song(Song&&) noexcept = default;
Song& Song::operator=(Song&&) noexcept = default;
Song::~Song() = default;

Song holding(bounce::song::Song song, bounce::song::Setup setup) {
  return Song(std::make_unique<Song::Held>(Song::Held{.song = std::move(song), .setup = std::move(setup)}));
}

// Uses the music settings as captured, without the session's song mix, which `of_session` applies.
// The host's loop is still needed here, although the notes come from `document`.
vorn_base::Result<Song> Song::of_saved(const std::optional<vorn_base::json::Value>& document,
                                       const session::CapturedMusic& music, const session::Status& status) {
  if (!document) return std::unexpected(std::string(bounce::song::empty_saved_text));
  VORN_TRY(song, bounce::song::Song::from_saved(*document, host_loop(music), music.music_settings,
                                                playing(status)));
  return holding(std::move(song));
}

vorn_base::Result<Song> Song::of_session(const session::CapturedMusic& music, const session::Status& status) {
  VORN_TRY(song, bounce::song::Song::from_session(host_loop(music),
                                                  music.song_mix.apply(music.music_settings), playing(status)));
  return holding(std::move(song));
}

vorn_base::Result<void> Song::select_range(std::pair<double, double> range) {
  return held_->song.select_range(range);
}

// Starts from a fresh setup, so a second call keeps nothing of the first, nor of a setup passed to
// `holding`.
void Song::set_up(const session::Status& status, const std::filesystem::path& data,
                  const view::InstrumentSet& instruments, std::uint32_t rate) {
  bounce::song::Setup& out = held_->setup;
  out = {};
  out.sample_rate = rate;
  out.instruments = view::held(instruments);
  out.library = vorn_native_audio::library::Paths::resolve(data);
  out.audio = data / "audio";
  if (status.host && status.host->audio_tracks) {
    const auto& tracks = *status.host->audio_tracks;
    // With a budget of 100 and 30 loaded, 70 is left; with 120 loaded it is 0, not a difference
    // below zero. A session without audio tracks leaves the setup's default.
    out.clip_budget = tracks.budget_bytes > tracks.loaded_bytes ? tracks.budget_bytes - tracks.loaded_bytes : 0;
  }
}

std::string_view stopped_text() noexcept { return bounce::stopped_text; }

vorn_base::Result<void> mp3_ready() {
  if (auto addon = bounce::mp3::Mp3Addon::shared(); !addon) return std::unexpected(std::move(addon).error());
  return {};
}

// Loads from the given path instead of asking for the shared add-on, and keeps nothing of it: the
// loaded value goes out of scope before the return.
vorn_base::Result<void> mp3_loads(const std::filesystem::path& path) {
  if (auto addon = bounce::mp3::Mp3Addon::load(path); !addon) return std::unexpected(std::move(addon).error());
  return {};
}

namespace {
bounce::encode::AudioFormat format_of(AudioFormat format) {
  using F = bounce::encode::AudioFormat;
  // No default case, so a compiler can warn when a new format is not handled. Mp3 leaves through
  // the final return, which also gives the function a value on every path.
  switch (format) {
    case AudioFormat::Wav24:
      return F::Wav24;
    case AudioFormat::WavFloat:
      return F::WavFloat;
    case AudioFormat::Aiff:
      return F::Aiff;
    case AudioFormat::Flac:
      return F::Flac;
    case AudioFormat::M4a:
      return F::M4a;
    case AudioFormat::Mp3:
      break;
  }
  return F::Mp3;
}
}  // namespace

vorn_base::Result<Rendered> write_audio(Song song, AudioFormat format, const std::filesystem::path& destination,
                                        StopFlag stop, const Stages& stages) {
  // `song` is this function's own parameter, so the setup it holds stays alive for the whole
  // render after the bounce song has been moved out.
  Song::Held& held = song.held();
  VORN_TRY(rendered, bounce::encode::write_audio_stoppable(std::move(held.song), held.setup, format_of(format),
                                                           destination, std::move(stop), receiver(stages)));
  return rendered_of(rendered);
}

// Borrows the song and leaves it usable, unlike the other writers. It takes no stop flag and
// reports no stages: the bytes are made in memory first and published in one go, so a failed
// conversion never reaches the destination.
vorn_base::Result<Rendered> write_midi(const Song& song, const std::string& name,
                                       const std::filesystem::path& destination) {
  const Song::Held& held = song.held();
  VORN_TRY(bytes, bounce::midi::document_midi(held.song.document, held.setup.instruments, name, held.song.bpm));
  if (auto done = bounce::publish::publish_bytes(destination, bytes); !done) return std::unexpected(std::move(done).error());
  // The length needs a tempo above zero, so 120 stands in otherwise: 16 beats at 120 take 8
  // seconds, and 16 beats at a tempo of 0 are counted as 8 seconds too.
  const double bpm = held.song.bpm > 0.0 ? held.song.bpm : 120.0;
  return Rendered{.seconds = held.song.midi_beats() * 60.0 / bpm, .missing_takes = 0};
}

vorn_base::Result<Rendered> write_dawproject(Song song, std::string_view name, const std::filesystem::path& destination,
                                             StopFlag stop, const Renders& renders) {
  Song::Held& held = song.held();
  VORN_TRY(rendered, bounce::dawproject::write_dawproject(std::move(held.song), held.setup, name, destination,
                                                          std::move(stop), renders));
  return rendered_of(rendered);
}

// Asks for the same strips the bounce side names for stems, without rendering anything.
bool has_parts(const Song& song) { return !bounce::stems::strips(song.held().song).empty(); }

std::string stems_folder(std::string_view name) { return bounce::stems::folder_name(name); }

vorn_base::Result<StemsWritten> write_stems(Song song, bool float_samples, std::string_view name,
                                            const std::filesystem::path& folder, StopFlag stop, const Renders& renders) {
  Song::Held& held = song.held();
  VORN_TRY(written, bounce::stems::write_stems(std::move(held.song), held.setup, float_samples, name, folder,
                                               std::move(stop), renders));
  // The same rule as `seconds_of`, written out because the stems result is a type of its own.
  const double seconds = written.sample_rate == 0 ? 0.0
                                                  : static_cast<double>(written.frames) /
                                                        static_cast<double>(written.sample_rate);
  // The folder handed back is the one the stems writer reports, not the `folder` argument.
  return StemsWritten{.folder = std::move(written.folder), .seconds = seconds, .missing_takes = written.missing};
}

namespace {

// The film writer's picture source, answered by the door's own: the plan is
// handed over once per film and each batch's frames are moved back whole.
class Picture final : public bounce::film::FilmPicture {
 public:
  // Keeps only a reference, so the door's picture must outlive this object.
  explicit Picture(film::FilmPicture& picture) : picture_(picture) {}

  vorn_base::Result<void> start(const bounce::film::FilmPlan& plan) override {
    // Events are converted one for one in the plan's order, which keeps them sorted by time.
    std::vector<film::FilmEvent> events;
    events.reserve(plan.events.size());
    for (const bounce::film::FilmEvent& e : plan.events) events.push_back({.event = view::own_kind(e.event), .at = e.at});
    return picture_.start({.events = std::move(events),
                           .width = plan.width,
                           .height = plan.height,
                           .frame_rate = plan.frame_rate,
                           .frames = plan.frames});
  }

  bounce::film::FilmBatch next() override {
    film::FilmBatch batch = picture_.next();
    // Each frame's bytes are moved, not copied, so encoded video passes through without a second
    // buffer; index and key flag go along unchanged.
    if (auto* frames = std::get_if<film::Frames>(&batch)) {
      bounce::film::Frames out;
      out.frames.reserve(frames->frames.size());
      for (film::FilmFrame& f : frames->frames)
        out.frames.push_back({.bytes = std::move(f.bytes), .index = f.index, .key = f.key});
      return out;
    }
    if (auto* done = std::get_if<film::Done>(&batch)) return bounce::film::Done{std::move(done->configuration)};
    // What is neither frames nor done must be a failure. A fourth alternative added to `FilmBatch`
    // would make this `std::get` throw, so it needs its own branch above.
    return bounce::film::Failed{std::move(std::get<film::Failed>(batch).message)};
  }

 private:
  film::FilmPicture& picture_;
};

}  // namespace

vorn_base::Result<Rendered> write_film(Song song, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       const std::filesystem::path& destination, StopFlag stop,
                                       film::FilmPicture& picture, const Stages& stages) {
  Song::Held& held = song.held();
  // Lives on this stack frame for the whole of the call below, which reads the picture through it.
  Picture writers(picture);
  VORN_TRY(rendered, bounce::film::write_film(std::move(held.song), held.setup, width, height, fps, destination,
                                              std::move(stop), writers, receiver(stages)));
  return rendered_of(rendered);
}

}  // namespace vorn_native_window::exports::render
