/*
 * Reads the JSON blocks of a bus chain or a rack into typed kinds plus one expression per
 * parameter, then proves the whole before handing it over. The body, the sections and the rack
 * units all feed one block reader, which appends to shared lists of blocks and parameters and adds
 * to a running cost. Blocks and parameters refer to each other by index into those lists, so the
 * order of appending matters. The closing step consumes the builder: it probes expressions over a
 * grid of inputs, allows one track key, weighs the cost against the budget and only then moves the
 * lists out.
 */
#include "instrument/src/chain/builder.h"

#include <algorithm>
#include <cmath>

#include "base/src/decimal_text.h"
#include "base/src/number_text.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/string_resonance.h"
#include "instrument/src/compile/param.h"
#include "instrument/src/json_bands.h"
#include "instrument/src/library/paths.h"

namespace vorn_instrument::chain {

using json::DefinitionError;
using json::ErrorKind;
using json::Node;
using json::Obj;
using json::Owned;
using json::Result;
using vorn_base::format_decimal;
using vorn_base::format_u64;
namespace dc = vorn_dsp::chain;

namespace {

// The order must match `type_texts` entry for entry, because `block()` casts a word's position
// straight to this enum: "tape" is at index 5, and `Tape` is the sixth enumerator. A new type
// needs its place in both lists, a case in `read_type()`, and a look at `fields_of()`.
enum class Type : std::uint8_t {
  Eq, DynamicEq, Compressor, Limiter, Saturation, Tape, NoiseFloor, Reverb, Delay, Chorus, Ensemble, Width, Gain,
  Trim, EnvelopeFilter, Rotary, Motion, Drawbars, Motor, Soundboard, StringResonance, Tremolo, Transient, Scanner,
  Plate, Phaser, Flanger, Spring, Amp, Crush,
};

// These words serve three ends: the accepted values of "type", the list printed when a type is not
// known, and the base of automatic ids. If the array size grows without a word being added, the
// last entry is silently an empty text.
constexpr std::array<std::string_view, 30> type_texts = {
    "eq",     "dynamic_eq", "compressor", "limiter",         "saturation", "tape",   "noise_floor", "reverb",
    "delay",  "chorus",     "ensemble",   "width",           "gain",       "trim",   "envelope_filter",
    "rotary", "motion",     "drawbars",   "motor",           "soundboard", "string_resonance",
    "tremolo", "transient", "scanner",    "plate",           "phaser",     "flanger", "spring", "amp", "crush"};

// Where each type may stand; the first is its home.
struct Fields {
  // A rack unit is filed under this field whatever the caller passed, so a plate in a rack becomes
  // an environment block.
  Field home;
  // True lets the block stand in either field. False makes `block()` refuse any field but the
  // home.
  bool both;
};

// The default covers types that are attitude only. A new type that is not listed lands there
// without a compiler warning.
constexpr Fields fields_of(Type type) noexcept {
  switch (type) {
    case Type::Limiter:
    case Type::Delay:
    case Type::Width:
    case Type::Gain:
    case Type::Trim:
    case Type::Soundboard:
    case Type::StringResonance:
    case Type::Spring: return {Field::Attitude, true};
    case Type::Reverb:
    case Type::Plate: return {Field::Environment, false};
    default: return {Field::Attitude, false};
  }
}

// Formats the inputs of a failing probe for an error message. The macro values of that probe are
// not part of the text.
std::string probe_text(double x, double y, double sr) {
  return "x = " + format_decimal(x) + ", y = " + format_decimal(y) + ", sr = " + format_decimal(sr);
}

// The first rate, 44100, is the one used for expressions that do not read the sample rate.
constexpr std::array<double, 4> probe_rates = {44100.0, 48000.0, 96000.0, 192000.0};
constexpr std::array<double, 5> probe_axis = {0.0, 0.25, 0.5, 0.75, 1.0};
// Eight adjacent slots from `first_macro_slot`. The mask has to cover the slots that `create()`
// lets through as macros; a macro outside it would be probed at its default only.
constexpr std::uint64_t macro_bits = std::uint64_t{0xff} << first_macro_slot;

// Walks the probe grid in order (rate, macro vector, x, y) and calls `visit`
// with the inputs and the probe's (x, y, sr) until it returns false. A
// dimension the expression does not read is walked at its first value only:
// every value gives the same result, and the first failing probe lies there.
template <typename Visit>
void walk_probes(const expr::Expr& expression, std::span<const Macros> macro_sets, Visit&& visit) {
  // One bit per input slot the expression reads. An expression of x and sr alone is walked at 4 *
  // 1 * 5 * 1 = 20 points; one that reads everything, with eight macros and so 19 macro sets,
  // takes 4 * 19 * 5 * 5 = 1900.
  const std::uint64_t reads = expression.inputs();
  const std::size_t rates = reads >> sr_slot & 1u ? probe_rates.size() : 1;
  const std::size_t sets = reads & macro_bits ? macro_sets.size() : 1;
  const std::size_t xs = reads >> x_slot & 1u ? probe_axis.size() : 1;
  const std::size_t ys = reads >> y_slot & 1u ? probe_axis.size() : 1;
  expr::Inputs in{};
  for (std::size_t r = 0; r < rates; ++r) {
    in[sr_slot] = probe_rates[r];
    for (std::size_t m = 0; m < sets; ++m) {
      // Set 0 is read even when the expression uses no macro, so `macro_sets` must not be empty.
      // `Builder::macro_sets()` meets this by putting the defaults first.
      std::copy(macro_sets[m].begin(), macro_sets[m].end(), in.begin() + first_macro_slot);
      for (std::size_t xi = 0; xi < xs; ++xi) {
        in[x_slot] = probe_axis[xi];
        for (std::size_t yi = 0; yi < ys; ++yi) {
          in[y_slot] = probe_axis[yi];
          // Leaves all four loops at once, so a visitor that returns false sees no further probe
          // and its recorded error is the first in grid order.
          if (!visit(in, probe_axis[xi], probe_axis[yi], probe_rates[r])) return;
        }
      }
    }
  }
}

// Two names cover every fault: whatever is not a clamp-bounds fault is reported as NonFinite.
std::string_view fault_name(expr::Fault fault) noexcept {
  return fault == expr::Fault::ClampBounds ? "ClampBounds" : "NonFinite";
}


// Wording for the error message only. The check itself is `library::plain_wav_path`, so a change
// to that rule has to be repeated here.
constexpr std::string_view plain_path_rule =
    "a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' (not starting "
    "with '.') joined by '/', at most 4 parts and 200 characters";

// Carries an error from a result of one value type into a function returning another. Call it only
// on a failed result; the error is moved out, so the result must not be read afterwards.
template <typename T>
std::unexpected<DefinitionError> fail(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// The index of `word` in `words`; the word came from Node::choice over them.
template <std::size_t N>
std::uint8_t position(const std::array<std::string_view, N>& words, std::string_view word) noexcept {
  // The loop has no end test: a word that is not in the list would run past the array. Callers
  // must pass a word already accepted by `choice()` over the same array.
  std::uint8_t i = 0;
  while (words[i] != word) ++i;
  return i;
}

// Reads one channel of inline samples and stops at the first element that is not a valid sample,
// returning that element's error.
Result<std::vector<double>> samples(const Owned& member) {
  auto list = member.node().array();
  if (!list) return fail(list);
  // Tested before the reserve below, so the size of that allocation is bounded. An empty channel
  // is refused here, which means inline data has at least one sample wherever it is used later.
  if (list->empty() || list->size() > 768000) {
    return std::unexpected(member.node().error(ErrorKind::Range, "1 to 768000 samples"));
  }
  std::vector<double> out;
  out.reserve(list->size());
  for (const Owned& element : *list) {
    auto value = json::impulse_sample(element);
    if (!value) return fail(value);
    out.push_back(static_cast<double>(*value));
  }
  return out;
}

// Yields one of two forms: a path kept as text, with no file opened here, or inline samples held
// in shared memory. The presence of "path" decides which, and mixing it with "left" or "right" is
// an error rather than a matter of precedence.
Result<ImpulseSource> impulse_source(const Owned& member) {
  auto object = member.node().object({"path", "rate", "left", "right"});
  if (!object) return fail(object);
  if (const auto path = object->get("path")) {
    if (object->has("left") || object->has("right")) {
      return std::unexpected(
          member.node().error(ErrorKind::Type, "an impulse is a file path or inline samples, not both"));
    }
    auto text = path->node().str();
    // A path that is not a text and a text that breaks the path rule get the same message, so the
    // error from `str()` is dropped on purpose of the test order: `text` is read only once it is
    // known to hold a value.
    if (!text || !library::plain_wav_path(*text)) {
      return std::unexpected(path->node().error(
          ErrorKind::Type, "an impulse path is a .wav file as " + std::string(plain_path_rule)));
    }
    return ImpulseSource(std::string(*text));
  }
  auto rate_member = object->req("rate");
  if (!rate_member) return fail(rate_member);
  // The lower bound keeps the rate well above zero, which `block_cost()` relies on when it divides
  // the sample count by it.
  auto rate = compile::number_in(*rate_member, 8000.0, 384000.0);
  if (!rate) return fail(rate);
  auto left_member = object->req("left");
  if (!left_member) return fail(left_member);
  auto left = samples(*left_member);
  if (!left) return fail(left);
  auto data = std::make_shared<ImpulseData>();
  data->rate = *rate;
  data->left.assign(left->begin(), left->end());
  if (const auto right_member = object->get("right")) {
    auto right = samples(*right_member);
    if (!right) return fail(right);
    // Both channels share one rate and, through this test, one length, so the cost can be taken
    // from the left channel alone. Without "right" the optional stays empty and the impulse is
    // mono.
    if (right->size() != left->size()) {
      return std::unexpected(member.node().error(ErrorKind::Range, "left and right have different lengths"));
    }
    data->right.emplace(right->begin(), right->end());
  }
  return ImpulseSource(std::shared_ptr<const ImpulseData>(std::move(data)));
}

// Returns the JSON elements and not parsed bands, because they are read twice: `read_type()`
// builds the kind's configuration from them, and `block()` later looks up each band's parameters
// by index.
Result<std::vector<Owned>> band_list(const Obj& block) {
  auto member = block.req("bands");
  if (!member) return fail(member);
  auto list = member->node().array();
  if (!list) return fail(list);
  if (list->empty() || list->size() > dc::max_bands) {
    return std::unexpected(member->node().error(ErrorKind::Range, "1-" + format_u64(dc::max_bands) + " bands"));
  }
  return list;
}

// An absent member gives the fallback, while a present but unknown word is an error and never
// falls back. `convert` therefore sees only words from the list, which lets the callers' lambdas
// test for the special words and treat the rest as the default.
template <typename T>
Result<T> opt_choice(const Obj& block, std::string_view key, std::initializer_list<std::string_view> words,
                     T fallback, T (*convert)(std::string_view)) {
  const auto member = block.get(key);
  if (!member) return fallback;
  auto word = member->node().choice(words);
  if (!word) return fail(word);
  return convert(*word);
}

// The fallback is returned without a range test, so a caller must pass one that lies within its
// own limits. Gaps inside the range, such as oversampling 3, are left to the caller.
Result<std::uint64_t> opt_integer(const Obj& block, std::string_view key, std::uint64_t min, std::uint64_t max,
                                  std::uint64_t fallback) {
  const auto member = block.get(key);
  if (!member) return fallback;
  return member->node().integer(min, max);
}

// What step 3 of reading a block yields.
struct Read {
  // Every case of `read_type()` either fills this or returns an error, so `block()` dereferences
  // it without a test. A new case must keep to that.
  std::optional<Kind> kind;
  // Filled only for a reverb whose algorithm is "impulse"; `block()` uses its presence to refuse
  // such a reverb in a rack.
  std::optional<ImpulseSource> impulse;
  // The JSON of an equaliser's bands in document order, empty for other types. A parameter row's
  // band number indexes this list, so it must stay as long as the kind's own bands.
  std::vector<Owned> bands;
};

// Reads the members that shape a block, as opposed to its numeric parameters, and adds their names
// to `accepted`. `block()` adds the parameter names afterwards, since they depend on the kind
// built here, and only then rejects unknown members. A member read here but not added to
// `accepted` would be refused later.
Result<Read> read_type(Type type, const Obj& block, std::vector<std::string_view>& accepted) {
  Read out;
  switch (type) {
    case Type::Eq: {
      accepted.push_back("bands");
      auto bands = band_list(block);
      if (!bands) return fail(bands);
      dc::Kind::Eq eq;
      for (const Owned& element : *bands) {
        auto band = json::eq_band(element);
        if (!band) return fail(band);
        eq.bands.push_back(*band);
      }
      // Moved only after the loop has parsed each element; from here on `block()` reads the bands
      // through `out`.
      out.bands = std::move(*bands);
      out.kind.emplace(std::move(eq));
      break;
    }
    case Type::DynamicEq: {
      accepted.insert(accepted.end(), {"bands", "key"});
      auto source = key(block);
      if (!source) return fail(source);
      auto bands = band_list(block);
      if (!bands) return fail(bands);
      dc::Kind::DynamicEq dyn{*source, {}};
      for (const Owned& element : *bands) {
        auto band = json::dynamic_band(element);
        if (!band) return fail(band);
        dyn.bands.push_back(*band);
      }
      out.bands = std::move(*bands);
      out.kind.emplace(std::move(dyn));
      break;
    }
    case Type::Compressor: {
      accepted.insert(accepted.end(), {"key", "detector"});
      // Caught here to explain where a preset compressor belongs. Left to the later member check,
      // it would be judged as just another unknown field.
      if (block.has("preset")) {
        return std::unexpected(block.error(
            ErrorKind::Unsupported,
            "a preset compressor belongs in the instrument's bus head; a chain compressor takes threshold_db, "
            "ratio, knee_db, attack, release ..."));
      }
      auto detector = opt_choice<std::uint8_t>(block, "detector", {"peak", "rms"}, 0,
                                               [](std::string_view w) -> std::uint8_t { return w == "rms"; });
      if (!detector) return fail(detector);
      auto source = key(block);
      if (!source) return fail(source);
      out.kind.emplace(dc::Kind::Compressor{*source, *detector});
      break;
    }
    case Type::Saturation: {
      accepted.insert(accepted.end(), {"curve", "oversampling"});
      auto curve = opt_choice<std::uint32_t>(block, "curve", {"tape", "tube", "transformer"}, 0,
                                             [](std::string_view w) -> std::uint32_t {
                                               return w == "tube" ? 1u : w == "transformer" ? 2u : 0u;
                                             });
      if (!curve) return fail(curve);
      auto oversampling = opt_integer(block, "oversampling", 1, 4, 2);
      if (!oversampling) return fail(oversampling);
      // The range 1 to 4 lets 3 through, so it is refused separately. The fallback is 2, so a 3
      // can only have come from a member that is present, and `get()` has something to
      // dereference.
      if (*oversampling == 3) {
        return std::unexpected(block.get("oversampling")->node().error(ErrorKind::Range, "oversampling is 1, 2 or 4"));
      }
      out.kind.emplace(dc::Kind::Saturation{static_cast<std::uint32_t>(*oversampling), *curve});
      break;
    }
    case Type::Reverb: {
      accepted.insert(accepted.end(), {"algorithm", "impulse"});
      auto impulse = opt_choice<bool>(block, "algorithm", {"fdn", "impulse"}, false,
                                      [](std::string_view w) { return w == "impulse"; });
      if (!impulse) return fail(impulse);
      if (*impulse) {
        auto member = block.req("impulse");
        if (!member) return fail(member);
        auto source = impulse_source(*member);
        if (!source) return fail(source);
        std::shared_ptr<const ImpulseData> data;
        // With inline samples the kind and the kept source share one block of memory through the
        // shared pointer; the samples are not copied.
        if (const auto* inline_data = std::get_if<std::shared_ptr<const ImpulseData>>(&*source)) {
          data = *inline_data;
        } else {
          // A placeholder until the host resolves the path at preparation.
          data = std::make_shared<const ImpulseData>(ImpulseData{{1.0f}, std::nullopt, 48000.0});
        }
        out.impulse = std::move(*source);
        out.kind.emplace(dc::Kind::Impulse{std::move(data)});
      } else {
        // "impulse" is already in the accepted names, so the general member check would let it
        // pass unused beside the "fdn" algorithm. This test turns it into an error.
        if (const auto member = block.get("impulse")) {
          return std::unexpected(member->node().error(ErrorKind::UnknownField,
                                                      "an impulse response needs \"algorithm\": \"impulse\""));
        }
        out.kind.emplace(dc::Kind::Reverb{});
      }
      break;
    }
    case Type::Chorus: out.kind.emplace(dc::Kind::Chorus{false}); break;
    // An ensemble is the chorus kind with its flag set. The flag also picks the cost, 1300 against
    // 520, while the block keeps its own type word.
    case Type::Ensemble: out.kind.emplace(dc::Kind::Chorus{true}); break;
    case Type::EnvelopeFilter: {
      accepted.push_back("shape");
      auto shape = opt_choice<std::uint8_t>(block, "shape", {"lowpass", "bandpass"}, 0,
                                            [](std::string_view w) -> std::uint8_t { return w == "bandpass"; });
      if (!shape) return fail(shape);
      out.kind.emplace(dc::Kind::EnvelopeFilter{*shape});
      break;
    }
    case Type::StringResonance: {
      accepted.insert(accepted.end(), {"lowest", "highest", "step"});
      auto lowest = opt_integer(block, "lowest", 21, 108, 28);
      if (!lowest) return fail(lowest);
      auto highest = opt_integer(block, "highest", 21, 108, 75);
      if (!highest) return fail(highest);
      auto step = opt_integer(block, "step", 1, 2, 1);
      if (!step) return fail(step);
      // Must come before the string count: the message further down subtracts lowest from highest
      // as unsigned numbers, which would wrap if they were reversed.
      if (*highest < *lowest) {
        return std::unexpected(block.error(ErrorKind::Range, "highest (" + format_u64(*highest) +
                                                                 ") is below lowest (" + format_u64(*lowest) + ")"));
      }
      const auto lo = static_cast<std::uint8_t>(*lowest), hi = static_cast<std::uint8_t>(*highest),
                 st = static_cast<std::uint8_t>(*step);
      // An empty result means too many strings. The count in the message is (highest - lowest) /
      // step + 1, so keys 28 to 75 make 48 strings at step 1, and 47 / 2 + 1 = 24 at step 2.
      if (!dc::string_resonance::resonance_strings(lo, hi, st)) {
        return std::unexpected(block.error(
            ErrorKind::Range, "a string resonance holds at most " + format_u64(dc::max_strings) + " strings: keys " +
                                  format_u64(*lowest) + "..=" + format_u64(*highest) + " every " + format_u64(*step) +
                                  " make " + format_u64((*highest - *lowest) / *step + 1)));
      }
      out.kind.emplace(dc::Kind::StringResonance{lo, hi, st});
      break;
    }
    case Type::Phaser: {
      accepted.push_back("stages");
      auto stages = opt_integer(block, "stages", 4, 8, 4);
      if (!stages) return fail(stages);
      // The integer range cannot express even numbers only, so 5 and 7 are turned away here. The
      // fallback is 4, so the member is sure to be present when this holds.
      if (*stages == 5 || *stages == 7) {
        return std::unexpected(block.get("stages")->node().error(ErrorKind::Range, "a phaser has 4, 6 or 8 stages"));
      }
      out.kind.emplace(dc::Kind::Phaser{static_cast<std::uint8_t>(*stages)});
      break;
    }
    case Type::Flanger: {
      accepted.push_back("through_zero");
      bool through_zero = false;
      if (const auto member = block.get("through_zero")) {
        auto flag = member->node().boolean();
        if (!flag) return fail(flag);
        through_zero = *flag;
      }
      out.kind.emplace(dc::Kind::Flanger{through_zero});
      break;
    }
    case Type::Spring: {
      accepted.push_back("springs");
      auto springs = opt_integer(block, "springs", 2, 3, 2);
      if (!springs) return fail(springs);
      out.kind.emplace(dc::Kind::Spring{static_cast<std::uint8_t>(*springs)});
      break;
    }
    case Type::Amp: {
      accepted.push_back("cabinet");
      // The position in this list is the cabinet number stored in the kind: "bass" is 2, and an
      // absent member means 0, "combo". Reordering the words would change what existing
      // definitions select.
      static constexpr std::array<std::string_view, 4> cabinets = {"combo", "suitcase", "bass", "none"};
      std::uint32_t cabinet = 0;
      if (const auto member = block.get("cabinet")) {
        auto word = member->node().choice(cabinets);
        if (!word) return fail(word);
        cabinet = position(cabinets, *word);
      }
      out.kind.emplace(dc::Kind::Amp{cabinet});
      break;
    }
    case Type::Crush: {
      accepted.push_back("filter");
      auto filter = opt_choice<std::uint8_t>(block, "filter", {"none", "sampler"}, 0,
                                             [](std::string_view w) -> std::uint8_t { return w == "sampler"; });
      if (!filter) return fail(filter);
      out.kind.emplace(dc::Kind::Crush{*filter});
      break;
    }
    case Type::Limiter: out.kind.emplace(dc::Kind::Limiter{}); break;
    case Type::Tape: out.kind.emplace(dc::Kind::Tape{}); break;
    case Type::NoiseFloor: out.kind.emplace(dc::Kind::NoiseFloor{}); break;
    case Type::Delay: out.kind.emplace(dc::Kind::Delay{}); break;
    case Type::Width: out.kind.emplace(dc::Kind::Width{}); break;
    case Type::Gain:
    // "gain" and "trim" build the same kind and cost the same; they differ only in the type word,
    // which also shapes their automatic ids.
    case Type::Trim: out.kind.emplace(dc::Kind::Gain{}); break;
    case Type::Rotary: out.kind.emplace(dc::Kind::Rotary{}); break;
    case Type::Motion: out.kind.emplace(dc::Kind::Motion{}); break;
    case Type::Drawbars: out.kind.emplace(dc::Kind::Drawbars{}); break;
    case Type::Motor: out.kind.emplace(dc::Kind::Motor{}); break;
    case Type::Soundboard: out.kind.emplace(dc::Kind::Soundboard{}); break;
    case Type::Tremolo: out.kind.emplace(dc::Kind::Tremolo{}); break;
    case Type::Transient: out.kind.emplace(dc::Kind::Transient{}); break;
    case Type::Scanner: out.kind.emplace(dc::Kind::Scanner{}); break;
    case Type::Plate: out.kind.emplace(dc::Kind::Plate{}); break;
  }
  return out;
}

// True when a compressor or dynamic equaliser takes its key from anything but its own input. Other
// kinds have no key to test here.
bool listens_beyond_itself(const Kind& kind) noexcept {
  if (const auto* c = std::get_if<dc::Kind::Compressor>(&kind.config)) return c->key != KeySource::own();
  if (const auto* d = std::get_if<dc::Kind::DynamicEq>(&kind.config)) return d->key != KeySource::own();
  return false;
}

}  // namespace

// Gives the track number when the block is keyed from a track. A kind without a key and a key of
// another sort both give an empty result, so `finish()` can skip either in the same way.
std::optional<std::uint32_t> track_key_of(const Kind& kind) noexcept {
  const dc::dynamics::KeySource* source = nullptr;
  if (const auto* c = std::get_if<dc::Kind::Compressor>(&kind.config)) source = &c->key;
  if (const auto* d = std::get_if<dc::Kind::DynamicEq>(&kind.config)) source = &d->key;
  if (source && source->type == KeySource::Type::Track) return source->track;
  return std::nullopt;
}

// Costs are in hundredths of the budget's unit: `finish()` sums them, divides by 100 and rounds
// up. The figure depends on the block's configuration and not on its parameter values; the one
// exception, a hard-driven saturation, is added in `finish()`.
std::uint32_t block_cost(const Kind& kind, const ImpulseSource* impulse) noexcept {
  using K = dc::KindId;
  switch (kind.id()) {
    case K::Eq: {
      // A base plus an amount per band, higher for a slope of 24. One such band and one other make
      // 135 + 45 + 30 = 210.
      std::uint32_t cost = 135;
      for (const auto& band : std::get<dc::Kind::Eq>(kind.config).bands) cost += band.slope == 24 ? 45 : 30;
      return cost;
    }
    case K::DynamicEq: return 300 + 250 * static_cast<std::uint32_t>(kind.bands());
    case K::Compressor: return 420;
    case K::Limiter: return 800;
    case K::Saturation: {
      const auto over = std::get<dc::Kind::Saturation>(kind.config).oversampling;
      return over == 4 ? 6500 : over == 2 ? 2300 : 300;
    }
    case K::Tape: return 850;
    case K::NoiseFloor: return 580;
    case K::Reverb: return 1600;
    case K::Impulse: {
      const auto* data = impulse ? std::get_if<std::shared_ptr<const ImpulseData>>(impulse) : nullptr;
      // An impulse given by path has no known length at this stage, so it is charged a flat
      // figure.
      if (!data || !*data) return 5000;
      // Holds 60 units per second of impulse, not the seconds themselves. 96000 samples at 48000
      // give 60 * 2 = 120, for a cost of 4520. The clamp below keeps the conversion within range.
      const double seconds = std::ceil(60.0 * static_cast<double>((*data)->left.size()) / (*data)->rate);
      return vorn_base::to_u32(4400.0 + std::clamp(seconds, 0.0, 4294967295.0));
    }
    case K::Delay: return 500;
    case K::Chorus: return std::get<dc::Kind::Chorus>(kind.config).ensemble ? 1300 : 520;
    case K::Width: return 100;
    case K::Gain: return 80;
    case K::EnvelopeFilter: return 200;
    case K::Rotary: return 1400;
    case K::Motion: return 250;
    case K::Drawbars: return 10;
    case K::Motor: return 230;
    case K::Soundboard: return 900;
    case K::StringResonance: {
      const auto& s = std::get<dc::Kind::StringResonance>(kind.config);
      const auto strings = dc::string_resonance::resonance_strings(s.lowest, s.highest, s.step);
      // With the default keys 28 to 75 at step 1 this is 160 + 45 * 48 = 2320. Counts above the
      // limit were refused when the block was read, so the zero branch only guards other callers.
      return 160 + (strings ? 45 * static_cast<std::uint32_t>(*strings) : 0);
    }
    case K::Tremolo: return 100;
    case K::Transient: return 400;
    case K::Scanner: return 250;
    case K::Plate: return 1600;
    case K::Phaser: return 600 + 25 * (std::get<dc::Kind::Phaser>(kind.config).stages - 4u);
    case K::Flanger: return std::get<dc::Kind::Flanger>(kind.config).through_zero ? 950 : 650;
    case K::Spring: return std::get<dc::Kind::Spring>(kind.config).springs == 3 ? 2350 : 1800;
    case K::Amp: return 3400;
    case K::Crush: return std::get<dc::Kind::Crush>(kind.config).filter ? 450 : 400;
  }
  return 0;
}

// Rows that belong to a band are left out, so an equaliser's per-band values do not appear among
// the names.
std::vector<std::string_view> block_param_names(const Kind& kind) {
  std::vector<std::string_view> out;
  for (const dc::ParamRef& row : kind.params()) {
    if (!row.band) out.push_back(row.name);
  }
  return out;
}

// Sets up the names that expressions may use: x, y and the macros. Names from any slot outside the
// macro range are dropped here and so never reach the scope used by `expression()`.
Builder Builder::create(std::span<const expr::Name> names, std::span<const compile::MacroSpec> macros) {
  Builder b;
  b.inputs_.push_back(expr::Name{"x", x_slot});
  b.inputs_.push_back(expr::Name{"y", y_slot});
  for (const expr::Name& name : names) {
    if (name.slot >= first_macro_slot && name.slot < first_macro_slot + macro_count) b.inputs_.push_back(name);
  }
  // Cutting the list to `macro_count` is what lets `finish()` index the fixed macro array by this
  // list's size.
  b.macros_.assign(macros.begin(), macros.begin() + static_cast<std::ptrdiff_t>(std::min(macros.size(), macro_count)));
  return b;
}

// Counts the blocks already read as well as those about to be added, so the body and the sections
// share one limit. Callers ask before reading the first element, so an overlong list adds nothing.
Result<void> Builder::check_room(Node list, std::size_t adding) const {
  if (adding + blocks_.size() > max_chain_blocks) {
    return std::unexpected(
        list.error(ErrorKind::Range, "a bus chain holds at most " + format_u64(max_chain_blocks) + " blocks"));
  }
  return {};
}

Result<void> Builder::body(Node body) {
  auto object = body.object({"description", "chain"});
  if (!object) return fail(object);
  // The description is checked for type and length, then discarded; the compiled chain does not
  // carry it.
  if (const auto description = object->get("description")) {
    auto text = compile::text(*description, 280);
    if (!text) return fail(text);
  }
  auto member = object->req("chain");
  if (!member) return fail(member);
  auto list = member->node().array();
  if (!list) return fail(list);
  if (auto room = check_room(*member, list->size()); !room) return room;
  const std::size_t start = blocks_.size();
  // Body blocks are filed under the attitude field but need a prefix of their own. Block ids are
  // compared only within one section, so without it a body block and an attitude block with the
  // same id would produce equal parameter ids.
  prefix_ = "body";
  for (const Owned& element : *list) {
    if (auto done = block(Field::Attitude, element, start); !done) {
      // The prefix has to be cleared on failure too, or a section read next would number its
      // parameters under "body".
      prefix_.reset();
      return done;
    }
  }
  prefix_.reset();
  return {};
}

Result<void> Builder::section(Field field, Node section) {
  auto object = section.object({"name", "description", "words", "character", "axes", "chain"});
  if (!object) return fail(object);
  auto h = human(*object);
  if (!h) return fail(h);
  // The two 0.5 values only fill the aggregate; the pair returned by `axes()` replaces them below.
  Members members{std::move(h->name), std::move(h->description), std::move(h->words), std::nullopt, 0.5, 0.5};
  if (const auto character = object->get("character")) {
    auto id = character_id(*character);
    if (!id) return fail(id);
    members.character = std::move(*id);
  }
  auto pair = axes(*object);
  if (!pair) return fail(pair);
  members.x = pair->first;
  members.y = pair->second;
  auto list = object->req("chain");
  if (!list) return fail(list);
  return chain(field, *list, std::move(members));
}

// Appends a section's blocks and then records them as the half-open range from `start` to the new
// size. The record is added even for an empty list, with both ends equal, and is not added when a
// block fails.
Result<void> Builder::chain(Field field, Node list, Members members) {
  auto elements = list.array();
  if (!elements) return fail(elements);
  if (auto room = check_room(list, elements->size()); !room) return room;
  const std::size_t start = blocks_.size();
  for (const Owned& element : *elements) {
    if (auto done = block(field, element, start); !done) return done;
  }
  fields_.push_back(FieldInfo{field, std::move(members.name), std::move(members.description),
                              std::move(members.words), std::move(members.character), members.x, members.y, start,
                              blocks_.size()});
  return {};
}

Result<void> Builder::rack_units(Node list) {
  auto elements = list.array();
  if (!elements) return fail(elements);
  if (elements->size() > max_chain_blocks) {
    return std::unexpected(
        list.error(ErrorKind::Range, "a rack holds at most " + format_u64(max_chain_blocks) + " units"));
  }
  prefix_ = "rack";
  rack_ = true;
  Result<void> out;
  // A failure breaks out of the loop instead of returning, so that the prefix and the rack flag
  // are cleared on every way out. An empty list leaves `out` a success.
  for (const Owned& element : *elements) {
    // A section start of 0 makes ids unique across everything the builder holds, since rack units
    // can land in different fields.
    out = block(Field::Attitude, element, 0);
    if (!out) break;
  }
  prefix_.reset();
  rack_ = false;
  return out;
}

// Reads one block in numbered steps whose order decides which error is reported first. Parameters
// are appended before the block itself, and a failure midway leaves them in the list, so a builder
// that has returned an error is not fit for `finish()`.
Result<void> Builder::block(Field field, Node node, std::size_t section_start) {
  // 1-2: the type.
  auto object = node.map();
  if (!object) return fail(object);
  auto type_member = object->req("type");
  if (!type_member) return fail(type_member);
  auto type_word = type_member->node().choice(type_texts);
  if (!type_word) {
    return std::unexpected(
        compile::unsupported_choice(std::move(type_word.error()), "chain blocks: " + json::join(type_texts)));
  }
  const auto type = static_cast<Type>(position(type_texts, *type_word));

  // 3: the type's own members.
  std::vector<std::string_view> accepted = {"type", "id"};
  auto read = read_type(type, *object, accepted);
  if (!read) return fail(read);
  const Kind& kind = *read->kind;

  // 4: what a rack does not take.
  const Fields where = fields_of(type);
  if (rack_) {
    if (listens_beyond_itself(kind)) {
      return std::unexpected(
          object->error(ErrorKind::Unsupported, "a rack unit listens only to its own input (no key)"));
    }
    if (read->impulse) {
      return std::unexpected(
          object->error(ErrorKind::Unsupported, "a rack's reverb is the algorithmic one (no impulse files)"));
    }
    // Taking the home field means the field rule below always passes for a rack unit.
    field = where.home;
  }

  // 5: the field rule.
  if (field != where.home && !where.both) {
    const std::string home(field_name(where.home));
    return std::unexpected(type_member->node().error(
        ErrorKind::Unsupported, std::string(*type_word) + " belongs in the " + home + " (" +
                                    (where.home == Field::Attitude ? "how it is treated" : "where it lives") +
                                    "), not the " + std::string(field_name(field))));
  }

  // 6: the id.
  const auto taken = [&](std::string_view id) {
    // The search starts at this section's first block, so the attitude and the environment may
    // each hold a block called "eq". Their parameter ids still differ by prefix.
    for (std::size_t i = section_start; i < blocks_.size(); ++i) {
      if (blocks_[i].id == id) return true;
    }
    return false;
  };
  std::string id;
  if (const auto id_member = object->get("id")) {
    auto read_id = compile::ident(*id_member, "block id", 24);
    if (!read_id) return fail(read_id);
    if (taken(*read_id)) {
      return std::unexpected(id_member->node().error(
          ErrorKind::Duplicate, "block id '" + *read_id + "' is used twice in the " + std::string(field_name(field))));
    }
    id = std::move(*read_id);
  } else {
    // `take_name()` in apply_character.cpp repeats this choice, explicit id or else numbered type,
    // to foresee the names given here. The two must change together.
    id = automatic_id(*type_word, taken);
  }

  // 7: no member beyond the accepted ones.
  const std::vector<dc::ParamRef> rows = kind.params();
  for (const dc::ParamRef& row : rows) {
    if (!row.band) accepted.push_back(row.name);
  }
  // The node is checked a second time, now against the full list of names; the first reading took
  // it as an open map because the type was not yet known.
  if (auto checked = node.object(accepted); !checked) return fail(checked);

  // 8: one chain parameter per row.
  const std::size_t first = parameters_.size();
  const std::string& prefix = prefix_ ? *prefix_ : std::string(field_name(field));
  for (const dc::ParamRef& row : rows) {
    ChainParameter p;
    p.band = row.band;
    p.name = std::string(row.name);
    p.unit = std::string(row.unit);
    std::optional<Owned> member;
    if (row.band) {
      const Obj band(read->bands[*row.band].value(), read->bands[*row.band].path());
      member = band.get(row.name);
      // The band number is part of the id: for a body block with the id "low", the second band's
      // parameters begin "body.low.bands.1.".
      p.id = prefix + "." + id + ".bands." + format_u64(*row.band) + "." + p.name;
      // A parameter left out of the JSON still gets the path it would have had.
      p.path = member ? member->path() : object->path() + ".bands[" + format_u64(*row.band) + "]." + p.name;
    } else {
      member = object->get(row.name);
      p.id = prefix + "." + id + "." + p.name;
      p.path = member ? member->path() : object->member_path(row.name);
    }
    if (member) {
      auto expression = this->expression(*member, row.min, row.max);
      if (!expression) return fail(expression);
      p.expression = std::move(*expression);
    } else {
      // Defaults are not compared with the row's limits here, and `finish()` skips constants, so a
      // default in the parameter table must already lie within its own range.
      p.expression = expr::Expr::constant(row.default_value);
    }
    p.index = parameters_.size();
    // The block is pushed only after this loop, so the present size is the index it is about to
    // get.
    p.block = blocks_.size();
    p.min = row.min;
    p.max = row.max;
    p.glide_seconds = row.glide_seconds;
    p.field = field;
    parameters_.push_back(std::move(p));
  }

  // 9: the block and its cost.
  const ImpulseSource* source = read->impulse ? &*read->impulse : nullptr;
  // Must run before the push below, which moves the kind and the impulse out of `read`. `kind` and
  // `source` both refer into it and are not to be used after that.
  cost_ += block_cost(kind, source);
  blocks_.push_back(ChainBlock{std::move(*read->kind), std::move(id), std::move(read->impulse),
                               std::string(*type_word), first, rows.size(), field});
  return {};
}

// Turns a member into an expression and settles what can be settled early: a constant is compared
// with the limits now, while one that reads inputs waits for the probes in `finish()`.
Result<expr::Expr> Builder::expression(Node member, double min, double max) const {
  const bool is_number = vorn_base::json::as_f64(member.value()).has_value();
  const auto text = vorn_base::json::as_str(member.value());
  // Any text is refused in a rack, even one that would come out as a constant, such as "0.5".
  if (rack_ && !is_number) {
    return std::unexpected(member.error(ErrorKind::Type, "a rack unit's values are plain numbers"));
  }
  std::optional<expr::Expr> out;
  if (is_number) {
    auto number = member.number();
    if (!number) return fail(number);
    out = expr::Expr::constant(*number);
  } else if (text) {
    // The sample rate is not among `inputs_`; its slot is handed to the scope as a bit instead.
    auto parsed = expr::Expr::parse(*text, expr::Scope{inputs_, std::uint32_t{1} << sr_slot});
    if (!parsed) return std::unexpected(compile::parse_error(member, parsed.error()));
    out = std::move(*parsed);
  } else {
    return std::unexpected(member.error(ErrorKind::Type, "expected a number or an expression string"));
  }
  if (out->is_constant()) {
    const double v = out->constant_value();
    // Written as a negated conjunction so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(v >= min && v <= max)) {
      return std::unexpected(member.error(
          ErrorKind::Range, format_decimal(v) + " is outside " + format_decimal(min) + "..=" + format_decimal(max)));
    }
  }
  return std::move(*out);
}

// Picks the macro settings to probe: the defaults, each macro alone at its minimum and maximum,
// then all at minimum and all at maximum. Two macros give 2 * 2 + 3 = 7 sets. Other mixtures are
// not tried, so passing the probes is a sample and not a proof for every setting.
std::vector<Macros> Builder::macro_sets(std::span<const compile::MacroSpec> macros) {
  const std::size_t n = std::min(macros.size(), macro_count);
  Macros defaults{};
  for (std::size_t k = 0; k < n; ++k) defaults[k] = macros[k].default_value;
  std::vector<Macros> out;
  out.reserve(2 * n + 3);
  out.push_back(defaults);
  for (std::size_t k = 0; k < n; ++k) {
    Macros low = defaults, high = defaults;
    low[k] = macros[k].min;
    high[k] = macros[k].max;
    out.push_back(low);
    out.push_back(high);
  }
  Macros low = defaults, high = defaults;
  for (std::size_t k = 0; k < n; ++k) {
    low[k] = macros[k].min;
    high[k] = macros[k].max;
  }
  out.push_back(low);
  out.push_back(high);
  return out;
}

Result<std::optional<CompiledChain>> Builder::finish(std::string_view owner, std::uint32_t budget,
                                                     std::string_view path) && {
  // Nothing read is a success with no chain. A section with an empty list has still left a field
  // record, so it goes on and yields a chain without blocks.
  if (blocks_.empty() && fields_.empty()) return std::optional<CompiledChain>{};
  const std::vector<Macros> sets = macro_sets(macros_);

  // Every expression over the probe grid.
  for (const ChainParameter& p : parameters_) {
    if (p.expression.is_constant()) continue;
    std::optional<DefinitionError> error;
    walk_probes(p.expression, sets, [&](const expr::Inputs& in, double x, double y, double sr) {
      const auto value = p.expression.eval(in);
      if (!value) {
        error = DefinitionError::make(ErrorKind::NonFinite, p.path,
                                      std::string(fault_name(value.error())) + " at " + probe_text(x, y, sr));
        return false;
      }
      // The same negated form as for constants, so a NaN result counts as out of range. The limits
      // are inclusive.
      if (!(*value >= p.min && *value <= p.max)) {
        error = DefinitionError::make(ErrorKind::Range, p.path,
                                      "evaluates to " + format_decimal(*value) + " at " + probe_text(x, y, sr) +
                                          "; " + p.name + " takes " + format_decimal(p.min) + "..=" +
                                          format_decimal(p.max) + " " + p.unit);
        return false;
      }
      return true;
    });
    if (error) return std::unexpected(std::move(*error));
  }

  // At most one track key.
  std::optional<std::uint32_t> track;
  for (const ChainBlock& b : blocks_) {
    const auto t = track_key_of(b.kind);
    if (!t) continue;
    // Several blocks may listen to the same track; only a second, different track number is an
    // error.
    if (track && *track != *t) {
      return std::unexpected(DefinitionError::make(ErrorKind::Unsupported, std::string(path),
                                                   "a chain listens to at most one track key"));
    }
    track = t;
  }

  // The cost; a saturation oversampled twice that can be driven above 12 dB
  // runs its heavier path.
  std::uint64_t units = cost_;
  for (const ChainBlock& b : blocks_) {
    const auto* saturation = std::get_if<dc::Kind::Saturation>(&b.kind.config);
    if (!saturation || saturation->oversampling != 2) continue;
    // Takes the block's first parameter as the drive, so the drive must remain the first row in
    // the saturation's parameter table.
    const expr::Expr& drive = parameters_[b.first].expression;
    double largest = -INFINITY;
    if (drive.is_constant()) {
      largest = drive.constant_value();
    } else {
      // Runs through the whole grid, since the largest value may lie anywhere in it; the visitor
      // therefore always returns true.
      walk_probes(drive, sets, [&](const expr::Inputs& in, double, double, double) {
        const auto value = drive.eval(in);
        if (value && !std::isnan(*value)) largest = std::max(largest, *value);
        return true;
      });
    }
    // The surcharge lifts such a block from 2300 to 6500 units, the same as four times
    // oversampling. A drive of exactly 12 does not trigger it.
    if (largest > 12.0) units += 4200;
  }
  // Rounds up to whole budget units: 2300 becomes 23 and 2301 becomes 24. The sum is kept in 64
  // bits and capped before it is narrowed, so a huge total cannot wrap to a small cost.
  const auto cost = static_cast<std::uint32_t>(std::min<std::uint64_t>((units + 99) / 100, 4294967295u));
  // A cost equal to the budget passes. The message converts at 6.25 ns a unit, so a cost of 23
  // reads as 143.75 ns.
  if (cost > budget) {
    return std::unexpected(DefinitionError::make(
        ErrorKind::OverBudget, std::string(path),
        "bus chain cost " + format_u64(cost) + " exceeds the budget of " + format_u64(budget) + " (" +
            format_decimal(static_cast<double>(cost) * 6.25) + " ns per bus-sample)"));
  }

  CompiledChain out;
  // The lists are moved only once every check has passed; the loops above still read `blocks_` and
  // `parameters_`.
  out.blocks = std::move(blocks_);
  out.parameters = std::move(parameters_);
  out.fields = std::move(fields_);
  for (std::size_t k = 0; k < macros_.size(); ++k) out.macros[k] = macros_[k].default_value;
  // A hash of the owner's text alone, so two chains built for the same owner share an identity
  // even when their blocks differ.
  out.identity = fnv1a64(owner);
  out.cost = cost;
  return std::optional<CompiledChain>(std::move(out));
}

}  // namespace vorn_instrument::chain
