/*
 * Builds the JSON catalog of effect blocks by walking sample_kinds() and turning each named kind
 * into one entry. The sample name drives the helpers that choose type words, fields and options,
 * while the parameter rows come from the kind's own table. Options, limits and axis labels are
 * literals in this code, so a change to what a block accepts has to be repeated here by hand. No
 * state is kept between calls; each helper returns a fresh value that block_catalog moves into the
 * result.
 */
#include "instrument/src/chain/catalog.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "instrument/src/chain/sample_kinds.h"
#include "instrument/src/chain/schema.h"

namespace vorn_instrument::chain {

namespace {

using vorn_base::json::Value;

Value texts(std::initializer_list<const char*> words) {
  Value out = Value::array();
  for (const char* w : words) out.push_back(w);
  return out;
}

Value integers(std::initializer_list<std::uint64_t> numbers) {
  Value out = Value::array();
  for (const std::uint64_t n : numbers) out.push_back(n);
  return out;
}

// The side-chain key a dynamics block listens to.
Value key_choices() {
  // A key is written either as one of the words or as an object such as {"track": 3}; the second
  // form is described under "or". The range is text for the reader, with both ends included.
  Value out = Value::object();
  out["choices"] = texts({"self", "notes", "beat", "track"});
  Value track = Value::object();
  track["track"] = "0..=7";
  out["or"] = std::move(track);
  return out;
}

// Matches on the sample name, not on the type word, so "reverb" and "impulse" get different
// options although both are written as "reverb". A name without a branch yields an empty object,
// which tells the reader that the block has no settings beyond its parameters.
Value options_of(std::string_view name) {
  Value out = Value::object();
  if (name == "eq") {
    Value bands = Value::object();
    bands["max"] = std::uint64_t{8};
    bands["shape"] = texts({"highpass", "lowpass", "low_shelf", "high_shelf", "peak", "bandpass"});
    bands["slope"] = integers({12, 24});
    out["bands"] = std::move(bands);
  } else if (name == "dynamic_eq") {
    out["key"] = key_choices();
    Value bands = Value::object();
    bands["max"] = std::uint64_t{8};
    bands["shape"] = texts({"peak", "low_shelf", "high_shelf"});
    bands["mode"] = texts({"compress", "expand"});
    out["bands"] = std::move(bands);
  } else if (name == "compressor") {
    out["key"] = key_choices();
    out["detector"] = texts({"peak", "rms"});
  } else if (name == "saturation") {
    out["curve"] = texts({"tape", "tube", "transformer"});
    out["oversampling"] = integers({1, 2, 4});
  } else if (name == "reverb") {
    out["algorithm"] = "fdn";
  } else if (name == "impulse") {
    out["algorithm"] = "impulse";
    out["impulse"] = R"({"path": "<relative .wav in the instrument folder>"} or {"rate", "left", "right"?} inline)";
  } else if (name == "envelope_filter") {
    out["shape"] = texts({"lowpass", "bandpass"});
  } else if (name == "string_resonance") {
    // Both ends of the string range share the same limits and differ only in their default key, 28
    // for the lowest and 75 for the highest.
    for (const auto& [key, value] : {std::pair{"lowest", 28u}, std::pair{"highest", 75u}}) {
      Value keys = Value::object();
      keys["keys"] = "21..=108";
      keys["default"] = std::uint64_t{value};
      out[key] = std::move(keys);
    }
    out["step"] = integers({1, 2});
    out["max_strings"] = std::uint64_t{48};
  } else if (name == "phaser") {
    out["stages"] = integers({4, 6, 8});
  } else if (name == "flanger") {
    out["through_zero"] = Value::array({false, true});
  } else if (name == "spring") {
    out["springs"] = integers({2, 3});
  } else if (name == "amp") {
    out["cabinet"] = texts({"combo", "suitcase", "bass", "none"});
  } else if (name == "crush") {
    out["filter"] = texts({"none", "sampler"});
  }
  return out;
}

// A kind allowed in neither field gets an empty array, not a missing member.
Value fields_of(std::string_view name) {
  const SampleFields where = sample_fields(name);
  Value out = Value::array();
  if (where.attitude) out.push_back("attitude");
  if (where.environment) out.push_back("environment");
  return out;
}

// Lists the words a chain may use as the block's type. Chorus and gain each answer to two words,
// so the kind's own name alone would hide one of them.
Value types_of(std::string_view name, const vorn_dsp::chain::Kind& kind) {
  if (name == "chorus") return texts({"chorus", "ensemble"});
  if (name == "gain") return texts({"gain", "trim"});
  // Both reverbs are written as "reverb".
  Value out = Value::array();
  out.push_back(name == "impulse" ? std::string_view("reverb") : kind.name());
  return out;
}

Value axis(const char* field, const char* x, const char* y) {
  Value out = Value::object();
  out["field"] = field;
  out["x"] = x;
  out["y"] = y;
  return out;
}

}  // namespace

double catalog_default(double value) noexcept {
  const double scaled = value * 10000.0;
  // The offset is the largest double below 0.5. Adding exactly 0.5 could round a value just under
  // a half up to the next integer before trunc sees it. A true half still moves away from zero:
  // 0.03125 scales to 312.5, the sum rounds to 313, and the result is 0.0313; copysign makes
  // -0.03125 give -0.0313.
  return std::trunc(scaled + std::copysign(0.49999999999999994, scaled)) / 10000.0;
}

Value block_catalog() {
  Value blocks = Value::array();
  for (const auto& [name, kind] : sample_kinds()) {
    Value entry = Value::object();
    // The label separates the two reverbs, which would otherwise look alike because their type
    // word is the same.
    entry["block"] = name == "reverb" ? "reverb (fdn)" : name == "impulse" ? "reverb (impulse)" : name;
    entry["types"] = types_of(name, kind);
    entry["fields"] = fields_of(name);
    entry["options"] = options_of(name);
    Value parameters = Value::array();
    for (const vorn_dsp::chain::ParamRef& row : kind.params()) {
      // A band parameter has one row per band in the table. Keeping only band 0 lists it once,
      // marked per_band; rows without a band pass through with per_band false.
      if (row.band && *row.band != 0) continue;
      Value p = Value::object();
      p["name"] = row.name;
      p["unit"] = row.unit;
      p["min"] = row.min;
      p["max"] = row.max;
      p["default"] = catalog_default(row.default_value);
      p["glide_seconds"] = row.glide_seconds;
      p["per_band"] = row.band.has_value();
      parameters.push_back(std::move(p));
    }
    entry["parameters"] = std::move(parameters);
    blocks.push_back(std::move(entry));
  }
  Value out = Value::object();
  // These limits are not read from the constants the compiler uses, so they must be kept in step
  // with them.
  out["max_blocks"] = std::uint64_t{24};
  out["bus_budget_units"] = std::uint64_t{160};
  out["parameter_ids"] =
      "field.block.name, or field.block.bands.N.name for band parameters (block = its id, else its type numbered "
      "from the second: eq, eq_2)";
  out["values"] =
      "every parameter is optional (its default) and is a number or an expression over x, y (the field's axes, "
      "0..1), the instrument's macro names and sr";
  Value axes = Value::array();
  axes.push_back(axis("attitude", "clean \u2194 worn", "gentle \u2194 pushed"));
  axes.push_back(axis("environment", "close \u2194 far", "small \u2194 vast"));
  out["axes"] = std::move(axes);
  out["blocks"] = std::move(blocks);
  return out;
}

}  // namespace vorn_instrument::chain
