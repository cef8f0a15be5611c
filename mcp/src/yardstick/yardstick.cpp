/*
 * Ranks built-in instruments by how closely their band shape follows a recording's, and words the
 * differences from the nearest one. Control starts in measure: phrase turns the analysis into
 * playable notes or falls back to chords, each built-in that renders is profiled, and read
 * compares those profiles with the record's. The basis text chosen by phrase travels along to
 * read, where its first word decides whether a caveat is added. Nothing is kept between calls.
 */
#include "mcp/src/yardstick/yardstick.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"

namespace vorn_mcp::yardstick {

namespace {

namespace lab = vorn_instrument_lab;

// Counts keys, not analysed notes: a chord of four uses up four, and the cap can fall in the
// middle of a chord.
constexpr std::size_t most_notes = 40;
// Each value must equal a band centre exactly, since read matches them with ==; one that matches
// none is listed without a level and never mentioned in words.
constexpr std::array<double, 5> reading_hz = {250, 500, 1000, 2000, 4000};
// C, F and G major as key numbers, on the scale where 69 is 440 Hz.
constexpr std::array<std::array<int, 4>, 3> chords = {{{48, 52, 55, 60}, {53, 57, 60, 65}, {55, 59, 62, 67}}};

// Rounds to the nearest equal-tempered key: 440 Hz gives 69 and 880 Hz gives 81. A negative
// frequency makes the logarithm NaN, which becomes key 0, and phrase drops that as below its
// range.
std::int32_t key_of(double hz) {
  const double key = std::round(69.0 + 12.0 * std::log2(hz / 440.0));
  return std::isnan(key) ? 0 : vorn_base::to_i32(key);
}

Value note_json(std::int32_t key, double velocity, double start, double duration) {
  Value n = Value::object();
  n["key"] = key;
  n["velocity"] = velocity;
  n["start"] = start;
  n["duration"] = duration;
  return n;
}

// Mean absolute deviation of the record-minus-built-in band differences over
// 125 Hz-8 kHz: the band shape's distance, whatever the overall offset.
double spread(const tone::Profile& builtin, const tone::Profile& record) {
  std::vector<double> d;
  for (const auto& [hz, value] : tone::band_differences(builtin, record))
    if (hz >= 125.0 && hz <= 8000.0) d.push_back(value);
  // With no band to compare, infinity places this built-in behind any that has a finite distance.
  if (d.empty()) return std::numeric_limits<double>::infinity();
  double mean = 0;
  for (double v : d) mean += v;
  mean /= static_cast<double>(d.size());
  // Taking the mean off first removes a constant offset: differences of 3, 3 and 3 give 0, while 1
  // and 5 have mean 3 and give 2.
  double sum = 0;
  for (double v : d) sum += std::abs(v - mean);
  return sum / static_cast<double>(d.size());
}

}  // namespace

Notes phrase(const lab::capture::CaptureReport& report) {
  Value notes = Value::array();
  for (const lab::capture::notes::Note& note : report.instrument.notes) {
    if (notes.size() >= most_notes) break;
    // Written as a negation so that a NaN onset is skipped too. Skipping instead of stopping means
    // the notes need not be sorted by onset.
    if (!(note.onset_s < 30.0)) continue;
    std::vector<std::int32_t> keys;
    // A note with several pitches gives its first four as a chord; otherwise its single pitch is
    // used, and a note with neither adds nothing.
    if (note.pitches_hz.size() >= 2) {
      for (std::size_t i = 0; i < std::min<std::size_t>(note.pitches_hz.size(), 4); ++i)
        keys.push_back(key_of(note.pitches_hz[i]));
    } else if (note.pitch) {
      keys.push_back(note.pitch->key);
    }
    // The limits keep the values playable: a velocity of 0.05 becomes 0.2 and a length of 6 s
    // becomes 4 s. With the constant as the first argument of max, a NaN also ends at the lower
    // limit.
    const double velocity = std::min(1.0, std::max(0.2, note.velocity));
    const double start = std::max(note.onset_s, 0.0);
    const double duration = std::min(4.0, std::max(0.1, note.end_s - note.onset_s));
    for (std::int32_t key : keys) {
      if (notes.size() >= most_notes) break;
      if (key >= 21 && key <= 108) notes.push_back(note_json(key, velocity, start, duration));
    }
  }
  std::string basis(found_notes);
  // One note found is thrown away with the list. The chords start at 0, 2 and 4 s and last 1.8 s,
  // which leaves 0.2 s between them.
  if (notes.size() < 2) {
    notes = Value::array();
    for (std::size_t i = 0; i < chords.size(); ++i)
      for (int key : chords[i]) notes.push_back(note_json(key, 0.7, 2.0 * static_cast<double>(i), 1.8));
    basis = plain_chords;
  }
  Value record = Value::object();
  record["notes"] = std::move(notes);
  record["tail"] = 1.5;
  auto read = lab::phrase::Phrase::from_value(record);
  // A refusal here is a broken invariant and not an answer, because the record is built only from
  // values bounded above or fixed.
  VORN_INVARIANT(read.has_value(), "a plain phrase");
  return {std::move(*read), std::move(basis)};
}

// Fits level against log2 of frequency, so the slope comes out per octave: 0, -6 and -12 dB at
// 250, 500 and 1000 Hz give -6. Bands at or below -80 dB are left out, and fewer than three
// remaining give no tilt.
std::optional<double> tilt(const tone::Profile& profile) {
  std::vector<double> x, y;
  for (std::size_t b = 0; b < tone::band_count; ++b) {
    const double hz = tone::band_centres[b];
    const double db = profile.bands[b];
    if (std::isfinite(db) && db > -80.0 && hz >= 250.0 && hz <= 4000.0) {
      x.push_back(std::log2(hz));
      y.push_back(db);
    }
  }
  if (x.size() < 3) return std::nullopt;
  return lab::capture::dsp::line_fit(x, y).slope;
}

Reading read(std::string_view basis, const tone::Profile& record, std::span<const Rendered> rendered) {
  if (rendered.empty()) return {Value(), std::nullopt};
  std::vector<double> spreads;
  for (const Rendered& r : rendered) spreads.push_back(spread(r.profile, record));
  // Nothing shared with any render means nothing was compared.
  if (std::none_of(spreads.begin(), spreads.end(), [](double s) { return std::isfinite(s); }))
    return {Value(), std::nullopt};
  std::size_t nearest = 0;
  // Strictly less keeps the earlier built-in on a tie, so the order of the list matters.
  for (std::size_t i = 1; i < spreads.size(); ++i)
    if (std::strong_order(spreads[i], spreads[nearest]) == std::strong_ordering::less) nearest = i;
  const Rendered& near = rendered[nearest];
  const auto differences = tone::band_differences(near.profile, record);
  const std::optional<double> record_tilt = tilt(record), near_tilt = tilt(near.profile);

  Value at_reading = Value::array();
  std::vector<std::string> phrases;
  for (double hz : reading_hz) {
    std::optional<double> d;
    for (const auto& [centre, value] : differences)
      if (centre == hz) d = value;
    Value entry = Value::object();
    entry["hz"] = hz;
    entry["db"] = tone::opt(d, 1);
    at_reading.push_back(std::move(entry));
    // Differences are the record's minus the built-in's: -3.2 reads as "3 dB less", while 1.4 is
    // not mentioned.
    if (d && std::abs(*d) >= 1.5)
      phrases.push_back(tone::fixed(std::abs(*d), 0) + " dB " + (*d > 0 ? "more" : "less") + " at " +
                        tone::band_label(hz));
  }

  std::vector<std::string> lines;
  if (!phrases.empty()) {
    std::string joined;
    for (const std::string& p : phrases) joined += (joined.empty() ? "" : ", ") + p;
    lines.push_back("Against " + near.id + " on the same notes, the record has " + joined + " (relative to the whole)");
  } else {
    lines.push_back("Against " + near.id + " on the same notes, the record's tone is within 1.5 dB from 250 Hz to 4 kHz");
  }
  if (record_tilt && near_tilt) {
    const double r = *record_tilt, b = *near_tilt;
    // Tilts of -7 for the record and -5 for the built-in differ by -2 and take this branch; -9
    // against -5 takes the other and reads as 4.0 darker.
    if (r - b >= -3)
      lines.push_back("Its tilt (" + tone::fixed(r, 1) + " dB/octave over 250 Hz-4 kHz) is within 3 dB/octave of " +
                      near.id + "'s (" + tone::fixed(b, 1) +
                      ") or brighter: that darkness is the instrument's nature, not a treatment. Do not low-pass to "
                      "match it; keep the top open and shape it with the voice");
    else
      lines.push_back("Its tilt (" + tone::fixed(r, 1) + " dB/octave) is " + tone::fixed(b - r, 1) +
                      " dB/octave darker than " + near.id + "'s (" + tone::fixed(b, 1) +
                      "): part of that may be a treatment (tape, a dull EQ, a small speaker). Close the gap in the "
                      "attitude a little at a time and compare again; a voice's own lowpass is rarely the answer");
  }
  // Depends on plain_chords beginning with "three" and found_notes not doing so; rewording either
  // constant can change when this caveat appears.
  if (basis.starts_with("three"))
    lines.push_back("The built-ins played three plain chords, not the record's notes: a rough guide only");

  Value out = Value::object();
  out["basis"] = std::string(basis);
  out["nearest_builtin"] = near.id;
  Value list = Value::array();
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    Value entry = Value::object();
    entry["id"] = rendered[i].id;
    entry["tilt_db_per_octave"] = tone::opt(tilt(rendered[i].profile), 1);
    entry["distance_db"] = tone::opt(spreads[i], 1);
    list.push_back(std::move(entry));
  }
  out["rendered"] = std::move(list);
  out["record_minus_nearest_db"] = std::move(at_reading);
  out["record_tilt_db_per_octave"] = tone::opt(record_tilt, 1);
  out["nearest_tilt_db_per_octave"] = tone::opt(near_tilt, 1);
  out["note"] =
      "band levels are each against the whole sounding power, so loudness is not tone; a record is a mix, so other "
      "parts in it count too";
  Value reading = Value::array();
  std::string summary;
  // The lines carry no full stop of their own: the joins and the final return add them.
  for (const std::string& line : lines) {
    summary += (summary.empty() ? "" : ". ") + line;
    reading.push_back(line);
  }
  out["reading"] = std::move(reading);
  return {std::move(out), summary + "."};
}

Reading measure(const vorn_audio_assets::wav::Audio& audio, const lab::capture::CaptureReport& report,
                const std::filesystem::path& samples, std::span<const std::string_view> list) {
  Notes notes = phrase(report);
  double end = 0;
  for (const lab::phrase::Note& n : notes.phrase.notes) end = std::max(end, n.start + n.duration);
  // The record is profiled only over the stretch the notes cover plus one second. For the plain
  // chords that is 4 + 1.8 + 1 = 6.8 s.
  const tone::Profile record = tone::profile(tone::excerpt(audio, 0.0, 1.0 + end));

  lab::Options options;
  options.samples = samples;
  // The yardstick is its process's only work: the voices take the helpers.
  options.helpers = true;
  std::vector<Rendered> rendered;
  for (std::string_view id : list) {
    auto definition = lab::render::Definition::from_arg(id);
    // A built-in that cannot be loaded or rendered is left out without an error; if none is left,
    // read gives a null object.
    if (!definition) continue;
    auto render = lab::render_phrase(*definition, notes.phrase, options);
    if (!render) continue;
    rendered.push_back({std::string(id), tone::profile(render->audio)});
  }
  return read(notes.basis, record, rendered);
}

}  // namespace vorn_mcp::yardstick
