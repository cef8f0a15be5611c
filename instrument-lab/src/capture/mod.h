// The whole capture analysis behind one entry: `analyze` runs every stage in
// its fixed order on one recording, corrects the notes for the recording's
// pitch wobble, names the kind of playing, words and places the result on its
// axes, plans the room's impulse response and advises the player. The
// `CaptureReport` it returns is written as the "vorn-capture-analysis"
// document and the plain-text summary. Pure computation on the caller's
// thread; nothing is shared between calls, so analyses may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/capture/dynamics.h"
#include "instrument-lab/src/capture/modulation.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/room/room.h"
#include "instrument-lab/src/capture/room/synthesis.h"
#include "instrument-lab/src/capture/saturation.h"
#include "instrument-lab/src/capture/signal.h"
#include "instrument-lab/src/capture/stereo/stereo.h"
#include "instrument-lab/src/capture/tone.h"
#include "instrument-lab/src/capture/vibe.h"

namespace vorn_instrument_lab::capture {

struct Instrument {
  std::optional<modulation::Estimate> vibrato;
  std::vector<notes::Note> notes;
  std::string description;
  std::vector<Issue> could_not_measure;
  const char* kind = "none";  // none, monophonic_voice, single_notes, strum, chords, mixed
  double confidence = 0;
};

struct Attitude {
  tone::Tone tone;
  dynamics::Dynamics dynamics;
  saturation::Saturation saturation;
  modulation::Modulation wow_flutter;
  noise::NoiseFloor noise_floor;
  vibe::Axis clean_worn, gentle_pushed;
  std::vector<const char*> words;
  std::string description;
  std::vector<Issue> could_not_measure;
  stereo::Stereo stereo;
  double confidence = 0;
};

struct Environment {
  room::Room room;
  std::optional<room::ImpulsePlan> impulse_response;
  vibe::Axis close_far, small_vast;
  std::vector<const char*> words;
  std::string description;
  std::vector<Issue> could_not_measure;
  const char* distance = "unknown";  // unknown, close, middle, far
  double confidence = 0;
};

struct CaptureReport {
  Instrument instrument;
  Attitude attitude;
  Environment environment;
  std::vector<std::string> guidance;
  double seconds = 0;
  double analyzed_seconds = 0;
  double peak_dbfs = -300;
  std::uint64_t clipped_samples = 0;
  std::uint32_t rate = 0;
  bool stereo = false;

  vorn_base::json::Value to_json() const;
  std::string summary() const;
};

// Never fails: every shortfall of the recording is an issue, an absent value
// or advice inside the report.
CaptureReport analyze(const vorn_audio_assets::wav::Audio& audio, const AnalysisSettings& settings);

// Takes the recording's wow and flutter model out of the pitch of every note
// measured over a steady window, with the key and cents that follow.
void demodulate(std::span<notes::Note> notes, const modulation::Modulation& model);

// The kind of playing the notes' polyphony shows: none, monophonic_voice,
// single_notes, strum, chords or mixed.
const char* instrument_kind(std::span<const notes::Note> notes);

// A report holding only the source figures: peak and clipping over the whole
// input, its rate and seconds, and the seconds of `signal` that are analysed.
CaptureReport source_report(const vorn_audio_assets::wav::Audio& audio, const Signal& signal);

// The note name of a MIDI key: C4 for 60, C-1 for 0, B-2 for -1.
std::string note_name(std::int32_t key);

vorn_base::json::Value axis(const vibe::Axis& axis);
vorn_base::json::Value issues(std::span<const Issue> list);
vorn_base::json::Value modulation_json(const std::optional<modulation::Estimate>& estimate);

}  // namespace vorn_instrument_lab::capture
