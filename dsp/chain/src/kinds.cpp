/*
 * Maps each block kind to its name, parameter rows and mix behaviour through one constant table,
 * and builds block specs from it. The kind's variant index selects the table entry, and rows_for
 * expands that entry into the flat row list. The position of a row in that list is also the
 * position of its value in BlockSpec::values, so make, with and param_count all depend on the same
 * layout: head rows, bands in turn, then mix.
 */
#include "dsp/chain/src/kinds.h"

#include <algorithm>
#include <array>
#include <span>

#include "dsp/chain/src/params.h"

namespace vorn_dsp::chain {

namespace {

// The block catalog: per kind, the rows before the bands, the rows of one band
// (banded kinds only) and then "mix", which every kind ends with.
struct Table {
  std::string_view name;
  std::span<const params::Row> head;  // rows before the bands (all rows for unbanded kinds)
  std::span<const params::Row> band;  // rows repeated per band
  // Replaces the default of the shared mix row, which otherwise is the same for all kinds.
  double mix_default;
  bool sends;
};

// Entries must stand in the order of KindId and Kind::Config, because lookup is by position alone.
// A new kind needs its entry at the same place in all three.
const std::array<Table, kind_count> catalog{{
    {"eq", {}, params::eq_band, 1, false},
    {"dynamic_eq", params::dynamic_eq_head, params::dynamic_eq_band, 1, false},
    {"compressor", params::compressor, {}, 1, false},
    {"limiter", params::limiter, {}, 1, false},
    {"saturation", params::saturation, {}, 1, false},
    {"tape", params::tape, {}, 1, false},
    {"noise_floor", params::noise_floor, {}, 1, false},
    {"reverb", params::reverb, {}, 0.25, true},
    {"impulse", params::impulse, {}, 0.25, true},
    {"delay", params::delay, {}, 0.25, true},
    {"chorus", params::chorus, {}, 0.5, true},
    {"width", params::width, {}, 1, false},
    {"gain", params::gain, {}, 1, false},
    {"envelope_filter", params::envelope_filter, {}, 1, false},
    {"rotary", params::rotary, {}, 1, true},
    {"motion", params::motion, {}, 1, false},
    {"drawbars", params::drawbars, {}, 1, false},
    {"motor", params::motor, {}, 1, false},
    {"soundboard", params::soundboard, {}, 1, false},
    {"string_resonance", params::string_resonance, {}, 0.25, true},
    {"tremolo", params::tremolo, {}, 1, false},
    {"transient", params::transient, {}, 1, false},
    {"scanner", params::scanner, {}, 1, false},
    {"plate", params::plate, {}, 1, true},
    {"phaser", params::phaser, {}, 1, false},
    {"flanger", params::flanger, {}, 1, false},
    {"spring", params::spring, {}, 1, true},
    {"amp", params::amp, {}, 1, false},
    {"crush", params::crush, {}, 1, false},
}};

const Table& table(KindId id) noexcept { return catalog[static_cast<std::size_t>(id)]; }

ParamRef ref(const params::Row& r, std::optional<std::size_t> band) {
  return ParamRef{band, r.name, r.unit, r.min, r.max, r.default_value, r.glide_seconds};
}

// With H head rows and B rows per band, row j of band i lands at H + i * B + j and mix at H +
// bands * B. An equaliser has no head, so its second band starts at index B.
std::vector<ParamRef> rows_for(KindId id, std::size_t bands) {
  const Table& t = table(id);
  std::vector<ParamRef> out;
  out.reserve(t.head.size() + bands * t.band.size() + 1);
  for (const params::Row& r : t.head) out.push_back(ref(r, std::nullopt));
  for (std::size_t i = 0; i < bands; ++i)
    for (const params::Row& r : t.band) out.push_back(ref(r, i));
  ParamRef mix = ref(params::mix, std::nullopt);
  mix.default_value = t.mix_default;
  out.push_back(mix);
  return out;
}

}  // namespace

std::string_view kind_name(KindId id) noexcept { return table(id).name; }

bool sends(KindId id) noexcept { return table(id).sends; }

// Only the two banded configurations carry a band list; the others report 0, which drops the band
// term from the row count.
std::size_t Kind::bands() const noexcept {
  if (const auto* eq = std::get_if<Eq>(&config)) return eq->bands.size();
  if (const auto* dyn = std::get_if<DynamicEq>(&config)) return dyn->bands.size();
  return 0;
}

std::vector<ParamRef> Kind::params() const { return rows_for(id(), bands()); }

// Has to agree with the size rows_for produces, including the final 1 for mix.
std::size_t Kind::param_count() const noexcept {
  const Table& t = table(id());
  return t.head.size() + bands() * t.band.size() + 1;
}

// One band stands for them all, as the rows of further bands differ only in their band number.
std::vector<ParamRef> catalog_rows(KindId id) { return rows_for(id, table(id).band.empty() ? 0 : 1); }

std::string_view text(Field f) noexcept { return f == Field::Environment ? "Environment" : "Attitude"; }

BlockSpec BlockSpec::make(Kind kind, Field field) {
  std::vector<double> values;
  // The defaults are gathered before kind is moved from in the return statement.
  for (const ParamRef& r : kind.params()) values.push_back(r.default_value);
  return BlockSpec{std::move(kind), std::move(values), field};
}

ChainResult<BlockSpec> BlockSpec::with(BlockSpec spec, std::string_view name, std::optional<std::size_t> band,
                                       double value) {
  const std::vector<ParamRef> rows = spec.kind.params();
  // Name and band must both match. An empty band therefore finds only head rows and mix, and a
  // band number beyond the configured bands finds nothing.
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const ParamRef& r) { return r.name == name && r.band == band; });
  if (row == rows.end()) return std::unexpected(ChainError::of(ChainError::Code::UnknownParam));
  const auto i = static_cast<std::size_t>(row - rows.begin());
  // NaN stays NaN (prepare refuses it); infinities clamp to the bounds.
  double v = value;
  // Both comparisons are false for NaN, which is how it passes through unchanged.
  if (v < row->min) v = row->min;
  if (v > row->max) v = row->max;
  // A spec whose values are out of step with its kind keeps its wrong count,
  // so that prepare still refuses it with Values.
  if (i < spec.values.size()) spec.values[i] = v;
  return spec;
}

}  // namespace vorn_dsp::chain
