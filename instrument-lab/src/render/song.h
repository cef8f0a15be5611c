// The song render driver: a lead instrument playing a phrase, an optional
// environment character over the mix and audio takes on song tracks, rendered
// offline on the calling thread through the real-time renderer (its voices
// also on the renderer's helpers when the song asks for them). Every song
// time is shifted by a 0.1 s pre-roll that is cut from the result; the same
// song always gives the same samples (the noise comes from a fixed seed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "audio-render/src/output/guard_placement.h"
#include "base/src/json.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "audio-assets/src/wav.h"
#include "instrument/src/chain/controls.h"
#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_instrument_lab::render {

inline constexpr double pre_roll = 0.1;
inline constexpr double look_ahead = 0.04;
inline constexpr double earliest_start = 0.002;
// How many blocks a stopped voice is given to hand its slot back.
inline constexpr std::size_t stop_blocks = 8;

// `count` numbers in [0, 1) from the fixed-seed xorshift every render starts from.
std::vector<double> uniforms(std::size_t count);

struct TrackAudio {
  std::optional<phrase::Axes> attitude_axes;
  std::optional<phrase::Axes> environment_axes;
  phrase::Named parameters;
  std::optional<vorn_base::json::Value> sound;
  vorn_audio_assets::wav::Audio take;
  std::uint64_t track = 0;
  double start = 0.0;  // song seconds of the first frame
};

struct Environment {
  std::string character;
  std::optional<phrase::Axes> axes;
};

struct Lead {
  Definition definition;
  phrase::Phrase phrase;
};

struct Song {
  std::optional<std::uint64_t> instrument_track;  // absent: the instrument's own channel
  std::optional<Environment> environment;
  std::vector<TrackAudio> audio;
  std::optional<Lead> lead;
  double audio_tail = 2.0;
  std::uint32_t rate = 48000;
  // Voices rendered on helper threads beside the calling one, as many as
  // half the cores this process may run on (the same samples either way).
  bool helpers = false;
  // With helpers, the threads the voices render on, the calling one among
  // them; 0 leaves it to the cores.
  std::size_t threads = 0;
  // The mixer's output guard of each block on a thread of its own while the
  // next block renders, where the process may run on two cores or more (the
  // same samples either way).
  bool guard_stage = false;
  // Each block's mix (buses, chains, room, output guard) on a thread of its
  // own while the voices of the next block render, where the process may run
  // on two cores or more; takes the guard stage's place (the same samples
  // either way).
  bool mix_stage = false;
  // Which of the mix stage's threads runs the output guard.
  vorn_audio_render::output::GuardPlacement guard_placement = vorn_audio_render::output::GuardPlacement::adaptive;
};

struct RenderedSong {
  std::vector<float> left, right;  // the host's capture itself, its pre-roll cut in place
  std::uint64_t bus = 0;        // the plan's bus, or the built-in's number
  std::uint64_t unapplied = 0;  // acknowledgements that were not Ok
  std::uint64_t most_voices = 0;  // the most renderer voices in use at once
  std::uint64_t staged_blocks = 0;  // blocks whose output guard (or whole mix) ran on a stage
  std::uint64_t staged_waits = 0;   // times the render slept for a block still in its guard
  std::uint64_t mix_thread_guards = 0;  // the mix stage's blocks whose guard ran on its mix thread
  std::uint32_t rate = 48000;
  // A custom instrument's chain parameters as the phrase set them, before any
  // automation moved them.
  std::optional<std::vector<vorn_instrument::chain::ParameterState>> parameters;
};

// What the song's lead plays: its definition, or the silent glass under a
// song of takes only.
const Definition& lead_definition(const Song& song);

// `instrument` is `lead_definition(song)` compiled; the song never compiles it again.
std::expected<RenderedSong, std::string> render_song(const Song& song,
                                                     const vorn_instrument::compile::CompiledInstrument& instrument,
                                                     const std::filesystem::path& samples,
                                                     const std::optional<std::filesystem::path>& folder);

}  // namespace vorn_instrument_lab::render
