/*
 * Turns one decoded recording into a finished report, in an order set by what the stages take from
 * each other. The noise floor feeds onset detection, the onsets feed the notes and the room, and
 * all of these feed tone, dynamics, saturation and pitch modulation. The notes' pitches are
 * corrected only once the modulation is known, and the kind of playing, key range and description
 * are then drawn from the corrected notes. The stage results stay in locals while the wording and
 * the advice read them, and are moved into the report at the very end.
 */
#include "instrument-lab/src/capture/mod.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/onsets.h"

namespace vorn_instrument_lab::capture {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
using notes::Polyphony;

// The wow and flutter model in cents at time t.
double wobble(const modulation::Modulation& m, double t) {
  double c = 0;
  for (const auto* e : {&m.wow, &m.flutter})
    if (*e) {
      // The angle is counted from t = 0 of the recording, as in the fit that gave the two
      // amplitudes. A time counted from a note's own start would give the wrong phase.
      const double angle = 2 * std::numbers::pi * (*e)->rate_hz * t;
      c += (*e)->sin_cents * std::sin(angle) + (*e)->cos_cents * std::cos(angle);
    }
  return c;
}

}  // namespace

void demodulate(std::span<notes::Note> list, const modulation::Modulation& m) {
  for (auto& n : list) {
    if (!n.pitch || !n.steady_window) continue;
    const auto [t0, t1] = *n.steady_window;
    double sum = 0, weights = 0;
    // The mean wobble over the steady window is taken at 200 points with a bell-shaped weight. It
    // is 0.00006 at both ends (0.35875 - 0.48829 + 0.14128 - 0.01168) and 1 in the middle, so the
    // note's centre counts most.
    for (int k = 0; k < 200; ++k) {
      const double x = k / 199.0, pi = std::numbers::pi;
      const double w = 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) - 0.01168 * std::cos(6 * pi * x);
      sum += w * wobble(m, t0 + x * (t1 - t0));
      weights += w;
    }
    // A mean of +12 cents scales the pitch by 2^(-0.01), about 0.9931, so a note read at 440 Hz
    // becomes 436.96 Hz.
    n.pitch->hz *= std::pow(2.0, -(sum / weights) / 1200);
    const double v = 12 * std::log2(n.pitch->hz / 440) + 69;
    const double key = std::round(v);
    // Casting a NaN or an out-of-range double to an integer is undefined, so NaN becomes key 0 and
    // the rest is clamped first. For 436.96 Hz, v is 68.88, which gives key 69 and -12 cents.
    n.pitch->key = std::isnan(key) ? 0
                                   : static_cast<std::int32_t>(std::clamp(key, -2147483648.0, 2147483647.0));
    n.pitch->cents = (v - key) * 100;
    // The sample holds its own copy of the key and cents, which must move with the pitch or the
    // two would disagree.
    if (n.sample) n.sample->root_key = n.pitch->key, n.sample->cents = n.pitch->cents;
  }
}

const char* instrument_kind(std::span<const notes::Note> list) {
  // The tallies overlap: a monophonic voice also counts in `s`, and a strum also in `c`. Doubling
  // a count tests for a strict majority without division, so 3 of 5 passes (6 > 5) and 2 of 4 does
  // not.
  const std::size_t n = list.size();
  std::size_t v = 0, s = 0, c = 0, r = 0;
  for (const auto& note : list) {
    v += note.polyphony == Polyphony::monophonic_voice;
    s += note.polyphony == Polyphony::single || note.polyphony == Polyphony::monophonic_voice;
    c += note.polyphony == Polyphony::chord || note.polyphony == Polyphony::strum;
    r += note.polyphony == Polyphony::strum;
  }
  // With no notes every majority test below is false, so without this line an empty list would be
  // called "mixed".
  if (n == 0) return "none";
  if (2 * v > n) return "monophonic_voice";
  if (2 * s > n && c == 0) return "single_notes";
  // Must stand before the plain chord test, which it narrows: with 3 chordal notes, 2 strums give
  // "strum" (4 >= 3) and 1 gives "chords".
  if (2 * c > n && 2 * r >= c) return "strum";
  if (2 * c > n) return "chords";
  return "mixed";
}

namespace {

// "none" and any unlisted kind fall through to the last wording, so a kind added to
// `instrument_kind` needs a line here as well.
const char* kind_text(std::string_view kind) {
  if (kind == "single_notes") return "single notes";
  if (kind == "monophonic_voice") return "a sung or held monophonic line";
  if (kind == "strum") return "strummed chords";
  if (kind == "chords") return "chords";
  if (kind == "mixed") return "a mix of single notes and chords";
  return "no clear notes";
}

// Some stages, modulation among them, already write the full "attitude." path. Those issues are
// copied as they are, so the prefix is not doubled.
void prefixed(std::vector<Issue>& into, std::span<const Issue> from) {
  for (const auto& i : from)
    into.push_back(i.what.starts_with("attitude.") ? i : Issue::create("attitude." + i.what, i.why));
}

}  // namespace

CaptureReport source_report(const vorn_audio_assets::wav::Audio& audio, const Signal& signal) {
  CaptureReport report;
  float peak = 0;
  std::uint64_t clipped = 0;
  for (const auto* channel : {&audio.left, &audio.right})
    for (float x : *channel) {
      if (std::abs(x) > peak) peak = std::abs(x);
      // Samples are counted per channel, so one instant that clips on both sides adds two.
      if (std::abs(x) >= 0.999f) ++clipped;
    }
  // The lower limit keeps the logarithm finite: an all-zero or empty input reads -300 dB, the same
  // as the field's default.
  report.peak_dbfs = 20 * std::log10(std::max(static_cast<double>(peak), 1e-15));
  report.clipped_samples = clipped;
  report.rate = audio.rate;
  // A rate the decoders never give is analysed as the empty recording.
  const bool usable_rate = audio.rate >= 8000 && audio.rate <= 384000;
  // The test also keeps a rate of 0 out of the division. `rate` itself is still reported as it was
  // given.
  report.seconds = usable_rate ? static_cast<double>(audio.left.size()) / audio.rate : 0.0;
  report.analyzed_seconds = signal.duration();
  report.stereo = signal.stereo;
  return report;
}

CaptureReport analyze(const vorn_audio_assets::wav::Audio& audio, const AnalysisSettings& settings) {
  const Signal signal = Signal::create(audio);
  CaptureReport report = source_report(audio, signal);
  const std::uint64_t clipped = report.clipped_samples;

  auto noise_floor = noise::measure(signal);
  // Minus infinity stands for "no floor known". `clean_floor` is stricter and goes to the note
  // analysis alone: a floor that was measured but is not clean still serves onsets, dynamics and
  // stereo.
  const double floor = noise_floor.measured ? noise_floor.level_dbfs : -inf;
  const double clean_floor = noise_floor.clean ? floor : -inf;
  const auto found = onsets::detect(signal, floor);
  // Crackle needs the onsets, and the onsets need the floor level, so this field is filled in
  // after the rest of the noise measurement.
  noise_floor.crackle = noise::crackle(signal, found.events);
  // An unusable pitch range is refused here, so the note analysis runs with no
  // pitch frames at all rather than with a range it would have to mend.
  const auto refused = settings.check();
  AnalysisSettings used = settings;
  if (refused) used.lowest_hz = used.highest_hz = 0;
  auto note_list = notes::analyze(signal, found.events, used, clean_floor);
  auto room = room::analyze(signal, found.events, noise_floor.quiet_spans);

  // Lists where tonal energy is expected, for the tone stage: the measured partials plus eight
  // multiples of each pitch, so 110 Hz adds 110 to 880 Hz. The pitches are still uncorrected here,
  // as they sound in the recording. `lowest` stays infinite when nothing is pitched.
  std::vector<double> partials;
  double lowest = inf;
  for (const auto& n : note_list) {
    if (n.timbre)
      for (const auto& p : n.timbre->partials) partials.push_back(p.hz);
    if (n.pitch) {
      for (int k = 1; k <= 8; ++k) partials.push_back(k * n.pitch->hz);
      if (!std::isnan(n.pitch->hz)) lowest = std::min(lowest, n.pitch->hz);
    }
    for (double hz : n.pitches_hz) {
      for (int k = 1; k <= 8; ++k) partials.push_back(k * hz);
      if (!std::isnan(hz)) lowest = std::min(lowest, hz);
    }
  }
  auto tone = tone::analyze(signal, noise_floor, partials, lowest);
  auto dyn = dynamics::analyze(signal, note_list, room.stops, floor);
  auto sat = saturation::analyze(signal, note_list, room.stops);
  auto wow = modulation::analyze(signal, note_list, room.stops, noise_floor.spectrum);
  const auto image = stereo::analyze(signal, floor);

  // Modulation had to see the uncorrected notes, while the keys, range and confidence below need
  // the corrected ones.
  demodulate(note_list, wow);
  // A single note found to swing is reclassified as a voice. This has to happen before
  // `instrument_kind` counts the notes.
  for (auto& n : note_list)
    if (n.polyphony == Polyphony::single &&
        std::find(wow.vibrato_notes.begin(), wow.vibrato_notes.end(), n.index) != wow.vibrato_notes.end())
      n.polyphony = Polyphony::monophonic_voice;

  auto& ins = report.instrument;
  const std::size_t n = note_list.size();
  ins.kind = instrument_kind(note_list);
  std::size_t chords = 0, sampled = 0;
  for (const auto& note : note_list) {
    chords += note.polyphony == Polyphony::chord || note.polyphony == Polyphony::strum;
    sampled += note.sample.has_value();
  }
  if (refused) ins.could_not_measure.push_back(Issue::create("instrument.notes", *refused));
  bool play_single = false;
  if (n == 0) {
    ins.could_not_measure.push_back(Issue::create("instrument.notes", "no note onsets were found"));
    play_single = true;
  } else if (sampled == 0) {
    ins.could_not_measure.push_back(
        chords > 0 ? Issue::create("instrument.samples", "the notes overlap (chords or strums), so there are no clean samples")
                   : Issue::create("instrument.samples", "no note has a clear enough pitch for a sample"));
    play_single = true;
  }
  std::vector<std::int32_t> keys;
  std::vector<double> decays;
  std::size_t sustained = 0;
  for (const auto& note : note_list) {
    if (note.sample && note.pitch) keys.push_back(note.pitch->key);
    if (note.timbre && note.timbre->t60_s) decays.push_back(*note.timbre->t60_s);
    if (note.timbre && note.timbre->decay_db_per_s > -6) ++sustained;
  }
  std::sort(keys.begin(), keys.end());
  std::string range;
  if (!keys.empty())
    range = keys.front() == keys.back() ? " on " + note_name(keys.front())
                                        : " from " + note_name(keys.front()) + " to " + note_name(keys.back());
  // Half the notes are enough, so 2 of 4 counts as held. The lower limit of 1 makes an empty list
  // not held; 0 >= 0 would otherwise pass.
  const bool held = 2 * sustained >= std::max<std::size_t>(n, 1);
  std::string sustain;
  if (held)
    sustain = ", sustained";
  else if (!decays.empty())
    sustain = ", dying away in about " + fixed(dsp::quantile(decays, 0.5), 1) + " s";
  std::string vibrato;
  if (wow.vibrato)
    vibrato = ", with vibrato (" + fixed(wow.vibrato->rate_hz, 1) + " Hz, \u00b1" + fixed(wow.vibrato->depth_cents, 0) + " cents)";
  ins.description = std::to_string(n) + (n == 1 ? " event" : " events") + " of " + kind_text(ins.kind) + range + sustain +
                    vibrato + ".";
  if (n > 0) {
    double sum = 0;
    std::size_t pitched = 0;
    for (const auto& note : note_list)
      if (note.pitch) sum += note.pitch->confidence, ++pitched;
    // The mean is over pitched notes only. Notes without any pitch give 0.2, and an empty list
    // keeps the default of 0.
    ins.confidence = std::clamp(pitched > 0 ? sum / static_cast<double>(pitched) : 0.2, 0.0, 0.95);
  }
  ins.vibrato = wow.vibrato;

  auto& att = report.attitude;
  {
    const vibe::AttitudeView view{noise_floor, tone, dyn, sat, wow, image, signal.duration(), !held};
    att.clean_worn = vibe::clean_worn(view);
    att.gentle_pushed = vibe::gentle_pushed(view);
    att.words = vibe::attitude_words(view, att.clean_worn, att.gentle_pushed);
    att.description = vibe::attitude_description(view, att.clean_worn, att.gentle_pushed);
  }
  prefixed(att.could_not_measure, noise_floor.issues);
  prefixed(att.could_not_measure, tone.issues);
  prefixed(att.could_not_measure, dyn.issues);
  prefixed(att.could_not_measure, sat.issues);
  prefixed(att.could_not_measure, wow.issues);
  // The six weights add up to 1, so the result stays within 0 to 1 as long as each stage's
  // confidence does.
  att.confidence = 0.25 * noise_floor.confidence + 0.2 * tone.confidence + 0.2 * dyn.confidence +
                   0.1 * sat.confidence + 0.15 * wow.confidence + 0.1 * image.confidence;

  auto& env = report.environment;
  env.close_far = vibe::close_far(room);
  env.small_vast = vibe::small_vast(room);
  env.words = vibe::environment_words(room, env.close_far, env.small_vast);
  env.description = vibe::environment_description(room, env.close_far, env.small_vast, env.words);
  // A room known only by an upper bound could be much drier than its figures, so no distance is
  // named for it.
  if (env.close_far.confidence <= 0 || room.upper_bound)
    env.distance = "unknown";
  else
    env.distance = env.close_far.value < 0.33 ? "close" : env.close_far.value < 0.66 ? "middle" : "far";
  env.confidence = room.confidence;
  env.could_not_measure = room.issues;
  std::array<std::optional<double>, room::band_count> times;
  for (std::size_t i = 0; i < room::band_count; ++i) times[i] = room.bands[i].rt60;
  if (const auto filled = room::fill_bands(times)) {
    const auto& t = *filled;
    // The reference time is a weighted mean of bands 4, 5 and 6, with band 6 counting four times
    // as much as band 4.
    const double reference = (t[4] + 2 * t[5] + 4 * t[6]) / 7;
    room::ImpulsePlan plan;
    plan.rt60 = t;
    // The room's one ratio is spread over the bands by decay time: a band that rings twice as long
    // as the reference gets a ratio about 3 dB lower, so 6 dB becomes 3.
    for (std::size_t i = 0; i < room::band_count; ++i)
      plan.drr_db[i] = room.drr_db.value_or(0.0) - 10 * std::log10(t[i] / reference);
    plan.predelay = room.predelay.value_or(0.01);
    // Left unset for a mono recording, and `impulse_response` then returns a single channel.
    if (signal.stereo) plan.stereo_correlation = std::clamp(room.tail_correlation.value_or(0.2), 0.0, 0.95);
    plan.seed = settings.seed;
    env.impulse_response = plan;
    if (room.upper_bound)
      env.could_not_measure.push_back(Issue::create(
          "environment.impulse_response", "the impulse response is built from upper bounds: it may ring longer than the real room"));
  } else {
    env.could_not_measure.push_back(
        Issue::create("environment.impulse_response", "no decay was measured, so no impulse response"));
  }

  auto& advice = report.guidance;
  // The size test runs before `back` and `front`, which an empty list does not have. Keys 60, 64
  // and 71 span 11 and still get the advice; 60 to 72 does not.
  if (play_single)
    advice.push_back("Play single notes low, middle and high, and let each ring until it fades.");
  else if (keys.size() < 3 || keys.back() - keys.front() <= 11)
    advice.push_back("Add single notes across the range (low, middle and high) so every key has a sample close by.");
  if (room.releases == 0)
    advice.push_back(
        "Stop a note sharply (mute the strings or lift the key) and leave a second of silence: the room is measured from "
        "what rings after.");
  if (!noise_floor.measured || !noise_floor.clean)
    advice.push_back("Leave two seconds of silence before you play: the noise floor is measured there.");
  if (noise_floor.digital_silence_seconds > 0.5)
    advice.push_back(
        "Part of the recording is digital silence (a noise gate?): record without a gate to keep the room tail and the "
        "noise.");
  if (clipped > 0) advice.push_back("Turn the input down: " + std::to_string(clipped) + " samples clip.");
  if (wow.notes_used == 0) advice.push_back("Hold one note for three seconds or more to measure wow and flutter.");
  {
    // The spread is taken over sampled notes only and needs at least two. Peaks of -12 and -18 dB
    // differ by 6, which is under 10 and brings the advice.
    double high = -inf, low = inf;
    std::size_t count = 0;
    for (const auto& note : note_list)
      if (note.sample) high = std::max(high, note.peak_db), low = std::min(low, note.peak_db), ++count;
    if (count >= 2 && high - low < 10)
      advice.push_back("Play some notes soft and some hard, so the velocity layers come from the real instrument.");
  }

  // The moves come last because the wording, the plan and the advice above still read these
  // locals. Anything new that needs them belongs before this point.
  ins.notes = std::move(note_list);
  att.tone = std::move(tone);
  att.dynamics = std::move(dyn);
  att.saturation = std::move(sat);
  att.wow_flutter = std::move(wow);
  att.noise_floor = std::move(noise_floor);
  att.stereo = image;
  env.room = std::move(room);
  return report;
}

}  // namespace vorn_instrument_lab::capture
