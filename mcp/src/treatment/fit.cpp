// The treatment fit: the fitted characters describe the record's processing,
// but an instrument played through them can still differ from the record in
// balance, in how held in its level is and in width. An EQ, a slow
// compressor and a width block close what can be closed, checked by
// rendering again and refined once; what a block cannot do (brighten by
// cutting, add dynamics, widen mono) is said rather than faked.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/src/decimal_text.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/chain/character.h"
#include "mcp/src/text.h"
#include "mcp/src/treatment/treatment.h"
#include "mcp/src/yardstick/yardstick.h"

namespace vorn_mcp::treatment {

namespace json = vorn_base::json;
namespace lab = vorn_instrument_lab;
namespace fit = vorn_instrument_lab::capture::fit;

namespace {

// The bands an EQ may touch: the lowest and the top octave are left to the
// voice and the room.
constexpr std::array<double, 8> touched = {63, 125, 250, 500, 1000, 2000, 4000, 8000};
// A band differing by less than this is left alone. The reading in close_answer quotes the same
// 1.5 dB as text, so the two have to change together.
constexpr double acted_db = 1.5;
// From this frequency up, 2000 Hz included, bands may be raised but not cut; both plan and refine
// keep that rule.
constexpr double no_cut_from_hz = 2000;
constexpr std::size_t most_bands = 6;
constexpr double spread_acted_db = 3;
// An instrument at or below this width counts as mono, which also keeps the width ratio in plan
// from dividing by nearly zero.
constexpr double narrowest_width = 0.02;
constexpr double width_acted = 0.1;
constexpr double residual_acted_db = 1;
// The share of a remaining difference that one correction takes up: 2 dB left over moves a gain by
// 1.4 dB.
constexpr double refine_step = 0.7;

// Halves round away from zero, so 22.5 tenths become 2.3 and -22.5 tenths become -2.3.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// JSON has no way to write infinity or NaN, so such a measurement is reported as null.
Value number(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }
Value rounded(std::optional<double> value, int decimals) {
  return value ? number(round_to(*value, decimals)) : Value(nullptr);
}

// Bounds a gain to 6 dB either way below 100 Hz and 9 dB elsewhere. Of the touched bands only 63
// Hz gets the tighter bound: 8 dB becomes 6 there but stays 8 at 125 Hz.
double limit(double hz, double gain) {
  const double most = hz < 100 ? 6.0 : 9.0;
  return std::clamp(gain, -most, most);
}

// The comparison is exact, so the profile's band centres must be the very numbers in the list; a
// centre of 62.5 would not count as 63.
bool is_touched(double hz) { return std::find(touched.begin(), touched.end(), hz) != touched.end(); }

// Differences are record minus instrument: a positive one means the record has more in that band
// and the EQ should raise it. Swapping the arguments would turn every correction round.
std::vector<std::pair<double, double>> kept_bands(const tone::Profile& instrument, const tone::Profile& record) {
  std::vector<std::pair<double, double>> out;
  for (const auto& band : tone::band_differences(instrument, record))
    if (is_touched(band.first)) out.push_back(band);
  return out;
}

// An attitude without a chain array holds no compressor, so plan is then free to add one.
bool has_compressor(const Value& attitude) {
  const Value* chain = json::find_array(attitude, "chain");
  if (chain == nullptr) return false;
  return std::any_of(chain->begin(), chain->end(),
                     [](const Value& block) { return json::find_str(block, "type") == "compressor"; });
}

std::string fixed(double value, int decimals, bool sign = false) { return tone::fixed(value, decimals, sign); }

// Writes one peak per planned band, all with the same q. Gains are rounded to a tenth here, so a
// planned 4.26 dB plays as 4.3 while the plan keeps the full value for refine to work from. The id
// is the one treated_answer names in its report.
Value eq_block(const Plan& plan) {
  Value bands = Value::array();
  for (const auto& [hz, gain] : plan.bands) {
    Value band = Value::object();
    band["shape"] = "peak";
    band["frequency"] = hz;
    band["q"] = 1.4;
    band["gain_db"] = round_to(gain, 1);
    bands.push_back(std::move(band));
  }
  Value block = Value::object();
  block["type"] = "eq";
  block["id"] = "match";
  block["bands"] = std::move(bands);
  return block;
}

// The residual of `hz` among `residuals`, the first of that frequency.
std::optional<double> residual_at(const std::vector<std::pair<double, double>>& residuals, double hz) {
  for (const auto& [f, d] : residuals)
    if (f == hz) return d;
  return std::nullopt;
}

// The members of an initializer list are const, so each value is copied into the object even where
// the caller moved it in. A key given twice keeps its last value.
Value answer(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// The attitude then the environment put into the target's definition, the
// phrase rendered and profiled.
std::expected<tone::Profile, std::string> render_with(const Target& target, const Value& environment,
                                                      const lab::phrase::Phrase& phrase,
                                                      const std::filesystem::path& samples, const Value& attitude) {
  // Both characters go in through JSON text, and the second is applied to the definition the first
  // produced. A failure at either step or in the render comes back as text, which the caller can
  // put in its answer.
  auto with_attitude = vorn_instrument::chain::apply_character(target.definition, json::dump(attitude), false);
  if (!with_attitude) return std::unexpected(with_attitude.error().text());
  auto with_both = vorn_instrument::chain::apply_character(*with_attitude, json::dump(environment), false);
  if (!with_both) return std::unexpected(with_both.error().text());
  lab::Options options;
  options.samples = samples;
  if (target.folder) options.folder = std::filesystem::path(*target.folder);
  auto render = lab::render_phrase(lab::render::Definition{std::move(*with_both)}, phrase, options);
  if (!render) return std::unexpected(render.error());
  return tone::profile(render->audio);
}

}  // namespace

// Decides the blocks from two profiles without rendering anything. Tone, level and width are
// judged separately, and what is deliberately not treated becomes a sentence in left_out. The kept
// differences hold each touched band, acted on or not, so the answers can list them all.
Plan plan(const tone::Profile& record, const tone::Profile& before, const Value& attitude) {
  Plan p;
  p.kept = kept_bands(before, record);
  for (const auto& [hz, d] : p.kept) {
    if (std::abs(d) < acted_db) continue;
    // A 3 dB shortfall at 4000 Hz is only reported, while the same shortfall at 500 Hz goes on to
    // become a 3 dB cut.
    if (d < 0 && hz >= no_cut_from_hz) {
      p.left_out.push_back(tone::band_label(hz) + " is " + fixed(-d, 1) +
                           " dB darker on the record: not cut (a dark record is not a muted instrument; shape the voice "
                           "instead if it must be darker)");
      continue;
    }
    p.bands.emplace_back(hz, limit(hz, d));
  }
  if (p.bands.size() >= 2) {
    // Sorting by size first makes the resize drop the smallest corrections; the second sort puts
    // the survivors back in rising frequency. Sizes are compared after limiting, so two bands both
    // held at 9 dB tie, and the stable sort favours the lower one.
    std::stable_sort(p.bands.begin(), p.bands.end(),
                     [](const auto& a, const auto& b) { return std::abs(a.second) > std::abs(b.second); });
    if (p.bands.size() > most_bands) p.bands.resize(most_bands);
    std::stable_sort(p.bands.begin(), p.bands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  p.record_spread = record.level_spread_db;
  p.before_spread = before.level_spread_db;
  if (p.record_spread && p.before_spread) {
    const double rec = *p.record_spread, inst = *p.before_spread;
    // A second compressor would work on top of the one the fit chose, so the difference is only
    // described.
    if (inst - rec >= spread_acted_db && has_compressor(attitude)) {
      p.left_out.push_back("level holding: the record's level spreads " + fixed(rec, 0) + " dB against " +
                           fixed(inst, 0) + " dB, but the fit already has a compressor; tune its ratio by hand");
    } else if (inst - rec >= spread_acted_db) {
      Value block = Value::object();
      block["type"] = "compressor";
      block["id"] = "hold";
      block["detector"] = "rms";
      // The threshold sits at the instrument's own measured level, to the whole dB, and is kept
      // between -60 and 0.
      block["threshold_db"] = std::clamp(round_to(before.level_db, 0), -60.0, 0.0);
      // The ratio is how many times wider the instrument's spread is than the record's. Spreads of
      // 12 and 6 dB give 2, 20 and 17 give 1.18 and are raised to 1.2, and 10 against 0.5 divides
      // by 1 instead and is held at 4.
      block["ratio"] = round_to(std::clamp(inst / std::max(rec, 1.0), 1.2, 4.0), 2);
      block["knee_db"] = std::int64_t{6};
      block["attack"] = 0.03;
      block["release"] = 0.3;
      p.level = std::move(block);
    } else if (rec - inst >= spread_acted_db) {
      p.left_out.push_back("level holding: the record is more dynamic (" + fixed(rec, 0) + " dB of spread against " +
                           fixed(inst, 0) + " dB); a compressor cannot add that");
    }
  }

  p.record_width = record.width;
  p.before_width = before.width;
  if (p.record_width && p.before_width) {
    const double rec = *p.record_width, inst = *p.before_width;
    if (inst > narrowest_width && std::abs(rec - inst) >= width_acted) {
      Value block = Value::object();
      block["type"] = "width";
      block["id"] = "image";
      // The block scales the width already there: 0.3 on the record against 0.6 gives 0.5, while
      // 0.9 against 0.3 would need 3 and stops at 2.
      block["width"] = round_to(std::clamp(rec / inst, 0.0, 2.0), 2);
      p.width = std::move(block);
    } else if (rec - inst >= width_acted) {
      // Reached only with a nearly mono instrument, since a difference this large on a wider one
      // was taken by the branch above.
      p.left_out.push_back("width: the record is " + fixed(rec, 2) +
                           " wide, the instrument plays mono here; a width block cannot widen mono (use a chorus or "
                           "the environment)");
    }
  }
  return p;
}

// Appends the planned blocks after those the fit wrote, in the order compressor, EQ, width. It
// works on a copy, and the attitude passed in must be the untreated one: feeding it an earlier
// result would add the same blocks twice.
Value treated(const Value& attitude, const Plan& plan) {
  Value out = attitude;
  if (!out.is_object()) out = Value::object();
  Value* chain = out.contains("chain") ? &out["chain"] : nullptr;
  // A fit always writes its chain; an attitude without one gets one, so the
  // blocks have somewhere to go.
  if (chain == nullptr || !chain->is_array()) chain = &json::set(out, "chain", Value::array());
  if (plan.level) chain->push_back(*plan.level);
  if (!plan.bands.empty()) chain->push_back(eq_block(plan));
  if (plan.width) chain->push_back(*plan.width);
  return out;
}

// Corrects only the EQ gains from what the treated render still lacks; the compressor and width
// stay as planned, and no band is added. Returns false when no residual reaches 1 dB, which tells
// the caller a second render is not needed.
bool refine(Plan& plan, const tone::Profile& record, const tone::Profile& after) {
  const auto residuals = kept_bands(after, record);
  bool moved = false;
  for (auto& [hz, gain] : plan.bands) {
    const auto r = residual_at(residuals, hz);
    if (!r || std::abs(*r) < residual_acted_db) continue;
    // A gain of 4 dB with 2 dB still missing becomes 5.4; the limit applies again, so repeated
    // correction cannot pass it.
    gain = limit(hz, gain + refine_step * *r);
    // A small boost can overshoot: 1 dB at 4000 Hz with a residual of -3 comes to -1.1, which
    // would be a cut, so it stops at 0.
    if (hz >= no_cut_from_hz && gain < 0) gain = 0;
    moved = true;
  }
  return moved;
}

// The answer when the plan has no block to add; it still lists the measured band differences and
// whatever was left out.
Value close_answer(const Value& against, const Plan& plan) {
  Value rows = Value::array();
  for (const auto& [hz, d] : plan.kept)
    rows.push_back(answer({{"hz", number(hz)}, {"record_minus_instrument", number(round_to(d, 1))}}));
  return answer({{"against", against},
                 {"fitted", Value::array()},
                 {"left_out", strings(plan.left_out)},
                 {"bands_db", std::move(rows)},
                 {"reading", "the record already sits within 1.5 dB of the instrument with the fitted character in every "
                             "band; nothing added"}});
}

// Reports the blocks from the plan, so the plan, the record and the later profile must belong to
// the same treatment. Without a later profile the treatment stands but was not measured, and the
// after values are null.
Value treated_answer(const Value& against, std::string_view target_id, const Plan& plan, const tone::Profile& record,
                     const std::optional<tone::Profile>& after) {
  Value fitted = Value::array();
  std::vector<std::string> adds;
  if (!plan.bands.empty()) {
    Value bands = Value::array();
    std::vector<std::string> parts;
    for (const auto& [hz, gain] : plan.bands) {
      bands.push_back(answer({{"hz", number(hz)}, {"gain_db", number(round_to(gain, 1))}}));
      parts.push_back(fixed(gain, 1, true) + " dB at " + tone::band_label(hz));
    }
    fitted.push_back(answer({{"block", "attitude.match (eq)"},
                             {"what", "the record's tone against the instrument, band by band"},
                             {"bands", std::move(bands)}}));
    adds.push_back("EQ " + joined(parts, ", "));
  }
  if (plan.level) {
    // The ratio and threshold are read back from the block itself, so the answer shows the rounded
    // values that play.
    fitted.push_back(answer({{"block", "attitude.hold (compressor)"},
                             {"what", "how held in the record's level is"},
                             {"ratio", (*plan.level)["ratio"]},
                             {"threshold_db", (*plan.level)["threshold_db"]},
                             {"level_spread_db", answer({{"record", rounded(plan.record_spread, 1)},
                                                         {"before", rounded(plan.before_spread, 1)},
                                                         {"after", rounded(after ? after->level_spread_db
                                                                                 : std::nullopt,
                                                                           1)}})}}));
    adds.push_back("a slow compressor holding the level in (" + json::dump((*plan.level)["ratio"]) + ":1)");
  }
  if (plan.width) {
    fitted.push_back(answer({{"block", "attitude.image (width)"},
                             {"what", "the record's stereo width"},
                             {"width", (*plan.width)["width"]},
                             {"record", rounded(plan.record_width, 2)},
                             {"before", rounded(plan.before_width, 2)},
                             {"after", rounded(after ? after->width : std::nullopt, 2)}}));
    adds.push_back("width x" + json::dump((*plan.width)["width"]));
  }
  // Measured again from the final render, since the plan holds only the differences from before
  // the treatment.
  std::vector<std::pair<double, double>> residuals;
  if (after) residuals = kept_bands(*after, record);
  Value rows = Value::array();
  for (const auto& [hz, d] : plan.kept)
    rows.push_back(answer({{"hz", number(hz)},
                           {"before_db", number(round_to(d, 1))},
                           {"after_db", after ? rounded(residual_at(residuals, hz), 1) : Value(nullptr)}}));
  return answer({{"against", against},
                 {"fitted", std::move(fitted)},
                 {"left_out", strings(plan.left_out)},
                 {"bands_db", std::move(rows)},
                 {"bands_note",
                  "record minus the instrument with the character, each band against its whole: before the treatment "
                  "and after it"},
                 {"reading", "Against " + std::string(target_id) + " on the record's notes the treatment adds: " +
                                 joined(adds, "; ") + "."}});
}

// An id that gives no definition, or a definition that gives no text, yields an empty string
// rather than an error.
std::string reference_definition(std::string_view id) {
  auto definition = lab::render::Definition::from_arg(id);
  if (!definition) return {};
  auto text = definition->text();
  return text ? std::string(*text) : std::string();
}

// Chooses a target, measures it with the fitted character, plans, checks and refines once. The
// result's attitude is written only at the end, so every early return leaves the fit as it came in
// and explains itself in the answer.
Value fit_treatment(const vorn_audio_assets::wav::Audio& recording, const lab::capture::CaptureReport& report,
                    const std::filesystem::path& samples, const std::optional<Target>& given, fit::CaptureResult& result,
                    const std::function<void(std::string_view)>& progress) {
  const yardstick::Notes notes = yardstick::phrase(report);
  Target target;
  if (given) {
    target = *given;
  } else {
    progress("finding the nearest built-in on the record's notes");
    const yardstick::Reading reading = yardstick::measure(recording, report, samples);
    const auto nearest = json::find_str(reading.json, "nearest_builtin");
    if (!nearest) {
      return answer({{"fitted", Value::array()},
                     {"left_out", strings({"the treatment: no built-in rendered on the record's notes, so there was "
                                           "nothing to hold the record against"})}});
    }
    target.id = std::string(*nearest);
    target.definition = reference_definition(target.id);
    target.why = "the nearest built-in on the record's notes";
  }

  // The record is compared over the stretch the notes cover plus 1.0 for the last one to ring:
  // notes ending at 4.5 give an excerpt from 0 to 5.5. A note end that is not finite is passed
  // over, as it would leave the excerpt without a usable end.
  double end = 0;
  for (const lab::phrase::Note& n : notes.phrase.notes) {
    const double note_end = n.start + n.duration;
    if (std::isfinite(note_end)) end = std::max(end, note_end);
  }
  const tone::Profile record = tone::profile(tone::excerpt(recording, 0.0, 1.0 + end));
  const Value against = answer({{"id", target.id}, {"why", target.why}, {"notes", notes.basis}});

  progress("holding the record against the instrument with the fitted character");
  const auto before = render_with(target, result.environment, notes.phrase, samples, result.attitude);
  if (!before) {
    return answer({{"against", against},
                   {"fitted", Value::array()},
                   {"left_out", strings({"the treatment: the instrument with the fitted character did not render (" +
                                         before.error() + ")"})}});
  }

  Plan p = plan(record, *before, result.attitude);
  if (p.empty()) return close_answer(against, p);

  Value attitude = treated(result.attitude, p);
  // Compiling first catches blocks the character format refuses before a render is spent on them;
  // the fit then keeps its untreated attitude.
  if (auto checked = vorn_instrument::chain::compile_character(json::dump(attitude)); !checked) {
    std::vector<std::string> left = p.left_out;
    left.push_back("the treatment: the attitude with it does not check (" + checked.error().text() + "); nothing added");
    return answer({{"against", against}, {"fitted", Value::array()}, {"left_out", strings(left)}});
  }

  progress("checking the treatment on the instrument");
  std::optional<tone::Profile> after;
  // A failed render here does not drop the treatment, which has already compiled; it only skips
  // the refinement and leaves the after values empty.
  if (auto checked = render_with(target, result.environment, notes.phrase, samples, attitude)) after = *checked;
  if (after) {
    Plan refined = p;
    if (refine(refined, record, *after)) {
      // Built from the untreated attitude again, so the refined blocks replace the first ones
      // instead of following them.
      Value again = treated(result.attitude, refined);
      if (vorn_instrument::chain::compile_character(json::dump(again))) {
        if (auto rendered = render_with(target, result.environment, notes.phrase, samples, again)) {
          // Plan, attitude and profile change together, and only once the refined version has
          // compiled and rendered. Otherwise the first treatment stays whole and the answer still
          // describes what was kept.
          p = std::move(refined);
          attitude = std::move(again);
          after = *rendered;
        }
      }
    }
  }
  result.attitude = std::move(attitude);
  return treated_answer(against, target.id, p, record, after);
}

}  // namespace vorn_mcp::treatment
