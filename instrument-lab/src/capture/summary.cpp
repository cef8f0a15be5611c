// The capture summary: a short plain text for people, its wording and number
// forms fixed ({:.N} is glibc's correctly rounded fixed form, ties to even).
#include <algorithm>
#include <cmath>
#include <string>

#include "base/src/decimal_text.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/mod.h"

namespace vorn_instrument_lab::capture {

namespace {

// glibc writes "nan"; the summary writes NaN.
std::string fx(double v, int decimals) { return std::isnan(v) ? "NaN" : fixed(v, decimals); }

// A plus is added only when the text has no minus and the value is at least zero. So 3.2 at no
// decimals becomes "+3", while -0.4 stays "-0" and NaN stays "NaN".
std::string plus(double v, int decimals) {
  std::string s = fx(v, decimals);
  return s.front() == '-' || !(v >= 0) ? s : "+" + s;
}

// The size test must come first, because the subtraction is unsigned and would wrap for a longer
// text. Text wider than the column is kept whole and pushes the rest of the row along.
std::string right(std::string s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Width counts bytes, not printed characters, so a multi-byte character would take more than one
// place.
std::string left(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The explicit std::string conversion lets the same template take lists of C strings and of
// strings. An empty list gives an empty string.
template <class T>
std::string joined(const std::vector<T>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + std::string(words[i]);
  return out;
}

}  // namespace

// Builds the text in a fixed order: instrument, attitude, environment, then the optional lists. A
// value that was not measured usually drops its phrase or line rather than showing a placeholder.
std::string CaptureReport::summary() const {
  std::string s = "Capture: " + fx(seconds, 1) + " s, " + std::to_string(rate) + " Hz, " +
                  (stereo ? "stereo" : "mono") + ".\n\n";
  s += "Instrument: " + instrument.description + "\n";
  for (const auto& n : instrument.notes) {
    const std::string pitch = n.pitch ? note_name(n.pitch->key) + " " + plus(n.pitch->cents, 0) + " cents" : "no clear pitch";
    std::string poly = notes::polyphony_name(n.polyphony);
    // The name is copied into a local string first, so the underscores are replaced for display
    // alone.
    std::replace(poly.begin(), poly.end(), '_', ' ');
    std::string sample;
    // A note with neither a sample nor a reason ends after its velocity.
    if (n.sample)
      sample = "sample " + fx(n.sample->start_s, 2) + "-" + fx(n.sample->end_s, 2) + " s" +
               (n.sample->loop ? ", loops" : "");
    else if (n.why_no_sample)
      sample = *n.why_no_sample;
    // The onset is padded on the left to six places, so "1.25" and "12.50" line up at the decimal
    // point.
    s += "  " + right(fx(n.onset_s, 2), 6) + " s  " + left(pitch, 18) + " " + left(poly, 16) + " velocity " +
         fx(n.velocity, 2) + "  " + sample + "\n";
  }
  const auto& a = attitude;
  s += "\nAttitude: " + a.description + "\n  In a word: " + joined(a.words) + ".\n  Clean " + fx(a.clean_worn.value, 2) +
       " worn, gentle " + fx(a.gentle_pushed.value, 2) + " pushed.\n";
  const auto& nf = a.noise_floor;
  if (nf.measured) {
    s += "  Noise floor " + fx(nf.level_dbfs, 0) + " dBFS (" + nf.hiss.color + " hiss)";
    // Without a quiet stretch the level still includes some music, so it is shown as a bound and
    // not as the floor itself.
    if (!nf.clean) s += ", an upper bound: no quiet stretch";
    if (nf.hum) s += ", " + fx(nf.hum->mains_hz, 0) + " Hz hum at " + fx(nf.hum->level_dbfs, 0) + " dBFS";
    if (nf.crackle.present) s += ", crackle " + fx(nf.crackle.per_second, 1) + "/s";
    s += ".\n";
  }
  // The tilt is NaN when no spectrum or too few bands were available. The edges are measured
  // against that line, so they are printed under the same condition.
  if (std::isfinite(a.tone.tilt_db_per_octave)) {
    s += "  Tilt " + fx(a.tone.tilt_db_per_octave, 1) + " dB/octave";
    if (a.tone.high_3db_hz) s += ", top from " + fx(*a.tone.high_3db_hz / 1000, 1) + " kHz";
    if (a.tone.low_3db_hz) s += ", bottom from " + fx(*a.tone.low_3db_hz, 0) + " Hz";
    s += ".\n";
  }
  s += "  Dynamics: crest " + fx(a.dynamics.crest_db, 1) + " dB; " + a.dynamics.compression.evidence + ".\n";
  if (const auto& w = a.wow_flutter.wow)
    s += "  Wow " + fx(w->rate_hz, 2) + " Hz \u00b1" + fx(w->depth_cents, 1) + " cents.\n";
  if (const auto& f = a.wow_flutter.flutter)
    s += "  Flutter " + fx(f->rate_hz, 1) + " Hz \u00b1" + fx(f->depth_cents, 1) + " cents.\n";
  const auto& e = environment;
  s += "\nEnvironment: " + e.description + "\n  In a word: " + joined(e.words) + ".\n";
  const auto& r = e.room;
  // The close/far and small/vast figures sit inside this test too, so without a decay time the
  // reader sees just the description and words.
  if (r.rt60) {
    s += "  RT60 " + fx(*r.rt60, 2) + " s";
    if (r.upper_bound) s += " (upper bound)";
    // Predelay is held in seconds and shown in milliseconds: 0.012 prints as "12 ms".
    if (r.predelay) s += ", predelay " + fx(*r.predelay * 1000, 0) + " ms";
    if (r.drr_db) s += ", direct-to-reverb " + plus(*r.drr_db, 1) + " dB";
    s += ". Close " + fx(e.close_far.value, 2) + " far, small " + fx(e.small_vast.value, 2) + " vast.\n";
    std::string bands;
    // Bands without a decay time are skipped, and the separator depends on what has been written
    // so far, not on the band's index.
    for (const auto& b : r.bands)
      if (b.rt60) bands += (bands.empty() ? "" : ", ") + vorn_base::format_decimal(b.hz) + " Hz " + fx(*b.rt60, 2) + " s";
    s += "  Per band: " + bands + ".\n";
  }
  // All three lists share one heading, which appears when at least one of them has an entry.
  if (!instrument.could_not_measure.empty() || !a.could_not_measure.empty() || !e.could_not_measure.empty()) {
    s += "\nCould not measure:\n";
    // Looping over pointers keeps the three lists from being copied.
    for (const auto* list : {&instrument.could_not_measure, &a.could_not_measure, &e.could_not_measure})
      for (const auto& i : *list) s += "  - " + i.what + ": " + i.why + "\n";
  }
  if (!guidance.empty()) {
    s += "\nFor a better capture:\n";
    for (const auto& g : guidance) s += "  - " + g + "\n";
  }
  return s;
}

}  // namespace vorn_instrument_lab::capture
