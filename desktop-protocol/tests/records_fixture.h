// One filled and one empty instance of every record the host writes, for the
// tests that hold both writers to one document and to the tables' key order.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json_writer.h"
#include "desktop-protocol/src/events/events.h"
#include "desktop-protocol/src/exports/film_job.h"
#include "desktop-protocol/src/exports/progress.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop-protocol/src/sound/sound.h"
#include "desktop-protocol/src/state/audio.h"
#include "desktop-protocol/src/state/health.h"
#include "desktop-protocol/src/state/library.h"
#include "desktop-protocol/src/state/music.h"
#include "desktop-protocol/src/state/songs.h"

namespace vorn_desktop_protocol::fixture {

// JSON has no spelling for these two numbers. Records that carry them take the writers down the
// path for values that are not finite.
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

// The writer puts its output into s, so s is complete only after write::scalar has returned.
template <typename T>
std::string text_of(const T& record) {
  std::string s;
  vorn_base::json::TextWriter out(s);
  write::scalar(out, record);
  return s;
}

// Runs the same write::scalar call as text_of, but against the writer that builds a value. Dumping
// this result and comparing it with text_of for the same record shows whether the two writers
// agree. take() comes last because it hands over the finished value.
template <typename T>
vorn_base::json::Value value_of(const T& record) {
  vorn_base::json::ValueWriter out;
  write::scalar(out, record);
  return out.take();
}

// Puts a filled instrument next to a default one, so one document shows the same keys with and
// without content.
inline LibraryState library() {
  LibraryState l;
  l.revision = 3;
  l.root = "/home/u/Library";
  LibraryInstrument i;
  i.id = "keys";
  i.name = "Keys";
  i.words = {"warm"};
  i.status = LibraryStatus::Ready;
  i.errors.push_back({"definition.json", "$", "Broken."});
  i.generation = 2;
  // A load time that is not a number, to be written among ordinary ones.
  i.load_seconds = nan;
  // The members are given by position, so reordering ControlReadout or the control record changes
  // what this means or stops it compiling. This control has end labels and a readout; the next has
  // neither.
  i.controls.push_back(
      {"pad_x", "Tone", 0.5, std::array<std::string, 2>{"Dark", "Bright"}, ControlReadout{0, 100, "%", false}});
  i.controls.push_back({"k1", "Drive", 0, std::nullopt, std::nullopt});
  // The list takes a copy of i, so i must be complete by now; a later change to it would not reach
  // the state.
  l.instruments = {i, LibraryInstrument{}};
  l.characters.push_back({"tape", SoundField::Attitude, "Tape", "Worn tape.", {}, {}});
  l.notice = LibraryNotice{1, "An instrument left the library."};
  return l;
}

inline AudioState audio() {
  AudioState a;
  // The resize has to come before tracks[1] is touched. Only that track is changed, so the other
  // five are written with their defaults.
  a.tracks.resize(6);
  a.tracks[1].kind = vorn_core::loop_format::TrackKind::Audio;
  a.tracks[1].source = AudioSource::Mono2;
  a.tracks[1].gain_db = -3.5;
  a.input.devices.push_back({"hw:1", "Interface", true, std::nullopt});
  a.input.pair = std::array<std::uint32_t, 2>{1, 2};
  a.latency.input_ms = 4.5;
  // The infinite number sits in a take that is otherwise ready, and the recovered take below
  // leaves its last two members empty.
  a.takes.push_back({"t1", AudioTakeState::Ready, inf, 48000, 2, 1, true, false, std::nullopt});
  a.recovered.push_back({"t0", 2.5, std::nullopt, std::nullopt});
  return a;
}

inline sound::SoundState sound_state() {
  sound::SoundState s;
  s.characters.push_back({"tape", SoundField::Environment, "Tape", "", {}, {0.25, 1}, true});
  // Only index 2 is filled; the remaining entries keep their defaults, so filled and unfilled
  // entries appear side by side.
  s.instrument_fields[2] = {"keys", std::array<double, 2>{0.5, 0.5}, std::nullopt};
  return s;
}

// One field and one parameter are enough to reach both nested lists. The parameter's value is NaN,
// and the members not set here keep their defaults.
inline sound::SoundDescription description() {
  sound::SoundDescription d;
  d.track = 0;
  d.fields.push_back({SoundField::Attitude, "tape", std::nullopt, "Worn.", {"a"}, {0, 1}, {0.5, 0.5}});
  sound::SoundParameter p;
  p.id = "attitude.deck.wow";
  p.value = nan;
  p.band = 2;
  d.parameters.push_back(p);
  return d;
}

// An opening song, a running export and an ended one are set together so that each nested record
// is written. The running export has done 1 of 6 renders; the ended one carries a receipt and
// leaves the optional member after it empty.
inline SongsState songs() {
  SongsState s;
  s.opening = SongOpening{"a", "b", SongStep::Swapped};
  s.export_progress = exports::ExportProgress{exports::ExportKind::Stems,   "Mix", exports::ExportPhase::Rendering, 0.5,
                                              exports::ExportRenders{1, 6}, 1.7e12};
  s.ended = exports::ExportEnded{4,
                                 exports::ExportKind::Wav,
                                 "Mix",
                                 exports::ExportOutcome::Finished,
                                 exports::ExportReceipt{exports::ExportKind::Wav, "/m/Mix.wav", "m", 12.5, 2},
                                 std::nullopt,
                                 1,
                                 3.25};
  return s;
}

// One pad for each of two source alternatives: Synth, which is given no members, and Sample, which
// is given three.
inline DrumSamplesState drum_samples() {
  DrumSamplesState d;
  d.pads.push_back({DrumPadSource::Synth{}});
  d.pads.push_back({DrumPadSource::Sample{"kick.wav", false, true}});
  d.importing = {3, 7};
  return d;
}

inline MusicState music() {
  MusicState m;
  m.initialized = true;
  // The preferences are derived from default settings by preferences_of, so they follow those
  // defaults instead of repeating them here.
  m.preferences = preferences_of(vorn_core::music_settings::MusicSettings{});
  m.piano.error = "The piano samples could not be read.";
  // The parse result is read at once, so the literal must stay valid JSON. The same holds for the
  // clipboard of accepted_edit.
  m.scene = *vorn_base::json::parse(R"({"lights":[1,2]})");
  return m;
}

inline LoopData loop() {
  LoopData l;
  l.notes.emplace_back();
  l.regions.emplace_back();
  // Only the list at index 3 gets a take, so the nested lists are seen both empty and filled.
  l.takes[3].emplace_back();
  l.instruments = {std::string("keys"), std::nullopt};
  // Five finite numbers and a NaN in one array show that the odd value must keep its place among
  // the others.
  l.quantize = {0.25, 0, 0, 0, 0, nan};
  l.document = vorn_core::loop_format::LoopData{};
  return l;
}

// Sets the revision and the reason only. The selection, region and clipboard stay as a new receipt
// has them, in contrast to accepted_edit.
inline EditReceipt refused_edit() {
  EditReceipt e;
  e.revision = 9;
  e.refusal = EditRefusal::Revision;
  return e;
}

inline EditReceipt accepted_edit() {
  EditReceipt e;
  e.revision = 10;
  e.accepted = true;
  // Holds a whole and a fractional number, as the writers must spell both from the same type.
  e.selection = std::vector<double>{1, 2.5};
  e.region = std::optional<std::uint64_t>{};
  e.clipboard = *vorn_base::json::parse(R"({"regions":[]})");
  return e;
}

}  // namespace vorn_desktop_protocol::fixture
