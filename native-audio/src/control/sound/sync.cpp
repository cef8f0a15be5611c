// Keeping the installed sounds in step each control tick: the document's
// sound, the instruments and their versions, the racks, the macros, the
// timed document write, the shared plan chains, cut side-chain keys and the
// mixer's beat grid.
#include <cmath>
#include <string>
#include <utility>

#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace ar = vorn_audio_render;
using sound::Field;
using sound::SoundTarget;
using vorn_instrument::set::InstrumentSet;

namespace {

// Both sentences that sync_key_cut writes contain this text, which is how it later recognises the
// notice as its own. Rewording one of them without this constant would leave the notice standing
// after the cut ends.
constexpr std::string_view key_cut_mark = "cannot hear the track it listens to";
// Compared as a prefix of an installation's error, so it has to match how that error begins; a
// match keeps the track out of the failure record and lets the next tick try again.
constexpr std::string_view queue_full_head = "Control queue full;";

std::optional<sound::Axes> home_of(const vorn_instrument::compile::CompiledInstrument& instrument, Field field) {
  if (!instrument.chain) return std::nullopt;
  const auto* info = instrument.chain->field(field);
  if (info == nullptr) return std::nullopt;
  return sound::Axes{info->x, info->y};
}

}  // namespace

// The changed document is adopted before anything else, so the track comparisons below already see
// its sound; a failed adoption ends the tick there. One reading of the plays then serves both the
// instrument fields and the installations.
Result<> Host::sync_sound() {
  if (stopped()) return {};
  if (document_changed()) {
    if (auto adopted = adopt_sound(*stored_sound()); !adopted) return adopted;
  }
  VORN_TRY(plays, track_plays());

  // What each track's instrument carries of its own; compared in place so
  // that an unchanged tick builds nothing.
  bool fields_changed = false;
  bool any_custom = false;
  for (const auto& play : plays) any_custom = any_custom || play.choice.custom() != nullptr;
  const lf::TrackKind midi = lf::TrackKind::Midi;
  const auto* publication = loop_open() && loop_->publication ? &*loop_->publication : nullptr;
  // Without an open, published loop no track counts as audio, nor does one beyond the published
  // tracks.
  const auto audio = [&](std::size_t t) {
    return publication != nullptr && t < publication->tracks.size() && publication->tracks[t].kind != midi;
  };
  std::array<std::optional<sound::InstrumentFields>, sound::track_count> next{};
  // Runs once to compare and, if something differs, a second time to fill `next`. The flag is only
  // ever raised, so the second pass cannot undo what the first found.
  const auto read_fields = [&](const InstrumentSet& set, bool build) {
    for (std::size_t t = 0; t < plays.size(); ++t) {
      const std::string* id = plays[t].choice.custom();
      const auto* custom = id != nullptr && !audio(t) ? set.custom(*id) : nullptr;
      const auto& had = sound_host_.instrument_fields[t];
      // An audio track, a track without a custom instrument and an id the set does not hold all
      // end here: the slot in `next` stays empty, and a change is noted only if something was
      // recorded before.
      if (custom == nullptr) {
        fields_changed = fields_changed || had.has_value();
        continue;
      }
      const auto attitude = home_of(custom->instrument, Field::Attitude);
      const auto environment = home_of(custom->instrument, Field::Environment);
      fields_changed = fields_changed || !had || had->instrument != *id || had->attitude != attitude ||
                       had->environment != environment;
      if (build) next[t] = sound::InstrumentFields{*id, attitude, environment};
    }
  };
  if (any_custom) {
    custom_.instruments.read([&](const InstrumentSet& set) { read_fields(set, false); });
    if (fields_changed) custom_.instruments.read([&](const InstrumentSet& set) { read_fields(set, true); });
  } else {
    // With no custom instrument in play the set is not read; `next` stays empty, so a leftover
    // record is the one thing that can differ.
    for (const auto& had : sound_host_.instrument_fields) fields_changed = fields_changed || had.has_value();
  }
  if (fields_changed) {
    sound_host_.instrument_fields = std::move(next);
    ++sound_host_.revision;
  }

  // A track that fails to install is told on the panel and does not hold
  // up the tracks after it or the steps that follow; the first failure is
  // the step's answer once everything else ran.
  std::optional<std::string> failure;
  for (std::size_t t = 0; t < sound::track_count; ++t) {
    const sound::Installed installation = installation_of(vorn_base::TrackIndex{t}, plays);
    const auto& recorded = sound_host_.installed[t];
    const bool something = installation.body_copy || installation.rack || sound_host_.track_chains[t] ||
                           sound_host_.song.tracks[t].shapes_sound();
    // A track with nothing to install is skipped, except when its last installation had a rack:
    // taking out the last unit must still lead to one more installation.
    if (!something && !(recorded && recorded->rack)) continue;
    if (recorded && *recorded == installation) continue;
    // Failing again on the same inputs every tick would only rebuild the
    // chain for nothing.
    if (const auto& failed = sound_host_.failed[t];
        failed && failed->installation == installation && failed->sound == sound_host_.song.tracks[t] &&
        failed->characters == sound_host_.characters_revision)
      continue;
    // With no room in the queue nothing is built and no failure is recorded, so the track comes up
    // again next tick.
    if (port_.commands().available() == 0) continue;
    const lf::TrackSound copy = sound_host_.song.tracks[t];
    const vorn_base::TrackIndex track{t};
    auto built = build_track_with(track, copy, true);
    if (!built) {
      sound_host_.notice = "Track " + std::to_string(t + 1) + ": " + built.error();
      ++sound_host_.revision;
      // The second attempt differs only in the last argument. If it installs, the notice from the
      // first refusal stays on the panel; if it fails too, the later error replaces that notice.
      built = build_track_with(track, copy, false);
    }
    Result<> done =
        built ? install_track(track, std::move(*built)) : Result<>(std::unexpected(std::move(built.error())));
    if (done) {
      ++sound_host_.revision;
      continue;
    }
    sound_host_.notice = "Track " + std::to_string(t + 1) + ": " + done.error();
    ++sound_host_.revision;
    // A full queue frees up by itself; anything else waits for a change.
    if (!done.error().starts_with(queue_full_head))
      sound_host_.failed[t] = sound::SoundHost::Failed{installation, copy, sound_host_.characters_revision};
    if (!failure) failure = std::move(done.error());
  }
  // A track's failure outranks the error of a later step. It is moved out, so this may be called
  // only on the way out.
  const auto finish = [&](Result<> r) -> Result<> {
    if (failure) return std::unexpected(std::move(*failure));
    return r;
  };

  if (auto r = sync_track_sound_macros(); !r) return finish(std::move(r));
  // A write that is not due yet stays pending, and the steps after it run regardless.
  if (sound_host_.document_due && now() >= *sound_host_.document_due)
    if (auto r = sound_document_now(); !r) return finish(std::move(r));
  if (auto r = sync_plan_chains(); !r) return finish(std::move(r));
  sync_key_cut();
  return finish(sync_beat());
}

// Recomputes each chain's macros from the custom instrument and the track's live controls, and
// sends updates only where set_body_macros answers true. A failed send does not stop the remaining
// tracks; the first error is returned at the end.
Result<> Host::sync_track_sound_macros() {
  std::optional<std::string> first;
  for (std::size_t t = 0; t < sound::track_count; ++t) {
    auto& chain = sound_host_.track_chains[t];
    if (!chain || !chain->macros) continue;
    const auto& saved = sound_host_.song.tracks[t].controls;
    const auto macros = custom_.instruments.read([&](const InstrumentSet& set) -> std::optional<vorn_instrument::chain::Macros> {
      const auto* custom = set.custom(chain->macros->instrument);
      // When the set no longer holds the instrument, the chain keeps the macros it has.
      if (custom == nullptr) return std::nullopt;
      return vorn_sound_core::controls::controls_on_track(custom->id, custom->instrument, saved).macros;
    });
    if (!macros || !chain->set_body_macros(*macros)) continue;
    if (auto r = send_sound_updates(SoundTarget::track(t)); !r && !first) first = std::move(r.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Compares records without building or sending anything, and answers false at the first track
// whose record is missing or differs from what installation_of gives now.
Result<bool> Host::track_sounds_settled() {
  VORN_TRY(plays, track_plays());
  for (std::size_t t = 0; t < sound::track_count; ++t) {
    const sound::Installed installation = installation_of(vorn_base::TrackIndex{t}, plays);
    const bool something = installation.body_copy || installation.rack || sound_host_.track_chains[t] ||
                           sound_host_.song.tracks[t].shapes_sound();
    if (!something) continue;
    const auto& recorded = sound_host_.installed[t];
    if (!recorded || !(*recorded == installation)) return false;
  }
  return true;
}

Result<> Host::set_library_characters(std::span<const vorn_base::json::Value> documents) {
  if (auto r = sound_host_.set_characters(documents); !r) return r;
  if (document_changed()) return adopt_sound(*stored_sound());
  // The live sound with the document's choices: a character an earlier
  // adoption had to drop may be there now.
  lf::SongSound candidate = sound::six_tracks(sound_host_.stored);
  for (std::size_t t = 0; t < sound::track_count; ++t) candidate.tracks[t].controls = sound_host_.song.tracks[t].controls;
  if (sound::same_sound(candidate, sound_host_.song)) return {};
  // Put back whether or not the adoption succeeds, so `stored` goes on describing the document and
  // not the candidate with its live controls.
  lf::SongSound kept = sound_host_.stored;
  auto adopted = adopt_sound(std::move(candidate));
  // The document still holds what it held.
  sound_host_.stored = std::move(kept);
  return adopted;
}

void Host::sync_key_cut() {
  const auto word = static_cast<std::uint32_t>(port_.shared()->key_cycles.load(std::memory_order_acquire));
  // Acts on a change of the word only, so a lasting cut does not overwrite later notices each
  // tick.
  if (word == sound_host_.key_cut) return;
  sound_host_.key_cut = word;
  if (word == 0) {
    if (sound_host_.notice && sound_host_.notice->find(key_cut_mark) != std::string::npos) {
      sound_host_.notice.reset();
      ++sound_host_.revision;
    }
    return;
  }
  std::string names;
  // Bits 21 to 26 stand for tracks 1 to 6: a word with bits 21 and 23 set gives "Track 1, Track
  // 3". A non-zero word with none of them set falls to the general sentence below.
  for (std::uint32_t t = 0; t < sound::track_count; ++t)
    if (word & (1u << (21 + t))) names += (names.empty() ? "Track " : ", Track ") + std::to_string(t + 1);
  if (!names.empty()) {
    sound_host_.notice = names + ": the attitude cannot hear the track it listens to while that track plays through it.";
  } else {
    sound_host_.notice =
        "An instrument's attitude cannot hear the track it listens to while that track plays through it.";
  }
  ++sound_host_.revision;
}

// The looper's beat comes first, then the running click; with neither, the grid is switched off
// once. The record changes only after a successful send, so a refused command is tried again next
// tick.
Result<> Host::sync_beat() {
  const double frames = static_cast<double>(port_.shared()->position.load(std::memory_order_acquire));
  const double rate = static_cast<double>(sample_rate_);
  std::optional<double> beat;
  // A looper that never published has no beat to give.
  if (loop_ && loop_->publication) {
    VORN_TRY(asked, loop_beat());
    beat = asked;
  }
  const double loop_tempo = loop_open() ? loop_->tempo : 100.0;
  double tempo = 0.0;
  double anchor = 0.0;
  if (beat) {
    tempo = loop_tempo;
    // Truncation keeps the sign, so a beat of -0.25 gives -0.25 and becomes 0.75.
    double fraction = *beat - std::trunc(*beat);
    if (fraction < 0) fraction += 1.0;
    // The time in seconds at which the current beat began: at frame 96000, rate 48000, tempo 120
    // and half a beat in, 2 - 0.25 = 1.75.
    anchor = frames / rate - fraction * 60.0 / tempo;
  } else if (click_host_.running) {
    const auto grid = demo_.beat_grid();
    tempo = grid ? std::get<1>(*grid) : loop_tempo;
    anchor = click_host_.next_tick;
  } else {
    if (!sound_host_.beat_grid) return {};
    if (auto r = send_mixer(ar::mixing::BeatGrid{true, 0.0, 0.0}); !r) return r;
    sound_host_.beat_grid.reset();
    return {};
  }
  // The anchor is in seconds up to here and in frames from here on.
  const auto grid = vorn_dsp::mixer::BeatGrid::create(rate, tempo, anchor * rate);
  const auto& stored = sound_host_.beat_grid;
  bool unchanged = !grid && !stored;
  if (grid && stored && std::abs(grid->frames_per_beat - stored->frames_per_beat) < 1e-6) {
    // Offsets whole beats apart describe the same grid, so only the distance to the nearest whole
    // beat counts. At 24000 frames per beat and rate 48000, offsets 0 and 48000 match; 12 frames
    // off is 0.25 ms and passes, 48 frames is 1 ms and is sent. Comparing with the last grid sent
    // keeps small drifts from adding up unnoticed.
    const double beats = (stored->offset - grid->offset) / grid->frames_per_beat;
    const double off = std::abs(beats - std::round(beats));
    unchanged = off * grid->frames_per_beat / rate < 0.0005;
  }
  if (unchanged) return {};
  const ar::mixing::BeatGrid command = grid ? ar::mixing::BeatGrid{false, grid->offset, grid->frames_per_beat}
                                            : ar::mixing::BeatGrid{true, 0.0, 0.0};
  if (auto r = send_mixer(command); !r) return r;
  sound_host_.beat_grid = grid;
  return {};
}

}  // namespace vorn_native_audio::control
