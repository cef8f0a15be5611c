/*
 * Builds a song render that is ready to play from beat 0. `prepare_with` joins a fresh renderer to
 * a host through the renderer's ports, restores the settings, loads instruments and takes, and
 * swaps in the song's document. Loading needs repeated servicing, so `wait` and `install_library`
 * both advance by calling `settle_once`, which also notices a stop request or a renderer fault. A
 * failure at any step returns a message and leaves the partly built Bounce to its destructor,
 * which drops the renderer before the host.
 */
#include "native-audio/src/bounce/bounce.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "audio-render/src/mixer/setup.h"
#include "audio-render/src/renderer/shared.h"
#include "core/src/instrument_catalog/instrument_catalog.h"
#include "core/src/song_mix/song_mix.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/library.h"
#include "native-audio/src/library/load/load.h"
#include "native-audio/src/render/entropy.h"
#include "native-audio/src/render/renderer.h"
#include "platform/src/audio_input/device.h"

namespace vorn_native_audio::bounce {

namespace lp = vorn_core::looper;
using vorn_base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Converts to unsigned 64-bit with saturation: negatives and NaN give 0.
std::uint64_t saturating(double v) noexcept {
  // Written as a negated comparison because every comparison with NaN is false, so NaN lands here
  // together with zero and negatives.
  if (!(v > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so this catches each value whose cast would be
  // undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// An offline render records nothing: its audio tracks see no input device.
class NoInputs final : public vorn_platform::audio_input::Backend {
 public:
  // An empty list is a success with no devices, not an error.
  Result<std::vector<std::shared_ptr<vorn_platform::audio_input::Device>>> devices() override { return {}; }
  std::shared_ptr<vorn_platform::audio_input::Device> default_input() override { return nullptr; }
  std::shared_ptr<vorn_platform::audio_input::Device> find(std::string_view) override { return nullptr; }
};

}  // namespace

// Takes about 10.67 ms of frames, rounded down to whole 256-frame blocks but never below one
// block. At 44,100 Hz that is 470 frames, one full block, so 256; at 8,000 Hz it is 85 frames, no
// full block, and the minimum gives 256 again.
std::uint64_t chunk_frames(std::uint32_t rate) noexcept {
  const double whole = std::floor(rate * 0.010666666666666666);
  const std::uint64_t blocks = saturating(std::floor(whole / 256.0));
  return 256 * std::max<std::uint64_t>(1, blocks);
}

std::uint64_t pre_roll_frames(std::uint32_t rate) noexcept {
  const std::uint64_t half = saturating(std::floor(0.5 * rate));
  // Adding 255 before the integer division rounds up. At 48,000 Hz, 24,000 frames become 94
  // blocks, or 24,064 frames.
  return (half + 255) / 256 * 256;
}

Bounce::Bounce(Bounce&&) noexcept = default;

Bounce::~Bounce() {
  // As the device session does: the renderer (and its offline workers) go
  // first, then the host forgets what can never come back from it.
  renderer_.reset();
  // The host is null in a moved-from Bounce and in one whose preparation failed before the host
  // was made.
  if (host_) (void)host_->after_device_drop();
}

Result<void> Bounce::check_fault() const {
  if (const std::uint32_t code = renderer_->shared().fault(); code != 0)
    return std::unexpected("The bounce renderer stopped: " + std::string(vorn_audio_render::fault::message(code)));
  return {};
}

// The flag is read first, so a stop does no further work, and the fault check comes after the
// pump, so a fault raised during this pass ends this pass. The closing pause keeps the callers'
// loops from spinning.
Result<void> Bounce::settle_once() {
  if (stop_asked()) return std::unexpected(std::string(stopped_text));
  (void)renderer_->track_render().prepare(0);
  renderer_->engine().service();
  if (auto done = host_->pump(0.0); !done) return std::unexpected(std::move(done).error());
  if (auto done = check_fault(); !done) return std::unexpected(std::move(done).error());
  std::this_thread::sleep_for(limits_.pause);
  return {};
}

// Settles until `ready` has held, with no command pending, for `stable_passes` passes in a row;
// one pass that misses either condition starts the count again. With two passes required, the
// sequence ready, not ready, ready, ready returns on the fourth.
Result<void> Bounce::wait(const char* what, const Ready& ready) {
  const auto started = Clock::now();
  std::size_t stable = 0;
  for (;;) {
    if (auto done = settle_once(); !done) return std::unexpected(std::move(done).error());
    VORN_TRY(is_ready, ready());
    if (is_ready && host_->port().commands().pending() == 0) ++stable;
    else stable = 0;
    // Checked before success, so a pass that ends beyond the limit times out even if it would have
    // completed the count.
    if (Clock::now() - started > limits_.readiness)
      return std::unexpected("Preparing " + std::string(what) + " for the bounce timed out.");
    if (stable >= stable_passes) return {};
  }
}

// Puts each listed instrument into the host in list order and stops at the first that cannot be
// loaded or placed. Bundled definitions are tried first, so a bundled id wins over a folder of the
// same name in the installed library.
Result<void> Bounce::install_library(const std::vector<std::string>& ids, const std::optional<library::Paths>& paths) {
  std::uint64_t budget = library_bytes;
  for (const std::string& id : ids) {
    if (stop_asked()) return std::unexpected(std::string(stopped_text));
    // Instruments the host already holds are skipped, which also covers an id listed twice.
    if (host_->custom().instruments.has(id)) continue;
    const auto started = Clock::now();
    for (;;) {
      std::expected<library::load::Prepared, library::load::Failure> loaded;
      if (const auto definition = vorn_instrument::suite::suite(id)) {
        loaded = library::load::load_bundled(id, *definition, sample_rate_);
      } else if (paths) {
        loaded = library::load::load_instrument(paths->instruments / id, sample_rate_, instrument_bytes, library_bytes,
                                                budget);
      } else {
        loaded = std::unexpected(library::load::Failure{
            {vorn_instrument::library::check::Issue::make("definition.json", std::nullopt, "not installed")}, {}, false});
      }
      if (!loaded) {
        std::string message = "The song's instrument " + id + " did not load";
        if (!loaded.error().issues.empty()) message += ": " + loaded.error().issues.front().message;
        return std::unexpected(std::move(message));
      }
      // The budget is unsigned; `min` makes it stop at 0 instead of wrapping to a huge allowance.
      budget -= std::min(budget, loaded->resident_bytes());
      auto put = host_->put_library(std::move(*loaded));
      if (put) break;
      // Busy is the one refusal worth repeating: a settling pass lets the host move on before the
      // next try. The prepared instrument was moved into the refused call, so the next try loads
      // it again. Other refusals, or Busy past the installation limit, end the preparation.
      const bool busy = put.error().kind == control::library_host::PutError::Kind::Busy;
      if (!busy || Clock::now() - started >= limits_.installation)
        return std::unexpected("The song's instrument " + id + ": " + put.error().message);
      if (auto done = settle_once(); !done) return std::unexpected(std::move(done).error());
    }
  }
  return {};
}

Result<Bounce> Bounce::prepare(song::Song song, const song::Setup& setup) {
  return prepare_with(std::move(song), setup, nullptr, full_mix, std::nullopt);
}

// The order of the steps carries the dependencies: ports before the host, attachments before
// settings, instruments before the sample keys, and the document only when its piano samples are
// ready. Looping and position are set last, so the final wait covers them too.
Result<Bounce> Bounce::prepare_with(song::Song song, const song::Setup& setup, StopFlag stop, const MixSelection& mix,
                                    std::optional<control::visuals::Sender> events, const prepare::Limits& limits) {
  if (stop && stop->load(std::memory_order_relaxed)) return std::unexpected(std::string(stopped_text));
  const std::uint32_t rate = setup.sample_rate;
  if (rate < lowest_rate || rate > highest_rate) return std::unexpected(std::string(rate_text));
  // Every renderer made on this thread until the scope ends takes its noise
  // from the fixed seed; the thread's own seed comes back on every way out.
  const render::SeedScope seeded(fixed_seed);

  lp::Document document = std::move(song.document);
  // Owns everything built from here on, so each early return below tears down just what exists by
  // then.
  Bounce bounce;
  bounce.stop_ = std::move(stop);
  bounce.limits_ = limits;
  bounce.sample_rate_ = rate;
  const bool has_takes =
      std::any_of(document.layers.begin(), document.layers.end(), [](const auto& layer) { return layer.audio; });
  if (!setup.audio) {
    // A song without recorded takes needs no folder; one with takes is refused here, before a
    // renderer is built.
    if (has_takes) return std::unexpected(std::string(no_take_folder_text));
  } else {
    VORN_TRY(links, takes::Links::make(*setup.audio, document.layers));
    bounce.links_.emplace(std::move(links));
  }

  const lp::InstrumentId fill = lp::instrument_id(song.instrument.id());
  // Every track gets an instrument, with the song's own filling the gaps, so the ids collected
  // next come from a document without empty entries.
  if (document.instruments.size() < song::track_count) document.instruments.resize(song::track_count);
  for (auto& entry : document.instruments)
    if (!entry) entry = fill;
  const std::vector<std::string> ids = song::custom_ids(document);

  VORN_TRY(made, render::Renderer::with_mix(rate, render::Mix{mix}));
  bounce.renderer_ = std::make_unique<render::Renderer>(std::move(made));
  bounce.renderer_->engine().enable_offline_workers();
  auto track_port = bounce.renderer_->take_track_port();
  if (!track_port) return std::unexpected(std::string(no_tracks_text));

  // Only what plays: a parked custom (the live library keeps the ones no
  // live track uses that way) has no plan to republish, so it is loaded
  // here as a table without it would load it, never waited for as it is.
  const auto detached = setup.instruments.detached_of(ids, true);
  // The looper the song plays on lives only in a host that owns one; its
  // logs stay bounded however long the song is.
  VORN_TRY(host, control::Host::with_mode(std::move(*bounce.renderer_->take_port()),
                                          std::move(*bounce.renderer_->take_click()), rate, true, capture_seconds,
                                          true, detached));
  bounce.host_ = std::move(host);
  control::Host& h = *bounce.host_;
  h.static_mix_before_load();
  if (events) {
    if (auto done = h.attach_visual_events(std::move(*events)); !done) return std::unexpected(std::move(done).error());
  }
  if (auto done = h.attach_audio_tracks(std::move(*track_port), std::make_shared<NoInputs>()); !done) return std::unexpected(std::move(done).error());
  if (auto done = h.load_only_playing_takes(); !done) return std::unexpected(std::move(done).error());
  if (setup.clip_budget) {
    if (auto done = h.set_audio_clip_budget(*setup.clip_budget); !done) return std::unexpected(std::move(done).error());
  }
  if (bounce.links_) {
    if (auto done = h.set_audio_directory(bounce.links_->dir()); !done) return std::unexpected(std::move(done).error());
  }
  // Pad samples are read from the session's own folder, not through links.
  if (setup.audio) h.set_drum_sample_store(*setup.audio / "samples");
  if (setup.library) {
    if (auto done = h.set_library_characters(library::character_documents(*setup.library)); !done) return std::unexpected(std::move(done).error());
  }

  vorn_core::music_settings::MusicSettings settings = song.settings;
  std::optional<vorn_core::song_mix::SongMix> later_mix;
  const auto known = [](const std::string& key) { return vorn_core::instrument_catalog::by_id(key) != nullptr; };
  if (!std::all_of(settings.sounds.begin(), settings.sounds.end(), [&](const auto& e) { return known(e.first); })) {
    // The mix is taken from the full settings before the unknown sounds are erased from them; the
    // other order would lose those sounds' part of it. It is applied further down, once the
    // document that uses those instruments is in place.
    later_mix = vorn_core::song_mix::SongMix::of(settings);
    std::erase_if(settings.sounds, [&](const auto& e) { return !known(e.first); });
  }
  // The host restores settings only over the looper's published state,
  // which the looper's first tick publishes.
  if (auto done = h.loop_command(lp::Command::Tick{}); !done) return std::unexpected(std::move(done).error());
  if (auto done = h.restore_settings(std::move(settings), true); !done) return std::unexpected(std::move(done).error());

  const auto& range = song.range;
  // A range ends where it says; a whole song ends where its music does.
  bounce.end_beat_ = range ? range->second : document.music_end(song::bar_beats, true);
  // For a whole song with a drum pattern, the document is shortened to the music's end, but only
  // if that end is a whole beat, at least 1, and earlier than the present length. With a length of
  // 64, an end of 48 gives 48, while an end of 47.5 leaves 64.
  if (!range && document.drums && document.drums->mode == vorn_core::drum_machine::Mode::Pattern &&
      document.drums->has_beat() && bounce.end_beat_ >= 1.0 && bounce.end_beat_ == std::floor(bounce.end_beat_) &&
      bounce.end_beat_ < document.length)
    document.length = bounce.end_beat_;
  // Two floats a frame, for left and right: 512 floats for a chunk of 256 frames.
  bounce.scratch_.assign(2 * chunk_frames(rate), 0.0f);
  // Only a whole song gets the ten-second release tail; a range stops at its end beat.
  bounce.tail_seconds_ = range ? 0.0 : 10.0;
  if (range) bounce.range_start_ = range->first;
  bounce.bpm_ = song.bpm;

  // Must come before the sample keys are worked out, since that step looks the instruments up in
  // the host's custom table.
  if (auto done = bounce.install_library(ids, setup.library); !done) return std::unexpected(std::move(done).error());
  VORN_TRY(keys, control::Host::loop_load_sample_keys(document, song.instrument, rate, h.custom().instruments, h.suite_adopted()));
  VORN_TRY(job, h.prepare_piano_samples(keys));
  if (auto done = bounce.wait("the Piano's recordings", [&]() { return h.piano_preparation_ready(job); }); !done) return std::unexpected(std::move(done).error());
  if (!h.loop() || !h.loop()->snapshot) return std::unexpected(std::string(no_arrangement_text));
  // Read after the last wait, because the replacement has to name the arrangement and settings
  // revisions it is based on, and settling passes can run host work in between.
  const std::uint64_t revision = h.loop()->snapshot->revision;
  // `document` is moved away here; later steps ask the host for its loop document instead.
  if (auto done = h.replace_loop_document(std::move(document), revision, h.settings_revision(), song.bpm); !done) return std::unexpected(std::move(done).error());
  if (later_mix) {
    if (auto done = h.apply_song_mix(*later_mix); !done) return std::unexpected(std::move(done).error());
  }
  // The piano job is held until the new document is in, and given up only then.
  if (auto done = h.cancel_piano_preparation(job); !done) return std::unexpected(std::move(done).error());
  if (auto done = h.loop_command(lp::Command::SetLoop{false}); !done) return std::unexpected(std::move(done).error());
  if (auto done = h.loop_command(lp::Command::Locate{0.0}); !done) return std::unexpected(std::move(done).error());
  // `wait` also demands an empty command queue, so the loop and locate commands above have been
  // taken before this returns.
  if (auto done = bounce.wait("the song's instruments and takes", [&]() { return prepare::ready(h, ids); }); !done) return std::unexpected(std::move(done).error());
  const auto audio = h.audio_tracks_snapshot();
  // Collected after the wait, when the takes have settled, so a take still loading is not listed
  // as missing.
  bounce.missing_ = takes::missing_takes(h.loop_document().get(), audio ? &*audio : nullptr);
  return bounce;
}

std::array<vorn_dsp::strip::Band, 3> strip_bands() { return vorn_audio_render::mixer::strip_bands(); }

}  // namespace vorn_native_audio::bounce
