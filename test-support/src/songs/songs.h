// Small songs for the export tests, built as the loop record the song files
// hold: a built-in synth track, a drum pattern, a track of a suite
// instrument, an audio take (a 440 Hz sine made with sox, and its
// companion), an empty song, drums alone, and a song with a soloed track.
// Every song is 6 tracks wide and 8 beats long unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"
#include "test-support/src/temp_folder.h"

namespace vorn_test::songs {

namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;

inline constexpr const char* synth_instrument = "glass";
inline constexpr const char* suite_instrument = "vorn-bass";
inline constexpr const char* take_id = "take-440";
inline constexpr double take_hz = 440.0;

inline lf::LoopData blank(double length = 8.0) {
  lf::LoopData loop;
  loop.version = 8;
  loop.length = length;
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

// Quarter notes from beat 0, one per beat, climbing from `midi`.
inline lf::Layer notes(double track, double midi, int count, double from = 0.0) {
  lf::Layer layer;
  layer.track = track;
  for (int i = 0; i < count; ++i)
    layer.notes.push_back(lf::LoopNote{static_cast<double>(i + 1), from + i, 0.5, midi + i, 0.8, std::nullopt});
  return layer;
}

// A kick on every beat of a one-bar pattern (sixteen sixteenth steps).
inline dm::DrumMachine four_on_the_floor() {
  dm::DrumMachine drums;
  dm::Pattern pattern = dm::Pattern::make(0);
  pattern.lanes.resize(dm::lane_count);
  for (std::uint8_t at = 0; at < 16; at += 4) {
    dm::Step step;
    step.at = at;
    step.velocity = 1.0;
    pattern.lanes[0].put(step);
  }
  drums.store(pattern);
  return drums;
}

inline lf::LoopData synth_track() {
  lf::LoopData loop = blank();
  loop.instruments[0] = synth_instrument;
  loop.layers.push_back(notes(0, 60, 4));
  return loop;
}

inline lf::LoopData drum_pattern() {
  lf::LoopData loop = synth_track();
  loop.drums = four_on_the_floor();
  return loop;
}

// Two tracks of the same suite instrument and one built-in one.
inline lf::LoopData custom_track() {
  lf::LoopData loop = blank();
  loop.instruments[0] = synth_instrument;
  loop.instruments[1] = suite_instrument;
  loop.instruments[3] = suite_instrument;
  loop.names = std::vector<std::optional<std::string>>(6);
  (*loop.names)[3] = "Bass Line";
  loop.layers.push_back(notes(1, 40, 4));
  loop.layers.push_back(notes(0, 60, 2));
  loop.layers.push_back(notes(3, 43, 2, 4.0));
  return loop;
}

// The take on track 2 from beat `at`, playing for `beats`.
inline lf::Layer take_layer(const std::string& id, double at, double beats, std::optional<bool> active = {}) {
  lf::Layer layer;
  layer.track = 2;
  layer.audio = lf::AudioClip{id, at};
  layer.span = lf::Span{at, at + beats};
  layer.active = active;
  return layer;
}

inline lf::LoopData audio_take(const std::string& id = take_id) {
  lf::LoopData loop = synth_track();
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(take_layer(id, 2.0, 2.0));
  return loop;
}

// No layers and a drum machine without a beat: the loop reader takes it,
// but nothing plays.
// Kicks on every beat and, from beat 4, the take for two beats (a second
// at 120 BPM): what the pitch and onset checks of an export read.
inline lf::LoopData take_with_drums(const std::string& id = take_id) {
  lf::LoopData loop = blank();
  loop.drums = four_on_the_floor();
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(take_layer(id, 4.0, 2.0));
  return loop;
}

inline lf::LoopData empty_song() {
  lf::LoopData loop = blank(4.0);
  loop.drums = dm::DrumMachine{};
  return loop;
}

inline lf::LoopData drums_only() {
  lf::LoopData loop = blank(4.0);
  loop.drums = four_on_the_floor();
  return loop;
}

inline lf::LoopData soloed_track() {
  lf::LoopData loop = custom_track();
  loop.soloed[1] = true;
  return loop;
}

// The song file's value: the loop record with "bpm" and, when given, "mix".
inline vorn_base::json::Value saved(const lf::LoopData& loop, std::optional<vorn_base::json::Value> bpm = {},
                                    std::optional<vorn_base::json::Value> mix = {}) {
  vorn_base::json::Value value = lf::to_value(loop);
  if (bpm) vorn_base::json::set(value, "bpm", *bpm);
  if (mix) vorn_base::json::set(value, "mix", *mix);
  return value;
}

// A mono float take of `seconds` of a 440 Hz sine at half scale in
// `folder`, with its companion unless `companion` is false.
inline ::testing::AssertionResult write_take(const std::filesystem::path& folder, const std::string& id = take_id,
                                             double seconds = 1.0, std::uint32_t rate = 48000, bool companion = true) {
  std::filesystem::create_directories(folder);
  auto made = shell("sox -n -r " + std::to_string(rate) + " -c 1 -e floating-point -b 32 " +
                    quoted(folder / (id + ".wav")) + " synth " + std::to_string(seconds) + " sine " +
                    std::to_string(take_hz) + " vol 0.5");
  if (!made) return made;
  if (companion) write_file(folder / (id + ".json"), R"({"drift":1.0})");
  return ::testing::AssertionSuccess();
}

}  // namespace vorn_test::songs
