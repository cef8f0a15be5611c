/*
 * Turns a capture report's room figures into fitting targets, renders the reverb block from the
 * current parameters, and nudges those parameters toward the targets. A recording's measure feeds
 * the targets; a probe's measure, held in the same type, feeds the correction step and the
 * re-measured side of the report lines. The parameters take one of two forms: an algorithmic room
 * with a single decay plus damping, or an impulse plan with a decay time per band, and the chain,
 * step and report code branch on which is held. No state is kept between calls: the caller owns
 * the parameters, and only the correction step changes them.
 */
#include "instrument-lab/src/capture/fit/environment.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "instrument-lab/src/capture/debug.h"

namespace vorn_instrument_lab::capture::fit::environment {

namespace json = vorn_base::json;
using report::Entry;
using report::Status;

namespace {

// NaN fails both comparisons inside std::clamp and would pass straight through, so it is mapped to
// the low limit first.
double clamp_low(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }
std::string e(double v) { return expression_number(v); }

// The probe's decay band for the high ratio: 4 kHz, else 2 kHz.
std::optional<double> high_band(const Measure& m) { return m.release_rt60[5] ? m.release_rt60[5] : m.release_rt60[4]; }

}  // namespace

// A ratio of 0 dB gives a mix of 0.5, and 8 dB gives about 0.24. The more the direct sound
// dominates, the nearer the mix gets to 0.
double impulse_mix(const room::ImpulsePlan& plan) {
  const double d = (plan.drr_db[4] + plan.drr_db[5] + plan.drr_db[6]) / 3.0;
  return clamp_low(2.0 / std::numbers::pi * std::atan(std::pow(10.0, -d / 20.0)), 0, 1);
}

Measure measure(const CaptureReport& report) {
  Measure m;
  const auto& r = report.environment.room;
  for (std::size_t b = 0; b < room::band_count; ++b) {
    // A band fills at most one of the two arrays: decays after a stopped note count as room
    // measurements, a note's own decay only as a cap. Other kinds leave both empty.
    if (r.bands[b].kind == "release")
      m.release_rt60[b] = r.bands[b].rt60;
    else if (r.bands[b].kind == "note_decay")
      m.note_rt60[b] = r.bands[b].rt60;
  }
  // The 500 Hz and 1 kHz release decays take precedence over the report's overall figure; with
  // only one present, the mean is that one.
  if (m.release_rt60[2] || m.release_rt60[3]) {
    double sum = 0;
    int count = 0;
    for (std::size_t b : {2u, 3u})
      if (m.release_rt60[b]) {
        sum += *m.release_rt60[b];
        ++count;
      }
    m.rt60 = sum / count;
  } else if (r.rt60) {
    // An upper bound is kept apart from a true measurement, so rt60 and rt60_bound are never both
    // set and later code can tell them apart.
    if (r.upper_bound)
      m.rt60_bound = r.rt60;
    else
      m.rt60 = r.rt60;
  }
  const double transitions = static_cast<double>(r.transitions);
  m.predelay = r.predelay;
  if (r.predelay) {
    const double spread = r.predelay_spread.value_or(0.0);
    // Confidence falls to zero at a spread of 20 ms and needs four transitions for full weight.
    // Report confidence 0.5, spread 5 ms and three transitions give 0.5 * 0.75 * 0.75 = 0.28.
    m.predelay_confidence = std::max(r.confidence, 0.2) * std::clamp(1.0 - spread / 0.02, 0.0, 1.0) *
                            std::min(transitions * 0.25, 1.0);
  }
  m.drr_db = r.drr_db;
  if (r.drr_db) m.drr_confidence = std::max(r.confidence, 0.2) * std::min(transitions / 3.0, 1.0);
  m.tail_correlation = r.tail_correlation;
  m.releases = r.releases;
  m.confidence = r.confidence;
  return m;
}

Targets targets(const Measure& m, std::vector<Issue>& issues) {
  Targets t;
  if (m.rt60) {
    t.rt60 = clamp_low(*m.rt60, 0.1, 20);
    t.measured = true;
  } else if (m.rt60_bound) {
    const double b = *m.rt60_bound;
    const double s = std::min(b, 0.4);
    t.rt60 = clamp_low(s, 0.1, 20);
    issues.push_back(Issue::create("environment.rt60", "the room is not measured (no note stops sharply); it rings at most " +
                                                           fixed(b, 2) + " s, so a small close room of " + fixed(s, 2) +
                                                           " s stands in"));
  } else {
    t.rt60 = 0.4;
    issues.push_back(Issue::create("environment.rt60", "no decay was measured; a small close room of " + fixed(0.4, 2) +
                                                           " s stands in"));
  }
  // The ratio needs a true mid-band decay, not a bound. Left empty, it makes the update skip the
  // damping step.
  if (m.rt60) {
    if (const auto h = high_band(m)) t.high_ratio = *h / *m.rt60;
  }
  const double pc = m.predelay_confidence;
  // Linear blend by confidence: a measured 30 ms at confidence 0.5 becomes 20 ms. Without a
  // measurement the confidence is zero as well, so the issue below is also raised.
  t.predelay = m.predelay ? (1 - pc) * 0.01 + *m.predelay * pc : 0.01;
  if (pc < 0.5)
    issues.push_back(Issue::create("environment.predelay", "the predelay is weakly measured (confidence " + fixed(pc, 2) +
                                                               "); it leans toward 10 ms"));
  const double dc = m.drr_confidence;
  // The same blend toward 8 dB: 2 dB at confidence 0.25 gives 6.5 dB.
  t.drr_db = m.drr_db ? (1 - dc) * 8 + *m.drr_db * dc : 8.0;
  if (dc < 0.5)
    issues.push_back(Issue::create("environment.drr", "the direct-to-reverb ratio is weakly measured (confidence " +
                                                          fixed(dc, 2) +
                                                          "); it leans toward 8 dB, and on tonal music the analysis reads "
                                                          "distance short"));
  return t;
}

json::Value chain(const Params& params, const std::string& impulse_file, double x, double y) {
  // The fitted position is the origin of the expressions: where x and y equal these values, the
  // offsets vanish and the fitted settings remain, within their clamps.
  const double x0 = round6(x), y0 = round6(y);
  json::Value block = json::Value::object();
  block["type"] = "reverb";
  block["id"] = "room";
  const auto mix = [&](double m) { return "clamp(" + e(m) + " + 0.4 * (x - " + e(x0) + "), 0, 1)"; };
  if (const auto* f = std::get_if<Fdn>(&params)) {
    block["algorithm"] = "fdn";
    block["size"] = "clamp(" + e(f->size) + " + 0.4 * (y - " + e(y0) + "), 0, 1)";
    // Exponential in y, so equal moves scale the decay equally: half a unit up multiplies it by
    // 2^0.75, about 1.68.
    block["decay"] = "clamp(" + e(f->decay) + " * pow(2, 1.5 * (y - " + e(y0) + ")), 0.1, 20)";
    block["predelay"] = "clamp(" + e(f->predelay) + " * pow(2, 1.5 * (x - " + e(x0) + ")), 0, 0.3)";
    block["damping"] = num(f->damping);
    block["damping_hz"] = 3000.0;
    block["diffusion"] = 0.75;
    block["modulation"] = 0.15;
    block["width"] = num(f->width);
    block["early"] = 0.3;
    block["low_cut"] = 40u;
    block["high_cut"] = 16000u;
    block["mix"] = mix(f->mix);
  } else {
    const auto& plan = std::get<room::ImpulsePlan>(params);
    block["algorithm"] = "impulse";
    json::Value impulse = json::Value::object();
    impulse["path"] = impulse_file;
    block["impulse"] = std::move(impulse);
    // In this form only the mix follows an axis; decay and predelay are not written to the block.
    block["mix"] = mix(impulse_mix(plan));
  }
  return json::Value::array({block});
}

// Each correction records the error found before its parameter moves. Mix and width are not
// stepped here.
std::vector<Correction> update(Params& params, const Targets& t, const Measure& p) {
  std::vector<Correction> out;
  const auto f = p.rt60 ? p.rt60 : p.rt60_bound;
  if (f) {
    out.push_back({"rt60_s", (*f / t.rt60 - 1) * 100, 6});
    const double ratio = t.rt60 / *f;
    // The ratio is limited and then softened by the exponent, so one round scales decay by about
    // 0.70 to 1.39. A probe of 0.8 s against a 0.4 s target gives 0.5, limited to 0.6, hence 0.70.
    const double s = std::isnan(ratio) ? std::pow(0.6, 0.7) : std::pow(std::clamp(ratio, 0.6, 1.6), 0.7);
    if (auto* fdn = std::get_if<Fdn>(&params)) {
      fdn->decay = clamp_low(fdn->decay * s, 0.1, 20);
      // Size is derived from the decay just updated, so this must follow it: 0.4 s gives 0.15, and
      // each doubling adds 0.2.
      fdn->size = std::clamp(std::log2(fdn->decay / 0.4) * 0.2 + 0.15, 0.05, 1.0);
    } else {
      // One factor scales every band, keeping the plan's balance between bands unless a limit is
      // reached.
      for (double& time : std::get<room::ImpulsePlan>(params).rt60) time = clamp_low(time * s, 0.05, 20);
    }
  }
  if (auto* fdn = std::get_if<Fdn>(&params)) {
    const auto band = high_band(p);
    if (p.rt60 && band && t.high_ratio) {
      const double err = *band / *p.rt60 - *t.high_ratio;
      out.push_back({"rt60_high_ratio", err, 0.1});
      // A positive error means the highs ring too long, so damping rises. Ratios of 0.8 against
      // 0.5 give 0.33, limited to 0.3, and add 0.21.
      const double step = std::isnan(err) ? -0.3 : std::clamp(err / 0.9, -0.3, 0.3);
      fdn->damping = clamp_low(fdn->damping + step * 0.7, 0, 0.95);
    }
  }
  if (p.predelay) {
    const double err = *p.predelay - t.predelay;
    out.push_back({"predelay_s", err, 0.004});
    double& pre = std::holds_alternative<Fdn>(params) ? std::get<Fdn>(params).predelay
                                                      : std::get<room::ImpulsePlan>(params).predelay;
    // A late probe shortens the predelay: 8 ms over takes off 5.6 ms, and no round moves it more
    // than 14 ms.
    pre = clamp_low(pre - clamp_low(err, -0.02, 0.02) * 0.7, 0, 0.3);
  }
  return out;
}

std::vector<Entry> entries(const Params& params, const Targets& t, const Measure& r, const std::optional<Measure>& p,
                           const std::string& probe_text) {
  std::vector<Entry> out;
  const auto* fdn = std::get_if<Fdn>(&params);
  const auto* plan = std::get_if<room::ImpulsePlan>(&params);
  // Target, re-measurement and tolerance must be set before this runs. A missing value or a NaN
  // error leaves the line approximate. Relative errors are percentages: 1.26 against 1.2 is 5.
  const auto finish = [](Entry& e, bool absolute) {
    if (e.remeasured && e.target) e.error = absolute ? *e.remeasured - *e.target : (*e.remeasured / *e.target - 1) * 100;
    e.status = e.remeasured && e.error && e.tolerance && std::abs(*e.error) <= *e.tolerance ? Status::reproduced
                                                                                            : Status::approximate;
  };
  {
    Entry e;
    e.field = "environment";
    e.quantity = "rt60_s";
    e.unit = "s";
    e.target = t.rt60;
    if (fdn) {
      e.parameter = "environment.room.decay";
      e.fitted = fdn->decay;
    }
    if (p) e.remeasured = p->rt60 ? p->rt60 : p->rt60_bound;
    e.tolerance = 12;
    e.confidence = r.confidence;
    e.note = "500 Hz-1 kHz from stopped notes; " +
             (t.measured ? "re-measured on " + probe_text + " through the fitted environment" : std::string("not measured: a default"));
    finish(e, false);
    // Must come after finish, which would overwrite the status.
    if (!t.measured) e.status = Status::default_value;
    out.push_back(std::move(e));
  }
  for (std::size_t b = 0; b < room::band_count; ++b) {
    const std::string hz = std::to_string(static_cast<int>(band_hz[b]));
    if (r.release_rt60[b]) {
      Entry e;
      e.field = "environment";
      e.quantity = "rt60_" + hz + "hz_s";
      e.unit = "s";
      e.target = r.release_rt60[b];
      if (p) e.remeasured = p->release_rt60[b];
      e.tolerance = 20;
      e.confidence = r.confidence;
      e.note = "per band: the reverb has one decay and a high damping shelf";
      finish(e, false);
      out.push_back(std::move(e));
    } else if (r.note_rt60[b]) {
      Entry e;
      e.field = "environment";
      e.quantity = "rt60_" + hz + "hz_cap_s";
      e.unit = "s";
      e.target = r.note_rt60[b];
      // This line skips finish, so it carries no error or tolerance: a cap is not something to
      // reproduce.
      if (p) e.remeasured = p->release_rt60[b] ? p->release_rt60[b] : p->note_rt60[b];
      e.confidence = 0.2;
      e.status = Status::default_value;
      e.note = "an upper bound (a note's own decay), used only as a cap";
      out.push_back(std::move(e));
    }
  }
  {
    Entry e;
    e.field = "environment";
    e.quantity = "predelay_s";
    e.unit = "s";
    e.target = t.predelay;
    if (fdn) {
      e.parameter = "environment.room.predelay";
      e.fitted = fdn->predelay;
    } else {
      e.parameter = "room-ir.wav predelay";
      e.fitted = plan->predelay;
    }
    if (p) e.remeasured = p->predelay;
    e.tolerance = 0.008;
    e.confidence = r.predelay_confidence;
    e.note = "blended with 10 ms by its confidence";
    finish(e, true);
    if (!r.predelay) e.status = Status::default_value;
    out.push_back(std::move(e));
  }
  {
    Entry e;
    e.field = "environment";
    e.quantity = "drr_db";
    e.unit = "dB";
    e.target = t.drr_db;
    e.parameter = "environment.room.mix";
    // The impulse form stores no mix, so it is derived again with the function the chain uses,
    // keeping report and block in agreement.
    e.fitted = fdn ? fdn->mix : impulse_mix(*plan);
    if (p) e.remeasured = p->drr_db;
    e.tolerance = 2;
    e.confidence = r.drr_confidence;
    e.note = "direct-to-reverb ratio, blended with 8 dB by its confidence; the mix is fitted to it";
    finish(e, true);
    if (!r.drr_db) e.status = Status::default_value;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture::fit::environment
