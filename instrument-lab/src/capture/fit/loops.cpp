// The character fit: the environment's closed loop on the chime probe, then
// the attitude's on the pluck probe, each candidate applied to its probe as a
// character document and rendered offline.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument-lab/src/render_phrase.h"

namespace vorn_instrument_lab::capture::fit {

namespace json = vorn_base::json;

namespace {

// NaN becomes the low bound. std::clamp alone would hand it back, because every comparison with
// NaN is false.
double clamp_low(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// Adding the zero test turns a negative zero into a plain one: -0.0004 at three decimals rounds to
// -0.0 and comes back as 0.0.
double round_to(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double r = std::round(v * scale) / scale;
  return r == 0 ? 0.0 : r;
}

}  // namespace

// Gives the loop its kind of room as well as its first values: a feedback delay network without
// `impulse`, an impulse plan with it.
environment::Params environment_start(const CaptureReport& report, const environment::Targets& t,
                                      const environment::Measure& recording, const FitOptions& options) {
  if (!options.impulse) {
    environment::Fdn f;
    // Each fourfold increase of the decay adds 0.4: 0.4 s gives 0.15 and 1.6 s gives 0.55. A decay
    // of zero makes the logarithm minus infinity, which ends at 0.05.
    f.size = clamp_low(0.2 * std::log2(t.rt60 / 0.4) + 0.15, 0.05, 1);
    f.decay = t.rt60;
    f.predelay = clamp_low(t.predelay, 0, 0.3);
    // A high ratio of 1 means no damping, 0.55 gives 0.5, and 0.1 would give 1 but stops at 0.95.
    // Without a reading the damping starts at 0.3.
    f.damping = t.high_ratio ? clamp_low((1 - *t.high_ratio) / 0.9, 0, 0.95) : 0.3;
    f.width = recording.tail_correlation ? clamp_low(1 - *recording.tail_correlation, 0, 1) : 1.0;
    // Turns the direct-to-reverberant level into an angle between dry and wet. At 0 dB both are
    // equal and the mix is 0.5; at 20 dB the wet amplitude is a tenth of the dry and the mix is
    // about 0.06.
    f.mix = clamp_low(2 * std::atan(std::pow(10.0, -t.drr_db / 20)) / std::numbers::pi, 0, 1);
    return f;
  }
  room::ImpulsePlan plan;
  if (report.environment.impulse_response) {
    plan = *report.environment.impulse_response;
  } else {
    // With no measured plan every band starts from the same broadband targets.
    plan.rt60.fill(t.rt60);
    plan.drr_db.fill(t.drr_db);
    plan.predelay = t.predelay;
    plan.seed = options.analysis.seed;
  }
  // A band whose decay was not read from a release may not ring much longer than the room as a
  // whole: with a target of 0.5 s it is cut to at most 0.6 s. Bands that do have a reading keep
  // their value.
  for (std::size_t b = 0; b < room::band_count; ++b) {
    const double limit = 1.2 * t.rt60;
    if (!recording.release_rt60[b] && !std::isnan(limit)) plan.rt60[b] = std::min(plan.rt60[b], limit);
  }
  // Moves all bands by one amount so that bands 4 to 6 average the target while the differences
  // between bands stay. If they average 6 dB and the target is 9 dB, every band gains 3 dB.
  const double offset = t.drr_db - (plan.drr_db[4] + plan.drr_db[5] + plan.drr_db[6]) / 3.0;
  for (double& d : plan.drr_db) d += offset;
  return plan;
}

// The whole environment object is replaced, so any other member it had goes with its chain.
std::expected<std::string, std::string> probe_without_room(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!json::is_object(*parsed)) return std::unexpected(std::string("the probe definition is not a JSON object"));
  json::Value room = json::Value::object();
  room["chain"] = json::Value::array();
  (*parsed)["environment"] = std::move(room);
  return json::dump(*parsed);
}

// Folds the trim's present gain and balance and the needed change into one total, then splits it
// again. A gain of 2 (6.02 dB), no balance and 24 dB needed make 30.02 dB, written as a balance of
// 24 and a gain of 2.
std::expected<std::string, std::string> probe_with_gain(const std::string& text, double needed_db) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Value definition = std::move(*parsed);
  const json::Value* bus = json::find_array(definition, "bus");
  if (!bus || bus->empty()) return std::unexpected(std::string("the probe has no bus"));
  // The bus size stands for "no trim found"; the check after the loop depends on it.
  std::size_t trim = bus->size();
  for (std::size_t i = 0; i < bus->size(); ++i) {
    const auto type = json::find_str((*bus)[i], "type");
    if (type && *type == "trim") {
      trim = i;
      break;
    }
  }
  if (trim == bus->size()) return std::unexpected(std::string("the probe's bus has no trim"));
  json::Value& block = definition["bus"][trim];
  const auto gain = json::find_f64(block, "gain");
  const auto balance = json::find_f64(block, "balance_db");
  // A gain of 0 gives minus infinity and a negative one gives NaN; the clamp of the total takes
  // both to -24 dB.
  const double gain_db = gain && !std::isnan(*gain) ? 20 * std::log10(*gain) : 0.0;
  const double balance_db = balance && !std::isnan(*balance) ? *balance : 0.0;
  // With the total held to 36 dB and the balance to 24, the gain never has to carry more than 12
  // dB, a factor of about 3.98.
  const double total = clamp_low(gain_db + balance_db + needed_db, -24, 36);
  const double new_balance = round_to(std::min(total, 24.0), 3);
  block["balance_db"] = new_balance;
  // Computed from the rounded balance, so below 24 dB the gain is close to 1 and carries just the
  // rounding remainder.
  block["gain"] = round_to(std::pow(10.0, (total - new_balance) / 20), 6);
  return json::dump(definition);
}

std::expected<std::string, std::string> attitude_probe(const CaptureReport& report, const attitude::Measure& recording,
                                                       const FitOptions& options) {
  const phrase::Phrase phrase = probe_phrase(1.4);
  auto dry = probe_without_room(options.probe ? *options.probe : json::dump(probe_definition()));
  if (!dry) return std::unexpected(std::move(dry.error()));
  render::Definition what;
  what.what = *dry;
  // Renders the roomless probe once as it is, to learn its own peak before the trim is moved.
  auto reference = render_phrase(what, phrase, Options{options.samples, std::nullopt});
  if (!reference) return std::unexpected(std::move(reference.error()));
  double peak = 0;
  for (const float v : reference->audio.left) peak = std::max(peak, static_cast<double>(std::abs(v)));
  for (const float v : reference->audio.right) peak = std::max(peak, static_cast<double>(std::abs(v)));
  const double recorded = report.attitude.dynamics.peak_dbfs;
  double target = recorded;
  // The recorded peak has already been compressed, so the part above the threshold is stretched
  // back by the ratio. With a threshold of -20 dB, a ratio of 2 and a peak of -14 dB, the target
  // is -8 dB.
  if (recording.compression && recorded > recording.compression->threshold_db)
    target = recording.compression->threshold_db + (recorded - recording.compression->threshold_db) * recording.compression->ratio;
  target = clamp_low(target, -40, -0.5);
  // The floor keeps a silent render out of log10(0); the huge gain it then asks for is limited by
  // the clamp in `probe_with_gain`.
  return probe_with_gain(*dry, target - 20 * std::log10(std::max(peak, 1e-9)));
}

std::expected<std::pair<AttitudeFit, EnvironmentFit>, std::string> fit_characters(
    const CaptureReport& report, const FitOptions& options, const std::filesystem::path& scratch,
    const Documents& documents, AttitudeFit attitude, EnvironmentFit environment, report::FitReport& fit_report) {
  if (environment.targets.measured) {
    const std::string probe = json::dump(room_probe_definition());
    // Leaves the tail time to die away before the phrase goes on: a decay of 2 s waits 3.1 s,
    // while 0.5 s would give 1.15 s and is raised to 1.5 s.
    const double wait = environment.targets.rt60 * 1.3 + 0.5;
    const phrase::Phrase phrase = room_phrase(std::isnan(wait) ? 1.5 : std::clamp(wait, 1.5, 6.0));
    auto loop = closed_loop<environment::Params, environment::Measure>(
        "environment", environment.params, options.rounds,
        [&](const environment::Params& p) -> std::expected<std::string, std::string> {
          // The candidate's document names this file, so it has to be in the scratch folder before
          // the render, and it is written again each round because the plan changes.
          if (std::holds_alternative<room::ImpulsePlan>(p)) {
            if (auto written = write_ir(scratch, p, 48000); !written) return std::unexpected(std::move(written.error()));
          }
          // Each round starts from the unchanged probe text, so candidates replace one another
          // instead of piling up.
          auto applied = vorn_instrument::chain::apply_character(probe, json::dump(documents.environment(p)), false);
          if (!applied) return std::unexpected("environment probe: " + applied.error().text());
          return std::move(*applied);
        },
        [&](const std::string& definition) { return measure_render(definition, phrase, options, scratch); },
        [](const CaptureReport& r) { return environment::measure(r); },
        [&](environment::Params& p, const environment::Measure& m) {
          return environment::update(p, environment.targets, m);
        },
        fit_report);
    if (!loop) return std::unexpected(std::move(loop.error()));
    // These are the parameters of the best round, not the last, and the measure belongs to the
    // same round.
    environment.params = std::move(loop->params);
    environment.best = std::move(loop->measure);
  }
  // The chain is built here just to see whether it holds any block. When it is empty there is
  // nothing to correct, and `best` stays unset.
  if (!attitude::chain(attitude.params, 0.5, 0.5).empty()) {
    auto probe = attitude_probe(report, attitude.recording, options);
    if (!probe) return std::unexpected(std::move(probe.error()));
    const phrase::Phrase phrase = probe_phrase(1.4);
    auto loop = closed_loop<attitude::Params, attitude::Measure>(
        "attitude", attitude.params, options.rounds,
        [&](const attitude::Params& p) -> std::expected<std::string, std::string> {
          auto applied = vorn_instrument::chain::apply_character(*probe, json::dump(documents.attitude(p)), false);
          if (!applied) return std::unexpected("attitude probe: " + applied.error().text());
          return std::move(*applied);
        },
        [&](const std::string& definition) { return measure_render(definition, phrase, options, std::nullopt); },
        [](const CaptureReport& r) { return attitude::measure(r); },
        [&](attitude::Params& p, const attitude::Measure& m) { return attitude::update(p, attitude.recording, m); },
        fit_report);
    if (!loop) return std::unexpected(std::move(loop.error()));
    attitude.params = std::move(loop->params);
    attitude.best = std::move(loop->measure);
  }
  return std::pair{std::move(attitude), std::move(environment)};
}

}  // namespace vorn_instrument_lab::capture::fit
