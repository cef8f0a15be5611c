// How an instrument sounds to a player, as numbers: its velocity curve at
// key 60, its level, a chord's and a phrase's peak against the output guard's
// knee, what its note-off leaves above 8 kHz, a note of duration 0 beside a
// 10 ms one, its level and centroid at the two ends of the brightness
// control, how an 8 s note dies away, how its tail ends, the most voices a
// pedal-held passage takes, the tone of a strike by octave bands, and its keyboard
// from one key under the grand's range to one above it; a string section's
// velocity steps, width and components off the harmonic series; a drum
// kit's pads and a beat. The voicing tool tabulates these beside
// FluidSynth's; the tests hold every shipped instrument to them. Runs on the
// caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"

namespace vorn_instrument_lab::voicing {

// The velocities of the curve, in order.
inline constexpr std::array<double, 4> velocities{0.2, 0.5, 0.8, 1.0};
// Where the output guard starts to bend a sample (dBTP of 0.7).
inline constexpr double guard_knee_db = -3.098;

// The families' least rise in loudness from velocity 0.2 to 1.0.
enum class Dynamic : std::uint8_t { None, Piano, ElectricPiano, Other };
double least_rise(Dynamic dynamic) noexcept;

struct Measures {
  std::array<std::optional<double>, 4> velocity_lufs;  // key 60, 1 s, at `velocities`
  std::optional<double> zero_velocity_lufs;
  double chord_peak = -200.0;   // dBTP: five notes at 0.7
  double phrase_peak = -200.0;  // dBTP: four bars of chords at 0.6 and a melody at 0.7-0.8
  // dB: the power above 8 kHz in the 20 ms after a 1 s note's release,
  // against the note's own power while held.
  std::optional<double> note_off;
  // dB: the same power after the release against the power above 8 kHz in
  // the held note's last 20 ms (`key_up_db`): a key-up louder in its highs
  // than the note it ends.
  std::optional<double> key_up;
  // dBFS: where the 0.8 note's tail stops short (`tail_cut_db`), -200 when
  // it dies away by itself.
  double tail_cut = -200.0;
  double zero_peak = -200.0;   // dBFS: a note of duration 0 at 0.8
  double short_peak = -200.0;  // dBFS: a 10 ms note at 0.8
  std::optional<double> brightness_0_lufs;
  std::optional<double> brightness_4_lufs;
  // Hz: the 0.8 note's mean spectral centroid at brightness 0 and 4.
  std::optional<double> brightness_0_centroid;
  std::optional<double> brightness_4_centroid;
  // dB: an 8 s note's level in its last half second against its second.
  std::optional<double> hold_db;
  // The most renderer voices in use at once on `pedalled`.
  std::uint64_t pedalled_voices = 0;
  std::uint64_t refused_notes = 0;
  bool takes_brightness = false;
};

// How long the held note of `hold_db` lasts.
inline constexpr double hold_seconds = 8.0;

// The keys of the keyboard measure, the piano's range and one key either side.
inline constexpr std::array<double, 10> range_keys{20, 21, 36, 48, 60, 72, 84, 96, 108, 109};
inline constexpr double loud_key = 36.0;

struct KeyRange {
  std::array<std::optional<double>, 10> lufs;      // one 1 s note at 0.8 on each of `range_keys`
  std::array<std::optional<double>, 10> note_off;  // dB, as `Measures::note_off`, of those notes
  double loud_peak = -200.0;                        // dBTP: `loud_key` at 1.0
  std::optional<double> loud_note_off;             // its note-off
  std::optional<double> loud_fundamental;          // its fundamental in Hz, as the report finds it
  std::uint64_t refused_notes = 0;
};

// The keys of the five-note chord.
inline constexpr std::array<double, 5> chord_keys{48, 55, 60, 64, 67};

// The phrases the measures play.
phrase::Phrase single(double velocity, double duration, std::uint32_t rate);
phrase::Phrase chord(std::uint32_t rate);
phrase::Phrase four_bars(std::uint32_t rate);
// Eight bars of sixteenths at 120 bpm over four chords, held a sixteenth
// each; with the pedal down through each bar and changed at the bar line.
phrase::Phrase arpeggio(bool pedal, std::uint32_t rate);
// Sixteen bars of sixteenths at 120 bpm rising and falling over seven keys
// of C major, the pedal held throughout: 256 notes, each key struck again
// while it still rings.
inline constexpr std::size_t pedalled_notes = 256;
phrase::Phrase pedalled(std::uint32_t rate);

// dB of the power above 8 kHz from `from` for `seconds`, less the full-band
// power of [`held_from`, `from`). None when either is silent.
// dB: the power above 8 kHz in [at, at + seconds) against that in
// [at - seconds, at), each taken at no less than -90 dBFS.
std::optional<double> key_up_db(std::span<const float> left, std::span<const float> right, double rate, double at,
                                double seconds);
std::optional<double> note_off_db(std::span<const float> left, std::span<const float> right, double rate,
                                  double held_from, double from, double seconds);

// How a release ends: windows of `tail_window` seconds from `from`; a window
// from which the level falls by more than `tail_step_db` into each of the
// next two is a cut, and the result is the dBFS of the loudest such window
// (-200 when the tail never steps). A natural decay falls a few dB a window
// all the way down, and a damper's quick fall rings on after its first
// step; a fade that stops short of silence cuts from the level it had
// reached.
inline constexpr double tail_window = 0.025;
inline constexpr double tail_step_db = 6.0;
double tail_cut_db(std::span<const float> left, std::span<const float> right, double rate, double from);

// Loudness at every step of 0.05 from 0.05 to 1.0, one 1 s note on `key`.
inline constexpr std::size_t velocity_steps = 20;
// Left/right correlation of a held note: 1 is mono, 0 two unrelated sides.
inline constexpr double correlation_from = 0.2, correlation_to = 1.0;

struct Steps {
  std::array<std::optional<double>, velocity_steps> lufs;
  std::uint64_t refused_notes = 0;
};
std::expected<Steps, std::string> steps(const render::Definition& definition, double key, std::uint32_t rate);

// Pearson correlation of left and right over [from, to) seconds; none when
// either side is silent there.
std::optional<double> correlation(std::span<const float> left, std::span<const float> right, double rate, double from,
                                  double to);

// A held note's spectrum: the largest distance in cents from the harmonic
// series of `hz` among its peaks within `floor_db` of the loudest, over
// [from, to) seconds; none when nothing sounds there.
struct OffSeries {
  double cents = 0.0;     // the worst component's distance from its harmonic
  double hz = 0.0;        // where it sits
  double below_db = 0.0;  // how far under the loudest
};
// A vibrato of `sweep_cents` at up to `vibrato_hz` spreads each harmonic h
// over h · 2^(±sweep/1200) and, 40 dB down, about three sidebands beyond;
// the band ends half a sideband past the third. A component within it is on
// its harmonic, one outside it is as far off as it lies outside. Both 0
// judge against the harmonic itself.
std::optional<OffSeries> off_series(std::span<const float> left, std::span<const float> right, double rate, double hz,
                                    double from, double to, double floor_db, double sweep_cents = 0.0,
                                    double vibrato_hz = 0.0);

// The strings' series rule on one key: the note held at velocity 0.8 for
// `series_hold` seconds and read over [series_from, series_hold), after the
// bow's attack and once its vibrato has come in, a window of several
// vibrato periods. A vibrato moves the whole note: its harmonics sweep to
// either side and the spectrum shows that as sidebands out to a little past
// the sweep. So the note as played has each component judged against the
// band its harmonic's vibrato fills (the section's deepest and fastest: a
// player's depth is drawn up to 1.3 times the definition's, its rate up to
// 1.15 times), and the same note with the definition's vibrato at depth 0
// against the harmonic itself.
inline constexpr double series_from = 1.0, series_hold = 2.5, series_floor_db = 40.0;
struct SeriesReading {
  std::optional<OffSeries> played;  // beyond the band the vibrato fills
  std::optional<OffSeries> still;   // the vibrato at depth 0
  double sweep_cents = 0.0;
  double vibrato_hz = 0.0;
};
// `as_played` false reads only the note with its vibrato at depth 0.
std::expected<SeriesReading, std::string> series(const render::Definition& definition, double key, std::uint32_t rate,
                                                 bool as_played = true);

// The kit measure: a hit of each pad alone, a two-bar beat, all by General
// MIDI note.
inline constexpr int kick_note = 36, snare_note = 38, closed_hat_note = 42;
// The toms a General MIDI kit maps: low floor to high.
inline constexpr std::array<int, 6> tom_notes{41, 43, 45, 47, 48, 50};
// The open hat, and the other pads the shipped kits play: rim, clap, crash,
// ride, tambourine, cowbell, shaker (General MIDI's maracas) and clave.
inline constexpr int open_hat_note = 46;
inline constexpr std::array<int, 9> other_notes{37, 39, 46, 49, 51, 54, 56, 70, 75};
// A hit's decay ends where its 10 ms level falls this far under its peak;
// a tom's is read deeper, to 40 dB under it.
inline constexpr double decay_drop_db = 30.0, tom_drop_db = 40.0;
// A soft hat's hit sits under loudness's absolute gate (-70 LUFS): hits are
// measured 24 dB up and read back down, ours and the General MIDI kit's alike.
inline constexpr float hit_boost = 16.0f;
std::optional<double> hit_lufs(std::span<const float> left, std::span<const float> right, double rate);

struct PadMeasure {
  int note = 0;
  std::optional<double> lufs;   // one hit at 0.8
  std::optional<double> range;  // LU from a hit at 0.2 to one at 1.0
  std::optional<double> decay;  // seconds, from the 0.8 hit's peak
  std::optional<double> deep_decay;  // the same to `tom_drop_db` under it
};

struct KitMeasures {
  std::vector<PadMeasure> pads;  // those of `notes` the kit plays
  double beat_peak = -200.0;     // dBTP of `beat`
  std::uint64_t refused_notes = 0;
};

phrase::Phrase hit(int note, double velocity, std::uint32_t rate);
// Two bars at 120 bpm: kick on 1 and 3, snare on 2 and 4, closed hats in eighths.
phrase::Phrase beat(std::uint32_t rate);
std::optional<double> decay_seconds(std::span<const float> left, std::span<const float> right, double rate,
                                    double drop_db = decay_drop_db);
std::expected<KitMeasures, std::string> kit(const render::Definition& definition, std::span<const int> notes,
                                            std::uint32_t rate);

// How a key-up sounds, as a pianist hears it. A staccato note (a 0.2 s note
// at 0.8) and the level it has fallen to `fall_after` seconds past its
// key-up, each read over 20 ms against the held note's last 20 ms.
inline constexpr double staccato_seconds = 0.2;
inline constexpr std::array<double, 3> fall_after{0.1, 0.2, 0.4};
phrase::Phrase staccato(double key, std::uint32_t rate);
std::optional<double> fall_db(std::span<const float> left, std::span<const float> right, double rate, double at,
                              double after);
// dB: the loudest 5 ms of the power above 8 kHz in the 30 ms after the
// key-up at `at`, against that power over the held note's last 20 ms (each
// taken at no less than -100 dBFS, under which nothing is heard): the
// damper's felt, a tine's release click or a fade that stops short all
// show here.
inline constexpr double key_up_span = 0.03, key_up_slice = 0.005, key_up_held = 0.02;
std::optional<double> key_up_window_db(std::span<const float> left, std::span<const float> right, double rate,
                                       double at);
// The keys and velocities at which every instrument's key-up is held to
// `key_up_window_db`, and its bound.
inline constexpr std::array<double, 5> key_up_keys{36, 48, 60, 72, 84};
inline constexpr std::array<double, 3> key_up_velocities{0.4, 0.8, 1.0};
inline constexpr double key_up_bound_db = 12.0;
// A repeated note: `strike_count` notes of `gate` seconds (0.2 s unless
// told) every 0.25 s at 0.8 on `key`, and each strike's loudest 10 ms in dB
// over its first 50 ms. At a full gate of 0.25 s each key-up meets the next
// strike.
inline constexpr std::size_t strike_count = 50;
inline constexpr double strike_every = 0.25;
phrase::Phrase strikes(double key, std::uint32_t rate, double gate = staccato_seconds);
std::vector<double> strike_peaks(std::span<const float> left, std::span<const float> right, double rate);
// The tone of a strike, as a pianist hears a grand's: the energy of the
// first `balance_seconds` of a note in each octave band from 1 to 8 kHz,
// against all of its energy there, at the keys and velocities a player
// reaches for. Louder strikes are brighter on a real piano.
inline constexpr double balance_seconds = 0.3;
inline constexpr std::array<double, 4> balance_edges{1000.0, 2000.0, 4000.0, 8000.0};
inline constexpr std::array<double, 3> balance_keys{36, 60, 84};
inline constexpr std::array<double, 3> balance_velocities{0.5, 0.8, 1.0};
using Balance = std::array<std::optional<double>, balance_edges.size() - 1>;
// dB of each band over [0, balance_seconds) against the whole spectrum
// there, the two sides' powers summed; every band none when that stretch
// is silent.
Balance band_balance(std::span<const float> left, std::span<const float> right, double rate);

// Cents of a held note's fundamental (the spectrum's peak within a
// semitone of the equal-tempered `key`, read over [from, to)) from
// equal temperament; none when nothing sounds there.
std::optional<double> fundamental_cents(std::span<const float> left, std::span<const float> right, double rate,
                                        double key, double from, double to);
// dB: a held note's level (50 ms windows) `after` seconds past its loudest
// window, against that window.
std::optional<double> after_peak_db(std::span<const float> left, std::span<const float> right, double rate,
                                    double after);

// The phrase's standard controls as heard in a note's tail: a 0.5 s note
// at key 60 and 0.8 with `release` (none: the instrument's own) and
// `reverb`, and its level `control_after` seconds past the key-up, read
// as `fall_db` reads it.
inline constexpr double control_note = 0.5, control_after = 0.4;
phrase::Phrase controlled(std::optional<double> release, double reverb, std::uint32_t rate);

// The built-in, stock suite and signature instruments' ids, in the table's order.
std::vector<std::string> instrument_ids();

// What `id` plays as: a shipped id's definition, and an old piano id as the
// stock piano it opens as.
std::expected<render::Definition, std::string> played(std::string_view id);

// Mean of the centroid series (absent frames left out), none when all are absent.
std::optional<double> mean_centroid(std::span<const float> left, std::span<const float> right, double rate);
// dB of the mean power over [`late`, `late` + 0.5) against [`early`, `early` + 0.5); none when silent.
std::optional<double> level_change(std::span<const float> left, std::span<const float> right, double rate,
                                   double early, double late);

// Every measure of `definition` rendered at `rate`; the first failed render's text.
std::expected<Measures, std::string> measure(const render::Definition& definition, std::uint32_t rate);
// The keyboard measure of `definition` at `rate`.
std::expected<KeyRange, std::string> key_range(const render::Definition& definition, std::uint32_t rate);

}  // namespace vorn_instrument_lab::voicing
