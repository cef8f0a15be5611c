/*
 * Turns a capture report into a chain of effect blocks that gives another sound the recording's
 * treatment. measure() reduces the report to targets and weights, and initial() turns those into
 * parameters, running the real tape and saturation blocks to invert their behaviour. chain()
 * writes the parameters as JSON, update() moves them by comparing a probe's Measure with the
 * target's, and entries() tabulates the outcome. initial() decides which optional blocks exist;
 * the later steps only act on those present. limits() separately explains what was left out, using
 * the same thresholds as measure().
 */
#include "instrument-lab/src/capture/fit/attitude.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/src/decimal_text.h"
#include "dsp/chain/src/chain.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::fit::attitude {

namespace json = vorn_base::json;
namespace chain_dsp = vorn_dsp::chain;
using report::Entry;
using report::Status;

namespace {

// A clamp that takes a value that is not a number to the lower bound.
double clamp_low(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

std::string e(double v) { return expression_number(v); }

// Expression for a dB setting that equals v at x = x0 and moves k dB per unit of x. With v = -60,
// k = 18 and x0 = 0.5 it gives -51 at x = 1.
std::string x_form(double v, double k, double hi, double x0) {
  return "clamp(" + e(v) + " + " + e(k) + " * (x - " + e(x0) + "), -120, " + e(hi) + ")";
}
// Scales v by 2^k per unit of x, so a value of zero stays zero wherever x goes. With k = 1.5, half
// a unit up multiplies by about 1.68, and a negative k makes the setting fall as x rises.
std::string m_form(double v, double k, double lo, double hi, double x0) {
  return "clamp(" + e(v) + " * pow(2, " + e(k) + " * (x - " + e(x0) + ")), " + e(lo) + ", " + e(hi) + ")";
}
// The linear form again, but driven by y and with its own lower bound.
std::string y_form(double v, double k, double lo, double hi, double y0) {
  return "clamp(" + e(v) + " + " + e(k) + " * (y - " + e(y0) + "), " + e(lo) + ", " + e(hi) + ")";
}
// Scales only the part of the ratio above 1, so a ratio of 1 never starts to compress. A ratio of
// 4 becomes 1 + 3 * 2.83, about 9.5, one unit of y above y0.
std::string r_form(double r, double y0) {
  return "clamp(1 + " + e(r - 1) + " * pow(2, 1.5 * (y - " + e(y0) + ")), 1, 30)";
}

struct Density {
  std::vector<std::pair<double, double>> bands;  // (f, D)
  double threshold = 0;
};

// Subtracting 10 log10(f) makes white noise flat when band widths grow in proportion to frequency:
// -60 dB at 1 kHz and -57 dB at 2 kHz both come to -90. The threshold is the mean power between
// 800 and 2500 Hz less 3 dB, so without a band in that range there is no result. Frequencies must
// be above zero.
std::optional<Density> density(const std::vector<std::pair<double, double>>& bands) {
  Density out;
  double sum = 0;
  std::size_t count = 0;
  for (const auto& [f, level] : bands) {
    const double d = level - 10.0 * std::log10(f);
    out.bands.emplace_back(f, d);
    if (f >= 800 && f <= 2500) {
      sum += std::pow(10.0, d / 10.0);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  out.threshold = 10.0 * std::log10(sum / static_cast<double>(count)) - 3.0;
  return out;
}

// Prepares one block at 48 kHz; nothing when a setting or the preparation is refused.
std::optional<chain_dsp::Chain> one_block(chain_dsp::Kind kind, const std::vector<std::pair<const char*, double>>& values) {
  auto spec = chain_dsp::BlockSpec::make(std::move(kind), chain_dsp::Field::Attitude);
  for (const auto& [name, value] : values) {
    // The spec is moved into the call and taken back from the result, so after a refusal it must
    // not be used again.
    auto next = chain_dsp::BlockSpec::with(std::move(spec), name, std::nullopt, value);
    if (!next) return std::nullopt;
    spec = std::move(*next);
  }
  chain_dsp::ChainSpec chain;
  chain.blocks.push_back(std::move(spec));
  // The callers build on this rate: tape_edge() takes its bin width from 48000 and
  // saturation_h3_db() its tone's period. Change them together.
  auto prepared = chain_dsp::Chain::prepare(chain, {48000.0});
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

// Keeps one bad sample from spoiling a whole transform or sum: not-a-number, infinite and
// vanishingly small outputs count as zero.
double flushed(float v) {
  const double d = v;
  return (!std::isfinite(d) || std::abs(d) <= 1e-30) ? 0.0 : d;
}

}  // namespace

// Walks up from 2 kHz to the first pair of bands where the density drops through the threshold, so
// bands must be in rising order of frequency. Absent when the noise never falls that far.
std::optional<double> noise_edge(const std::vector<std::pair<double, double>>& bands) {
  const auto d = density(bands);
  if (!d) return std::nullopt;
  std::vector<std::pair<double, double>> high;
  for (const auto& b : d->bands)
    if (b.first > 2000) high.push_back(b);
  const double t = d->threshold;
  for (std::size_t i = 0; i + 1 < high.size(); ++i) {
    const auto [fa, da] = high[i];
    const auto [fb, db] = high[i + 1];
    // Interpolates in log frequency. With 2 dB above the threshold at 8 kHz and 2 dB below it at
    // 10 kHz, the edge is their geometric mean, about 8944 Hz. The strict test on db keeps the
    // divisor above zero.
    if (da >= t && db < t)
      return std::exp(std::log(fa) + (da - t) / (da - db) * (std::log(fb) - std::log(fa)));
  }
  return std::nullopt;
}

// The mirror of noise_edge(): walks down from 1 kHz and takes the crossing nearest the middle, so
// a dip further down cannot win.
std::optional<double> noise_low_edge(const std::vector<std::pair<double, double>>& bands) {
  const auto d = density(bands);
  if (!d) return std::nullopt;
  std::vector<std::pair<double, double>> low;
  for (const auto& b : d->bands)
    if (b.first < 1000) low.push_back(b);
  const double t = d->threshold;
  // Counting i down to 2 keeps i - 2 from wrapping, and lists of no or one band skip the loop.
  for (std::size_t i = low.size(); i >= 2; --i) {
    const auto [fa, da] = low[i - 2];
    const auto [fb, db] = low[i - 1];
    if (da < t && t <= db)
      return std::exp(std::log(fb) + (db - t) / (db - da) * (std::log(fa) - std::log(fb)));
  }
  return std::nullopt;
}

// Finds where the tape block's response is 3 dB down for a given hf_loss by sending one impulse
// through it. Wow, flutter, drift, bump and age are zero and hiss is at -120 dB, so that the loss
// is what shapes the result.
std::optional<double> tape_edge(double hf_loss) {
  auto chain = one_block(chain_dsp::Kind{chain_dsp::Kind::Tape{}}, {{"wow", 0},
                                                                     {"flutter", 0},
                                                                     {"drift", 0},
                                                                     {"bump_db", 0},
                                                                     {"hiss_db", -120},
                                                                     {"age", 0},
                                                                     {"hf_loss", hf_loss}});
  if (!chain) return std::nullopt;
  constexpr std::size_t n = 16384;
  std::vector<double> re(n), im(n, 0.0);
  const chain_dsp::dynamics::KeyInputs keys{};
  for (std::size_t i = 0; i < n; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    re[i] = flushed(chain->process({x, x}, keys).left);
  }
  // The impulse response's transform is the frequency response. With 16384 points at 48 kHz a bin
  // is about 2.93 Hz wide.
  dsp::Fft::create(n).run(re, im, false);
  constexpr double bin = 48000.0 / static_cast<double>(n);
  std::vector<double> power(n / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = re[k] * re[k] + im[k] * im[k];
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < power.size(); ++k) {
    const double f = static_cast<double>(k) * bin;
    if (f >= 800 && f <= 2500) {
      sum += power[k];
      ++count;
    }
  }
  // Half the mean power between 800 and 2500 Hz, that is 3 dB down, the same reference band as
  // density(). The two edges can therefore be compared directly in initial().
  const double t = 0.5 * sum / static_cast<double>(std::max<std::size_t>(count, 1));
  if (power.size() <= 683) return std::nullopt;
  // Bin 683 lies at about 2001 Hz, so the search starts where noise_edge() starts. It also keeps i
  // - 1 well above zero for the logarithm.
  for (std::size_t i = 683; i < power.size(); ++i) {
    if (power[i - 1] >= t && power[i] < t) {
      // Interpolates linearly in power but logarithmically in frequency: powers of 0.6 and 0.4
      // around a threshold of 0.5 give the halfway point.
      const double u = (power[i - 1] - t) / (power[i - 1] - power[i]);
      const double a = static_cast<double>(i - 1);
      return std::exp(std::log(a) + u * std::log(static_cast<double>(i) / a)) * bin;
    }
  }
  return std::nullopt;
}

// Third harmonic relative to the fundamental, in dB, when a sine of the given peak runs through
// the saturation block. A curve name other than "tube" or "transformer" selects curve 0. initial()
// calls this repeatedly to find the drive that gives a measured harmonic.
std::optional<double> saturation_h3_db(const std::string& curve, double bias, double drive_db, double peak) {
  chain_dsp::Kind::Saturation kind;
  kind.oversampling = 2;
  kind.curve = curve == "tube" ? 1u : curve == "transformer" ? 2u : 0u;
  auto chain = one_block(chain_dsp::Kind{kind}, {{"drive_db", drive_db}, {"bias", bias}});
  if (!chain) return std::nullopt;
  // At 187.5 Hz one period is exactly 256 samples, so the 8192 samples measured hold 32 whole
  // periods and the harmonics do not leak into one another.
  const double w = 2.0 * std::numbers::pi * 187.5 / 48000.0;
  const chain_dsp::dynamics::KeyInputs keys{};
  double s1 = 0, c1 = 0, s3 = 0, c3 = 0;
  for (std::size_t n = 0; n < 80192; ++n) {
    const float x = static_cast<float>(peak * std::sin(static_cast<double>(n) * w));
    const double y = flushed(chain->process({x, x}, keys).left);
    // The first 1.5 s are discarded so the block can settle. The phase at which measuring starts
    // does not matter, because sine and cosine sums are combined.
    if (n < 72000) continue;
    const double t = static_cast<double>(n - 72000);
    s1 += y * std::sin(w * t);
    c1 += y * std::cos(w * t);
    s3 += y * std::sin(3 * w * t);
    c3 += y * std::cos(3 * w * t);
  }
  const double h1 = s1 * s1 + c1 * c1;
  // Rejects a silent output and also not-a-number, which a plain test for zero would let through.
  if (!(h1 > 0)) return std::nullopt;
  return 20.0 * std::log10(std::max(std::sqrt(s3 * s3 + c3 * c3), 1e-12) / std::sqrt(h1));
}

// Keeps a finding only when its evidence passes the test here, since a field that is set makes
// initial() build a stage for it. Fields left empty mean "do not imitate". Weights become the
// confidences that entries() reports.
Measure measure(const CaptureReport& report) {
  Measure m;
  const auto& nf = report.attitude.noise_floor;
  const auto& tone = report.attitude.tone;
  if (nf.measured && nf.hiss.present && std::isfinite(nf.hiss.level_dbfs)) {
    m.hiss_dbfs = nf.hiss.level_dbfs;
    // Hiss read from a floor that is not clean still sets the level, at 0.3 of the weight, but its
    // spectrum is not used for an edge.
    m.hiss_weight = nf.confidence * (nf.clean ? 1.0 : 0.3);
    if (nf.clean) {
      const auto edge = noise_edge(nf.bands);
      if (edge && *edge < 14000) m.hiss_edge_hz = edge;
    }
  }
  // The music's upper edge counts as treatment only if the noise shares it and the sample rate did
  // not cause it. An edge the noise lacks is put down to the instrument, which limits() reports.
  if (tone.high_3db_hz && *tone.high_3db_hz < 15000 && !tone.limited_by_sample_rate && tone.edge_in_noise_floor)
    m.top_edge_hz = tone.high_3db_hz;
  m.tone_weight = m.hiss_edge_hz ? nf.confidence : tone.confidence;
  // A low edge needs a high hiss edge as well, and music and hiss must agree within a third of an
  // octave. 40 Hz against 45 Hz is 0.17 octave apart and passes; 40 against 55 is 0.46 and does
  // not.
  if (m.hiss_edge_hz && tone.low_3db_hz && *tone.low_3db_hz > 25) {
    const auto n = noise_low_edge(nf.bands);
    if (n && std::abs(std::log2(*tone.low_3db_hz / *n)) < 1.0 / 3.0) m.low_edge_hz = tone.low_3db_hz;
  }
  for (const auto& r : tone.resonances) {
    if (std::strcmp(r.kind, "head_bump") != 0) continue;
    m.head_bump = Bump{r.hz, r.gain_db};
    // A bump of 6 dB or more gets the full tone confidence, one of 3 dB half of it. Only the first
    // head bump in the list is used.
    const double q = r.gain_db / 6.0;
    m.bump_weight = tone.confidence * (std::isnan(q) ? 0.0 : std::clamp(q, 0.0, 1.0));
    break;
  }
  // Accepts a wobble that is deep enough and either confident or shown by more than one note. The
  // negated comparisons also turn away values that are not numbers. limits() repeats these
  // thresholds, so keep the two in step.
  const auto carried = [](const std::optional<modulation::Estimate>& est, double least) -> std::optional<Wobble> {
    if (!est || !(est->depth_cents >= least)) return std::nullopt;
    if (!(est->confidence >= 0.15 || (est->confidence > 0 && est->showing > 1))) return std::nullopt;
    return Wobble{est->rate_hz, est->depth_cents, est->confidence};
  };
  m.wow = carried(report.attitude.wow_flutter.wow, 1.5);
  m.flutter = carried(report.attitude.wow_flutter.flutter, 0.75);
  const auto& sat = report.attitude.saturation;
  if (std::strcmp(sat.verdict, "detected") == 0 && sat.drive) {
    const double g = *sat.drive;
    // Linear peak: -6 dBFS becomes about 0.50. It later sets the level at which the saturation
    // block is tested.
    const double p = std::pow(10.0, report.attitude.dynamics.peak_dbfs / 20.0);
    if (g > 0 && p > 0) {
      double s1 = 0, s3 = 0;
      // Takes the third harmonic of tanh(g sin) over one period of 512 steps. The wave is odd, so
      // sine sums are enough, and the missing scale factors cancel in s3 / s1. For small g the
      // ratio is near g² / 12: g = 0.1 gives about -61.6 dB.
      for (int k = 0; k < 512; ++k) {
        const double th = 2.0 * std::numbers::pi * k / 512.0;
        const double y = std::tanh(g * std::sin(th));
        s1 += std::sin(th) * y;
        s3 += std::sin(3 * th) * y;
      }
      SaturationMeasure s;
      if (sat.character) s.character = std::string(*sat.character);
      s.h3_db = 20.0 * std::log10(std::max(std::abs(s3 / s1), 1e-12));
      s.peak = p;
      s.confidence = sat.confidence;
      m.saturation = s;
    }
  }
  const auto& comp = report.attitude.dynamics.compression;
  // analyze() fills threshold and ratio for a "possible" verdict too, so the verdict has to be
  // tested and not just the presence of the values.
  if (std::strcmp(comp.verdict, "detected") == 0 && comp.threshold_dbfs_at_output && comp.ratio) {
    Compression c;
    // A release from a weak detection is treated as unknown. The release_s of 0.2 is then a
    // placeholder, so read release_known before comparing it.
    c.release_known = comp.confidence >= 0.5 && comp.release_ms.has_value();
    c.release_s = comp.release_ms ? *comp.release_ms / 1000.0 : 0.2;
    c.threshold_db = *comp.threshold_dbfs_at_output;
    c.ratio = *comp.ratio;
    c.confidence = comp.confidence;
    m.compression = c;
  }
  if (nf.hum) {
    Hum h;
    h.level_dbfs = nf.hum->level_dbfs;
    h.mains_hz = nf.hum->mains_hz;
    for (const auto& harmonic : nf.hum->harmonics) {
      if (harmonic.number != 2) continue;
      // Amplitude of the second harmonic relative to the hum level: 6 dB lower gives about 0.5.
      // The break means the first entry numbered 2 decides.
      h.second_ratio = std::pow(10.0, (harmonic.level_dbfs - h.level_dbfs) / 20.0);
      break;
    }
    m.hum = h;
    // Hum that stands 10 dB out of the noise gets no weight, 20 dB half and 30 dB the full
    // noise-floor confidence.
    const double q = (nf.hum->prominence_db - 10.0) / 20.0;
    m.hum_weight = nf.confidence * (std::isnan(q) ? 0.0 : std::clamp(q, 0.0, 1.0));
  }
  if (nf.crackle.present && nf.crackle.per_second > 0) {
    m.crackle = Crackle{nf.crackle.per_second, nf.crackle.level_dbfs};
    // More clicks make the rate more believable: one gives 0.15, five about 0.56.
    m.crackle_weight = 1.0 - std::pow(0.85, static_cast<double>(nf.crackle.count));
  }
  return m;
}

// Appends an issue for findings that measure() turns down or that the chain cannot imitate, so the
// user learns why a stage is missing. It changes nothing in the fit.
void limits(const CaptureReport& report, std::vector<Issue>& issues) {
  const auto& tone = report.attitude.tone;
  const auto push = [&](const char* what, std::string why) { issues.push_back(Issue::create(what, std::move(why))); };
  if (std::isfinite(tone.tilt_db_per_octave))
    push("attitude.tone.tilt", "the long-term tilt (" + fixed(tone.tilt_db_per_octave, 1) +
                                   " dB/octave) belongs to the instrument and its treatment together, and one recording "
                                   "cannot split them; the attitude keeps the band edges and the head bump, not the tilt");
  if (std::any_of(tone.resonances.begin(), tone.resonances.end(),
                  [](const tone::Resonance& r) { return std::strcmp(r.kind, "head_bump") != 0; }))
    push("attitude.tone.resonances", "resonances other than a head bump are taken as the instrument's body, not the treatment");
  if (report.attitude.stereo.is_stereo)
    push("attitude.stereo", "the stereo width belongs to the instrument and the room together; the attitude leaves the width alone");
  // The counterpart of the edge test in measure(): the same limits, but for an edge the noise does
  // not share.
  if (tone.high_3db_hz && *tone.high_3db_hz < 15000 && !tone.edge_in_noise_floor && !tone.limited_by_sample_rate)
    push("attitude.tone.high_edge", "the music's top falls from " + fixed(*tone.high_3db_hz / 1000.0, 1) +
                                        " kHz but the hiss does not share that edge: it is taken as the instrument's own "
                                        "tone (kept in its samples), not a filter or a tape's loss");
  const char* sat = report.attitude.saturation.verdict;
  if (std::strcmp(sat, "unknown") == 0)
    push("attitude.saturation", "saturation could not be tested (no clean note decays far enough to show harmonics growing "
                                "with level): no saturation stage");
  else if (std::strcmp(sat, "possible") == 0)
    push("attitude.saturation", "saturation is only possible, not detected (one note, or a minority, shows harmonics "
                                "growing with level; an instrument's upper partials can mimic it): no saturation stage");
  const auto& comp = report.attitude.dynamics.compression;
  if (std::strcmp(comp.verdict, "unknown") == 0)
    push("attitude.compressor", "the analysis could not tell whether the recording is compressed: no compressor");
  else if (std::strcmp(comp.verdict, "possible") == 0)
    push("attitude.compressor", "compression is only possible (" + comp.evidence + "): no compressor");
  // Follows the order of the test in measure(): too shallow, confident enough (carried, nothing to
  // say), carried by several notes with a warning, or dropped.
  const auto wobble = [&](const char* what, const std::optional<modulation::Estimate>& est, double least,
                          const char* least_text) {
    if (!est) return;
    const std::string head = fixed(est->depth_cents, 2) + " cents at " + fixed(est->rate_hz, 1) + " Hz";
    if (est->depth_cents < least)
      push(what, head + " is under " + least_text + " cents: taken as the analysis's scatter, not tape");
    else if (est->confidence >= 0.15)
      return;
    else if (est->confidence > 0 && est->showing > 1)
      push(what, head + " was read with confidence " + fixed(est->confidence, 2) + ", but " +
                     std::to_string(est->showing) + " notes carry it in one phase: carried, its depth uncertain");
    else
      push(what, head + " was read with confidence " + fixed(est->confidence, 2) + " and " +
                     std::to_string(est->showing) +
                     " notes carrying it in one phase (a reverb's modulated tail can read so): not carried");
  };
  wobble("attitude.tape.wow", report.attitude.wow_flutter.wow, 1.5, "1.5");
  wobble("attitude.tape.flutter", report.attitude.wow_flutter.flutter, 0.75, "0.75");
  push("attitude.tape.drift_age", "random drift, tape age and dropouts are not measured: they stay at zero");
}

// Chooses the stages and their first settings. Values are clamped to the range the stage is given
// here, and a value that is not a number falls to the lower bound.
Params initial(const Measure& target, std::vector<Issue>& issues) {
  Params p;
  const auto edge = target.hiss_edge_hz ? target.hiss_edge_hz : target.top_edge_hz;
  // Wow or flutter alone calls for a tape stage; otherwise it takes both hiss and an upper edge.
  // Without tape, the bump and the edge go to plain EQ bands instead.
  const bool tape = target.wow || target.flutter || (target.hiss_dbfs && edge);
  if (tape) {
    Deck d;
    // Converts a pitch deviation in cents to a speed change in percent: 10 cents is about 0.58 %.
    // The flutter limit of 0.5 is reached at about 8.6 cents.
    const auto speed = [](double cents) { return (std::pow(2.0, cents / 1200.0) - 1.0) * 100.0; };
    if (target.wow) {
      d.wow = clamp_low(speed(target.wow->depth_cents), 0, 2);
      d.wow_rate = clamp_low(target.wow->rate_hz, 0.1, 4);
    }
    if (target.flutter) {
      d.flutter = clamp_low(speed(target.flutter->depth_cents), 0, 0.5);
      d.flutter_rate = clamp_low(target.flutter->rate_hz, 2, 25);
    }
    if (target.head_bump) {
      d.bump_hz = clamp_low(target.head_bump->hz, 30, 200);
      d.bump_db = clamp_low(target.head_bump->gain_db, 0, 6);
    }
    if (edge) {
      const double want = *edge;
      const auto t = [](double h) { return tape_edge(h).value_or(0.0); };
      // When the block cannot reach the wanted edge, the nearer end of the setting's range is
      // used. A refused chain reads as 0 Hz, so it also ends here and not in a search that has
      // nothing to follow.
      if (t(1500) > 1.01 * want || 0.99 * want > t(22000)) {
        d.hf_loss = want < 4000 ? 1500 : 22000;
      } else {
        double lo = 1500, hi = 22000;
        // Bisects on a log scale and relies on the edge rising with hf_loss. A step prepares a new
        // chain and runs 16384 samples plus a transform, about 42 runs with the two end checks, so
        // this is the costly part of the function.
        for (int i = 0; i < 40; ++i) {
          const double m = std::sqrt(lo * hi);
          (t(m) < want ? lo : hi) = m;
        }
        d.hf_loss = std::sqrt(lo * hi);
      }
    }
    // The deck carries the hiss when there is one; the floor stage below then leaves its own at
    // -120.
    d.hiss_db = target.hiss_dbfs ? clamp_low(*target.hiss_dbfs, -120, -40) : -120;
    p.deck = d;
  } else {
    if (target.head_bump)
      p.peak = Peak{clamp_low(target.head_bump->hz, 30, 200), clamp_low(target.head_bump->gain_db, -12, 12)};
    if (target.top_edge_hz) p.playback = clamp_low(*target.top_edge_hz, 1000, 20000);
  }
  if (target.low_edge_hz) p.highpass = clamp_low(*target.low_edge_hz, 20, 1000);
  if (target.saturation) {
    const auto& s = *target.saturation;
    Drive d;
    const std::string character = s.character.value_or("");
    if (character == "mixed") {
      d.curve = "tube";
      d.bias = 0.08;
    } else if (character == "even") {
      d.curve = "tube";
      d.bias = 0.2;
    }
    const auto h = [&](double drive) { return saturation_h3_db(d.curve, d.bias, drive, s.peak).value_or(-300.0); };
    // The drive search needs a target the curve can reach. If even 36 dB of drive gives too little
    // third harmonic, the stage is dropped with an issue.
    if (s.h3_db > h(36)) {
      issues.push_back(Issue::create("attitude.saturation", "the third harmonic (" + fixed(s.h3_db, 1) +
                                                                " dB at the peak) is more than the " + d.curve +
                                                                " block gives at any drive: no saturation stage"));
    } else {
      // A biased curve can already give enough harmonic at no drive, and then there is nothing to
      // search for.
      if (h(0) >= s.h3_db) {
        d.drive_db = 0;
      } else {
        double lo = 0, hi = 36;
        // Halves the range 24 times, to a few millionths of a dB, assuming that the harmonic grows
        // with drive.
        for (int i = 0; i < 24; ++i) {
          const double m = (lo + hi) / 2;
          (h(m) < s.h3_db ? lo : hi) = m;
        }
        d.drive_db = (lo + hi) / 2;
      }
      d.drive_db = clamp_low(d.drive_db, 0, 36);
      p.drive = d;
    }
  }
  if (target.compression) {
    const auto& c = *target.compression;
    if (!c.release_known)
      issues.push_back(Issue::create("attitude.compressor.release", "the compressor's release could not be told apart; 0.2 s stands in"));
    issues.push_back(Issue::create("attitude.compressor.attack", "the attack is not measured; 10 ms stands in"));
    Glue g;
    g.threshold_db = clamp_low(c.threshold_db, -60, 0);
    g.ratio = clamp_low(c.ratio, 1, 30);
    g.attack = 0.01;
    g.release = clamp_low(c.release_known ? c.release_s : 0.2, 0.005, 3);
    p.glue = g;
  }
  // With a deck, hiss alone does not need a floor stage, because the deck already makes it; hum
  // and crackle still do.
  const bool floor = tape ? (target.hum || target.crackle) : (target.hiss_dbfs || target.hum || target.crackle);
  if (floor) {
    Floor f;
    f.hiss_db = !tape && target.hiss_dbfs && std::isfinite(*target.hiss_dbfs) ? clamp_low(*target.hiss_dbfs, -120, -30) : -120;
    // Takes the hiss's own edge if one was found, else 12 kHz.
    f.hiss_tone = target.hiss_edge_hz ? clamp_low(*target.hiss_edge_hz, 500, 20000) : 12000;
    if (target.hum) {
      f.hum_db = clamp_low(target.hum->level_dbfs, -120, -30);
      f.hum_hz = clamp_low(target.hum->mains_hz, 45, 65);
      f.hum_harmonics = clamp_low(target.hum->second_ratio, 0, 1);
    }
    if (target.crackle) {
      f.crackle = clamp_low(target.crackle->per_second, 0, 60);
      f.crackle_db = clamp_low(target.crackle->level_dbfs, -60, -6);
    }
    p.floor = f;
  }
  return p;
}

// Appends the stages in a fixed order: input EQ, drive, deck, glue, floor, playback EQ. The absent
// ones are skipped, so no stage gives an empty array. The ids are used again in the parameter
// paths that entries() writes and must match them. Settings tied to x or y become expressions that
// give the fitted value at x0 and y0; the rest are plain numbers.
json::Value chain(const Params& p, double x0, double y0) {
  json::Value out = json::Value::array();
  if (p.highpass || p.peak) {
    json::Value block = json::Value::object();
    block["type"] = "eq";
    block["id"] = "input";
    json::Value bands = json::Value::array();
    if (p.highpass) {
      json::Value b = json::Value::object();
      b["shape"] = "highpass";
      b["frequency"] = num(*p.highpass);
      b["q"] = 0.707;
      bands.push_back(std::move(b));
    }
    if (p.peak) {
      json::Value b = json::Value::object();
      b["shape"] = "peak";
      b["frequency"] = num(p.peak->frequency);
      b["q"] = 1.0;
      b["gain_db"] = num(p.peak->gain_db);
      bands.push_back(std::move(b));
    }
    block["bands"] = std::move(bands);
    out.push_back(std::move(block));
  }
  if (p.drive) {
    json::Value block = json::Value::object();
    block["type"] = "saturation";
    block["id"] = "drive";
    block["curve"] = p.drive->curve;
    block["oversampling"] = 2u;
    // One unit of y adds 12 dB of drive, while the compressor's threshold below falls by 10 dB, so
    // y deepens both.
    block["drive_db"] = y_form(p.drive->drive_db, 12, 0, 36, y0);
    block["bias"] = num(p.drive->bias);
    out.push_back(std::move(block));
  }
  if (p.deck) {
    const auto& d = *p.deck;
    json::Value block = json::Value::object();
    block["type"] = "tape";
    block["id"] = "deck";
    block["wow"] = m_form(d.wow, 1.5, 0, 2, x0);
    block["wow_rate"] = num(d.wow_rate);
    block["flutter"] = m_form(d.flutter, 1.5, 0, 0.5, x0);
    block["flutter_rate"] = num(d.flutter_rate);
    block["drift"] = 0u;
    block["bump_db"] = num(d.bump_db);
    block["bump_hz"] = num(d.bump_hz);
    // The negative factor lowers the tape's top as x rises, while wow, flutter and hiss increase.
    block["hf_loss"] = m_form(d.hf_loss, -1.5, 1500, 22000, x0);
    block["hiss_db"] = x_form(d.hiss_db, 18, -40, x0);
    block["age"] = 0u;
    out.push_back(std::move(block));
  }
  if (p.glue) {
    const auto& g = *p.glue;
    json::Value block = json::Value::object();
    block["type"] = "compressor";
    block["id"] = "glue";
    block["detector"] = "peak";
    block["threshold_db"] = y_form(g.threshold_db, -10, -60, 0, y0);
    block["ratio"] = r_form(g.ratio, y0);
    block["knee_db"] = 6u;
    block["attack"] = num(g.attack);
    block["release"] = num(g.release);
    out.push_back(std::move(block));
  }
  if (p.floor) {
    const auto& f = *p.floor;
    json::Value block = json::Value::object();
    block["type"] = "noise_floor";
    block["id"] = "floor";
    block["hiss_db"] = x_form(f.hiss_db, 18, -30, x0);
    block["hiss_tone"] = num(f.hiss_tone);
    block["hum_db"] = x_form(f.hum_db, 12, -30, x0);
    block["hum_hz"] = num(f.hum_hz);
    block["hum_harmonics"] = num(f.hum_harmonics);
    // Crackle quadruples per unit of x, and a rate of zero stays zero.
    block["crackle"] = m_form(std::max(f.crackle, 0.0), 2, 0, 60, x0);
    block["crackle_db"] = num(f.crackle_db);
    out.push_back(std::move(block));
  }
  if (p.playback) {
    json::Value block = json::Value::object();
    block["type"] = "eq";
    block["id"] = "playback";
    json::Value band = json::Value::object();
    band["shape"] = "lowpass";
    band["frequency"] = num(*p.playback);
    band["q"] = 0.707;
    block["bands"] = json::Value::array({band});
    out.push_back(std::move(block));
  }
  return out;
}

// One round of correction from a probe, which is a measurement made through the current
// parameters. A parameter moves only if its stage exists and both target and probe hold the
// quantity. Steps are damped by 0.7 and limited, so that one odd reading cannot throw the fit. The
// returned list holds the errors found before the step.
std::vector<Correction> update(Params& p, const Measure& target, const Measure& probe) {
  std::vector<Correction> out;
  const auto percent = [](double probe_value, double target_value) { return 100.0 * (probe_value / target_value - 1.0); };
  // Level steps: the parameter moves against 0.7 of the clamped error.
  const auto step_db = [&](const char* name, double error, double limit, double& param, double lo, double hi, double scale) {
    out.push_back({name, error, 1.0});
    param -= 0.7 * clamp_low(error * scale, -limit, limit);
    param = clamp_low(param, lo, hi);
  };
  // For quantities that scale with their parameter. The percent error is only recorded; the step
  // uses target over probe. An edge of 10 kHz against a wanted 8 kHz gives 0.8^0.7, so the
  // parameter shrinks to about 0.86 of its value.
  const auto step_ratio = [&](const char* name, double error, double ratio, double lo_r, double hi_r, double& param,
                              double lo, double hi) {
    out.push_back({name, error, 6.0});
    param *= std::pow(clamp_low(ratio, lo_r, hi_r), 0.7);
    param = clamp_low(param, lo, hi);
  };
  if (p.deck) {
    auto& d = *p.deck;
    if (target.hiss_dbfs && probe.hiss_dbfs)
      step_db("tape.hiss_db", *probe.hiss_dbfs - *target.hiss_dbfs, 12, d.hiss_db, -120, -40, 1.0);
    if (target.hiss_edge_hz && probe.hiss_edge_hz)
      step_ratio("tape.hf_edge_hz", percent(*probe.hiss_edge_hz, *target.hiss_edge_hz),
                 *target.hiss_edge_hz / *probe.hiss_edge_hz, 0.7, 1.4, d.hf_loss, 1500, 22000);
    if (target.wow && probe.wow)
      step_ratio("tape.wow_cents", percent(probe.wow->depth_cents, target.wow->depth_cents),
                 target.wow->depth_cents / probe.wow->depth_cents, 0.6, 1.6, d.wow, 0, 2);
    if (target.flutter && probe.flutter)
      step_ratio("tape.flutter_cents", percent(probe.flutter->depth_cents, target.flutter->depth_cents),
                 target.flutter->depth_cents / probe.flutter->depth_cents, 0.6, 1.6, d.flutter, 0, 0.5);
  }
  if (p.drive && target.saturation && probe.saturation) {
    const double err = probe.saturation->h3_db - target.saturation->h3_db;
    // In a gentle curve the relative third harmonic rises about 2 dB per dB of drive, hence the
    // scale of 0.5: an error of 6 dB lowers the drive by 2.1 dB.
    step_db("saturation.h3_db", err, 6, p.drive->drive_db, 0, 36, 0.5);
  }
  if (p.floor) {
    auto& f = *p.floor;
    // Skipped when there is a deck, whose hiss was corrected above; otherwise two stages would
    // answer the same error.
    if (!p.deck && target.hiss_dbfs && probe.hiss_dbfs)
      step_db("noise_floor.hiss_db", *probe.hiss_dbfs - *target.hiss_dbfs, 12, f.hiss_db, -120, -30, 1.0);
    if (target.hum && probe.hum)
      step_db("noise_floor.hum_db", probe.hum->level_dbfs - target.hum->level_dbfs, 12, f.hum_db, -120, -30, 1.0);
    if (target.crackle && probe.crackle) {
      step_ratio("noise_floor.crackle_per_s", percent(probe.crackle->per_second, target.crackle->per_second),
                 target.crackle->per_second / probe.crackle->per_second, 0.5, 2, f.crackle, 0, 60);
      step_db("noise_floor.crackle_db", probe.crackle->level_dbfs - target.crackle->level_dbfs, 6, f.crackle_db, -60, -6,
              1.0);
    }
  }
  return out;
}

// Writes a row per target found, with the parameter that imitates it, the probe's reading and how
// well they agree. Without a probe the rows still appear, but none can be marked reproduced.
std::vector<Entry> entries(const Params& p, const Measure& target, const std::optional<Measure>& probe,
                           const std::string& probe_text) {
  std::vector<Entry> out;
  struct Parameter {
    std::string name;
    double value;
  };
  const auto add = [&](const char* quantity, const char* unit, double target_value, std::optional<Parameter> parameter,
                       std::optional<double> remeasured, bool percent, double tolerance, double confidence,
                       std::string note) {
    Entry e;
    e.field = "attitude";
    e.quantity = quantity;
    e.unit = unit;
    e.target = target_value;
    if (parameter) {
      e.parameter = parameter->name;
      e.fitted = parameter->value;
    }
    e.remeasured = remeasured;
    e.tolerance = tolerance;
    e.confidence = confidence;
    e.note = std::move(note);
    // The status follows from two questions. With no parameter the quantity is not reproduced,
    // whatever the probe says. With one it is reproduced if the error is within tolerance, else
    // approximate, which also covers a value that was not re-measured. A target of 8000 Hz read
    // back as 8600 is 7.5 % off and passes a tolerance of 10.
    if (remeasured) {
      e.error = percent ? 100.0 * (*remeasured / target_value - 1.0) : *remeasured - target_value;
      if (!parameter)
        e.status = Status::not_reproduced;
      else
        e.status = tolerance >= std::abs(*e.error) ? Status::reproduced : Status::approximate;
    } else {
      e.status = parameter ? Status::approximate : Status::not_reproduced;
    }
    out.push_back(std::move(e));
  };
  // Runs the getter only if a probe exists. The getter may itself return nothing when the probe
  // lacks the quantity.
  const auto from_probe = [&](auto get) -> std::optional<double> {
    if (!probe) return std::nullopt;
    return get(*probe);
  };
  if (target.hiss_dbfs) {
    std::optional<Parameter> param;
    // The deck is asked first, because it is the stage that holds the hiss when both exist.
    if (p.deck)
      param = Parameter{"attitude.deck.hiss_db", p.deck->hiss_db};
    else if (p.floor)
      param = Parameter{"attitude.floor.hiss_db", p.floor->hiss_db};
    add("hiss_db", "dBFS", *target.hiss_dbfs, param, from_probe([](const Measure& m) { return m.hiss_dbfs; }), false,
        1.5, target.hiss_weight, "re-measured on " + probe_text + " through the fitted attitude (noise floor)");
  }
  if (target.hiss_edge_hz || target.top_edge_hz) {
    const bool hiss_edge = target.hiss_edge_hz.has_value();
    std::optional<Parameter> param;
    if (p.deck)
      param = Parameter{"attitude.deck.hf_loss", p.deck->hf_loss};
    else if (p.playback)
      param = Parameter{"attitude.playback.bands.0.frequency", *p.playback};
    // Compares like with like: a playback EQ without a deck is judged by the music's edge, the
    // other cases by the hiss's edge if that was the target.
    const bool probe_hiss_edge = hiss_edge && !(p.playback && !p.deck);
    add(hiss_edge ? "hiss_high_edge_hz" : "high_edge_hz", "Hz", hiss_edge ? *target.hiss_edge_hz : *target.top_edge_hz,
        param,
        from_probe([&](const Measure& m) { return probe_hiss_edge ? m.hiss_edge_hz : m.top_edge_hz; }), true, 10,
        target.tone_weight,
        hiss_edge ? "the edge of the hiss's own spectrum: the playback losses, whatever the instrument"
                  : "the music's -3 dB edge, which the hiss shares; set from the measurement, not iterated: on another "
                    "instrument the edge moves with its own spectrum");
  }
  if (target.low_edge_hz) {
    std::optional<Parameter> param;
    if (p.highpass) param = Parameter{"attitude.input.bands.0.frequency", *p.highpass};
    // Passing no re-measured value caps this row at approximate, and the same goes for the head
    // bump.
    add("low_edge_hz", "Hz", *target.low_edge_hz, param, std::nullopt, true, 15, target.tone_weight,
        "the hiss is cut at the same place; set from the measurement, not iterated");
  }
  if (target.head_bump) {
    std::optional<Parameter> param;
    if (p.deck)
      param = Parameter{"attitude.deck.bump_db", p.deck->bump_db};
    else if (p.peak)
      param = Parameter{"attitude.input.bands.0.gain_db", p.peak->gain_db};
    add("head_bump_db", "dB", target.head_bump->gain_db, param, std::nullopt, false, 2, target.bump_weight,
        "at " + vorn_base::format_decimal(target.head_bump->hz) + " Hz; set from the measurement");
  }
  if (target.wow) {
    std::optional<Parameter> param;
    if (p.deck) param = Parameter{"attitude.deck.wow", p.deck->wow};
    add("wow_cents", "cents", target.wow->depth_cents, param,
        from_probe([](const Measure& m) { return m.wow ? std::optional(m.wow->depth_cents) : std::nullopt; }), true, 15,
        target.wow->confidence, fixed(target.wow->rate_hz, 2) + " Hz; the parameter is the peak speed change in %");
  }
  if (target.flutter) {
    std::optional<Parameter> param;
    if (p.deck) param = Parameter{"attitude.deck.flutter", p.deck->flutter};
    add("flutter_cents", "cents", target.flutter->depth_cents, param,
        from_probe([](const Measure& m) { return m.flutter ? std::optional(m.flutter->depth_cents) : std::nullopt; }),
        true, 20, target.flutter->confidence,
        fixed(target.flutter->rate_hz, 1) + " Hz; the parameter is the peak speed change in %");
  }
  if (target.saturation) {
    std::optional<Parameter> param;
    if (p.drive) param = Parameter{"attitude.drive.drive_db", p.drive->drive_db};
    add("saturation_h3_db", "dB", target.saturation->h3_db, param,
        from_probe([](const Measure& m) { return m.saturation ? std::optional(m.saturation->h3_db) : std::nullopt; }),
        false, 3, target.saturation->confidence,
        "the generated third harmonic at the loudest frame (" + fixed(20.0 * std::log10(target.saturation->peak), 1) +
            " dBFS peak); " + target.saturation->character.value_or("odd") +
            " harmonics; the drive set on the block's measured law");
  }
  if (target.compression) {
    const auto& c = *target.compression;
    // Arguments are evaluated before the call, so the callers test p.glue themselves and pass 0
    // without it; reading the empty optional would be undefined. The lambda then drops that 0.
    const auto glue = [&](const char* name, double value) -> std::optional<Parameter> {
      if (!p.glue) return std::nullopt;
      return Parameter{name, value};
    };
    add("compressor_threshold_db", "dBFS", c.threshold_db, glue("attitude.glue.threshold_db", p.glue ? p.glue->threshold_db : 0),
        from_probe([](const Measure& m) { return m.compression ? std::optional(m.compression->threshold_db) : std::nullopt; }),
        false, 3, c.confidence, "threshold at the output");
    add("compressor_ratio", ":1", c.ratio, glue("attitude.glue.ratio", p.glue ? p.glue->ratio : 0),
        from_probe([](const Measure& m) { return m.compression ? std::optional(m.compression->ratio) : std::nullopt; }),
        true, 30, c.confidence, "");
    // Without a known release the target is only the 0.2 s placeholder, so no row is written.
    if (c.release_known)
      add("compressor_release_s", "s", c.release_s, glue("attitude.glue.release", p.glue ? p.glue->release : 0),
          from_probe([](const Measure& m) {
            // The probe's release is held to the same rule, or its placeholder could pass for a
            // match.
            return m.compression && m.compression->release_known ? std::optional(m.compression->release_s) : std::nullopt;
          }),
          true, 50, c.confidence, "release is weakly told apart by the analysis");
  }
  if (target.hum) {
    std::optional<Parameter> param;
    if (p.floor) param = Parameter{"attitude.floor.hum_db", p.floor->hum_db};
    add("hum_db", "dBFS", target.hum->level_dbfs, param,
        from_probe([](const Measure& m) { return m.hum ? std::optional(m.hum->level_dbfs) : std::nullopt; }), false, 2,
        target.hum_weight, vorn_base::format_decimal(target.hum->mains_hz) + " Hz mains");
  }
  if (target.crackle) {
    std::optional<Parameter> param;
    if (p.floor) param = Parameter{"attitude.floor.crackle", p.floor->crackle};
    // Crackle is random and sparse, so its tolerance of 40 % is wide next to the 2 dB allowed for
    // hum.
    add("crackle_per_s", "/s", target.crackle->per_second, param,
        from_probe([](const Measure& m) { return m.crackle ? std::optional(m.crackle->per_second) : std::nullopt; }),
        true, 40, target.crackle_weight,
        "clicks at about " + vorn_base::format_decimal(target.crackle->level_dbfs) + " dBFS");
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture::fit::attitude
