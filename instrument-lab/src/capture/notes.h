// One note per onset event: its pitch, simultaneous pitches, velocity,
// timbre, polyphony and, for a clean single note, a sample stretch with an
// optional sustain loop; and the selections the capture fit makes over a note
// list. `analyze` is pure computation on the caller's thread; its only output
// besides the notes is the debug sink's contour lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/pitch.h"
#include "instrument-lab/src/capture/signal.h"
#include "instrument-lab/src/phrase.h"

namespace vorn_instrument_lab::capture::notes {

enum class Polyphony { single, monophonic_voice, chord, strum, unclear };

const char* polyphony_name(Polyphony p);

struct NotePitch {
  double hz = 0;
  double cents = 0;
  double confidence = 0;
  double spread_cents = 0;
  std::int32_t key = 0;

  // Key and cents from the final frequency.
  static NotePitch at(double hz, double confidence, double spread_cents);
};

struct NoteTimbre {
  std::vector<pitch::Partial> partials;  // db relative to the strongest
  double inharmonicity = 0;
  double attack_centroid_hz = 0;
  double centroid_hz = 0;
  double decay_db_per_s = 0;  // NaN when not measured
  std::optional<double> t60_s;
};

struct NoteLoop {
  double start_s = 0;  // own-rate sample position / own rate
  double end_s = 0;
  double correlation = 0;
  double crossfade_s = 0.02;
};

struct NoteSample {
  double start_s = 0;
  double end_s = 0;
  double fade_in_s = 0;
  double fade_out_s = 0;
  std::int32_t root_key = 0;
  double cents = 0;
  std::string ends_in;  // noise_floor, next_note, end_of_file
  double decayed_db = 0;
  std::optional<double> bleed_db;
  std::optional<NoteLoop> loop;
  std::optional<std::string> not_loopable;
};

struct Note {
  std::uint64_t index = 0;
  std::vector<double> attacks;
  double onset_s = 0;
  double start_s = 0;
  double peak_s = 0;
  double peak_db = 0;
  double attack_s = 0;
  double strength = 0;
  double end_s = 0;
  double velocity = 0;
  Polyphony polyphony = Polyphony::unclear;
  std::optional<NotePitch> pitch;
  std::optional<std::pair<double, double>> steady_window;
  std::vector<double> pitches_hz;
  double harmonic_share = 0;
  std::optional<NoteTimbre> timbre;
  std::optional<NoteSample> sample;
  std::optional<std::string> why_no_sample;
};

// `floor_db` is the noise floor when it is clean, else -infinity.
std::vector<Note> analyze(const Signal& signal, std::span<const onsets::Event> events, const AnalysisSettings& settings,
                          double floor_db);

// What the sample search reads besides the note itself.
struct SampleContext {
  const Signal& signal;
  std::span<const double> level;  // dB per 10 ms
  double floor_db;
  double next_s;        // the next event's start_s, or the duration
  bool has_next;
  double previous_peak_s;  // NaN for the first note
  bool first;
};

// Fills `note.sample` (and maybe `why_no_sample`) for a clean single note with a pitch.
void find_sample(Note& note, const SampleContext& context);

// The capture fit's selections over a note list.
std::vector<const Note*> with_sample(std::span<const Note> notes);
std::vector<std::int32_t> root_keys(std::span<const Note> notes);
std::vector<const Note*> of_key(std::span<const Note> notes, std::int32_t key);
std::vector<phrase::Note> replay(std::span<const Note> notes, std::span<const double> release_times, bool ignore_releases);

// Every note with a sample, in order, handed to the fit's matching step; the
// notes it matches are kept with their match.
template <class Match>
auto matching(std::span<const Note> notes, Match&& match) {
  using Found = std::decay_t<decltype(*match(std::declval<const Note&>()))>;
  std::vector<std::pair<const Note*, Found>> out;
  for (const Note* n : with_sample(notes))
    if (auto m = match(*n)) out.emplace_back(n, std::move(*m));
  return out;
}

}  // namespace vorn_instrument_lab::capture::notes
