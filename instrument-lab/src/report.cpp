/*
 * Writes the measured records as nested JSON objects with fixed key names. `Report::to_json` is
 * the outermost call: it nests the chain's and the analysis's own JSON, and the analysis in turn
 * builds an entry for each note. Numbers pass through `opt` where they are rounded for reading and
 * through `raw` where they keep their full precision; both turn a value that is not finite into
 * null. Nothing here changes the records, so they can be written more than once with the same
 * result.
 */
#include "instrument-lab/src/report.h"

#include <cmath>

#include "base/src/pitch.h"

namespace vorn_instrument_lab {
namespace {

using vorn_base::json::Value;

// JSON has no NaN or infinity, so those become null.
Value raw(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

Value note_json(const phrase::Note& note, const analysis::NoteAnalysis& a) {
  Value out = Value::object();
  out["key"] = raw(note.key);
  out["velocity"] = raw(note.velocity);
  out["start"] = raw(note.start);
  out["duration"] = raw(note.duration);
  out["nominal_hz"] = opt(vorn_base::hz_of_note(note.key), 2);

  // The two absent cases differ for a reader: a missing fundamental is still an object whose
  // members are null, while a missing onset is null as a whole.
  Value fundamental = Value::object();
  fundamental["hz"] = opt(a.fundamental ? std::optional(a.fundamental->hz) : std::nullopt, 2);
  fundamental["cents"] = opt(a.fundamental ? std::optional(a.fundamental->cents) : std::nullopt, 1);
  out["fundamental"] = std::move(fundamental);

  if (a.onset) {
    Value onset = Value::object();
    onset["delay_ms"] = opt(a.onset->delay_ms, 1);
    onset["attack_ms"] = opt(a.onset->attack_ms, 1);
    onset["peak_ms"] = opt(a.onset->peak_ms, 1);
    onset["peak_dbfs"] = opt(a.onset->peak_dbfs, 2);
    out["onset"] = std::move(onset);
  } else {
    out["onset"] = nullptr;
  }

  Value decay = Value::object();
  decay["drop_20db_ms"] = opt(a.decay.drop_20db_ms, 0);
  decay["drop_40db_ms"] = opt(a.decay.drop_40db_ms, 0);
  decay["drop_60db_ms"] = opt(a.decay.drop_60db_ms, 0);
  decay["t60_ms"] = opt(a.decay.t60_ms, 0);
  out["decay"] = std::move(decay);

  Value partials = Value::array();
  for (const analysis::Partial& p : a.partials) {
    Value entry = Value::object();
    entry["hz"] = opt(p.hz, 2);
    entry["ratio"] = opt(p.ratio, 4);
    entry["level_dbfs"] = opt(p.level_dbfs, 1);
    entry["relative_db"] = opt(p.relative_db, 1);
    partials.push_back(std::move(entry));
  }
  out["partials"] = std::move(partials);
  return out;
}

// The caller names the time key, since the same units count per voice sample for a voice and per
// bus sample for a chain. With 48 units the time is 48 * 6.25 = 300 ns.
Value cost_json(std::uint32_t units, std::uint32_t budget, const char* per_sample_key) {
  Value cost = Value::object();
  cost["units"] = units;
  cost["budget"] = budget;
  cost[per_sample_key] = opt(units * ns_per_cost_unit, 2);
  return cost;
}

}  // namespace

// Scales, rounds and scales back: -0.25 to one place becomes -2.5, then -3, then -0.3. The second
// finite check catches a scale that overflows, as 1e308 does at two places.
Value opt(std::optional<double> value, std::int32_t decimals) {
  if (!value || !std::isfinite(*value)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(*value * scale) / scale;
  return std::isfinite(rounded) ? Value(rounded) : Value(nullptr);
}

Value Analysis::to_json() const {
  Value out = Value::object();
  out["rate"] = rate;
  out["seconds"] = opt(duration, 3);

  Value loudness = Value::object();
  loudness["integrated_lufs"] = opt(integrated_lufs, 2);
  loudness["sample_peak_dbfs"] = opt(sample_peak, 2);
  loudness["true_peak_dbtp"] = opt(true_peak, 2);
  out["loudness"] = std::move(loudness);

  Value rms = Value::object();
  // This hop has to equal the 0.05 that `analyze` passes when it computes the level and centroid
  // series; a change to one needs the other, or readers place the values at wrong times.
  rms["hop_seconds"] = 0.05;
  Value levels = Value::array();
  // Silence is held at -120 so the curve keeps a number there: -200, negative infinity and NaN are
  // all written as -120.
  for (const double db : level_series) levels.push_back(opt(std::isnan(db) || db < -120.0 ? -120.0 : db, 1));
  rms["values"] = std::move(levels);
  out["rms_db"] = std::move(rms);

  Value centroid = Value::object();
  centroid["hop_seconds"] = 0.05;
  Value frames = Value::array();
  // A frame without a centroid keeps its place as null, so index times hop still gives the time.
  for (const std::optional<double>& hz : centroid_series) frames.push_back(opt(hz, 0));
  centroid["values"] = std::move(frames);
  out["centroid_hz"] = std::move(centroid);

  Value entries = Value::array();
  for (const auto& [note, measured] : notes) entries.push_back(note_json(note, measured));
  out["notes"] = std::move(entries);
  return out;
}

Value ChainReport::to_json() const {
  Value out = Value::object();
  // The chain's budget is the constant, whereas a voice's budget comes from the report's own
  // member.
  out["cost"] = cost_json(cost, chain_budget, "ns_per_bus_sample");

  Value field_list = Value::array();
  for (const vorn_instrument::chain::FieldInfo& f : fields) {
    Value entry = Value::object();
    // Any field other than Attitude is written as "environment", so a new enumerator needs its own
    // case here.
    entry["field"] = f.field == vorn_instrument::chain::Field::Attitude ? "attitude" : "environment";
    entry["name"] = f.name ? Value(*f.name) : Value(nullptr);
    entry["character"] = f.character ? Value(*f.character) : Value(nullptr);
    entry["description"] = f.description;
    entry["words"] = f.words;
    Value axes = Value::object();
    axes["x"] = raw(f.x);
    axes["y"] = raw(f.y);
    entry["axes"] = std::move(axes);
    field_list.push_back(std::move(entry));
  }
  out["fields"] = std::move(field_list);

  Value parameter_list = Value::array();
  for (const vorn_instrument::chain::ParameterState& p : parameters) {
    Value entry = Value::object();
    entry["id"] = p.id;
    entry["unit"] = p.unit;
    entry["min"] = raw(p.min);
    entry["max"] = raw(p.max);
    // The default and the current value are rounded to six places, while the limits above keep
    // full precision.
    entry["default"] = opt(p.default_value, 6);
    entry["value"] = opt(p.value, 6);
    entry["mapped"] = p.mapped;
    entry["overridden"] = p.overridden;
    parameter_list.push_back(std::move(entry));
  }
  out["parameters"] = std::move(parameter_list);
  return out;
}

Value Report::to_json() const {
  Value out = Value::object();
  Value definition = Value::object();
  definition["id"] = id;
  definition["name"] = name;
  definition["family"] = vorn_instrument::compile::family_name(family);
  definition["builtin"] = builtin;
  definition["cost"] = cost_json(cost_units, budget, "ns_per_voice_sample");
  out["definition"] = std::move(definition);

  Value render = Value::object();
  // The engine text follows `builtin` alone; the renderer is not asked which path it took.
  render["engine"] = builtin ? "vorn_audio_render::Renderer, built-in voice on its bus"
                             : "vorn_audio_render::Renderer, custom plan on a custom bus";
  render["tap"] = "recording (after bus processing and room, before the master strip)";
  render["bus"] = bus;
  render["reverb"] = raw(reverb);
  render["refused_notes"] = refused_notes;
  out["render"] = std::move(render);

  // The key is present even without a chain, with null as its value.
  out["chain"] = chain ? chain->to_json() : Value(nullptr);
  out["analysis"] = analysis.to_json();
  return out;
}

}  // namespace vorn_instrument_lab
