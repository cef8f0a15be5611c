/*
 * Turns the JSON of one drum edit command into a typed DrumEdit, or into an error naming the type
 * or field that was refused. DrumEdit::read finds the tag and turns it into an index, read_command
 * picks the record for that index, and command fills it through strict::Fields, calling the
 * smaller readers for nested records. The tag table, the table of names for errors and the switch
 * are tied together by position alone, so they have to change together. Nothing is applied to a
 * machine here, and numbers are checked for their type, not for whether such a pattern, voice or
 * step exists.
 */
#include "core/src/drum_machine/edit.h"

#include <array>
#include <string_view>

#include "core/src/drum_machine/document.h"

namespace vorn_core::drum_machine {
namespace json = vorn_base::json;
using json::Value;
using strict::Fields;
using strict::Read;

namespace {

// The tags as they stand in the JSON. The position of a tag is the command's number in
// read_command: "setLock" is at 3 and is read by case 3. Inserting or moving an entry shifts each
// later command to the wrong case unless the cases and `members` move with it.
constexpr std::array<std::string_view, 31> kinds{
    "toggle",     "paint",      "setSteps",   "setLock",         "setVoice",     "setLane",   "setLaneSteps",
    "setPattern", "setName",    "setAccent",  "paste",           "duplicate",    "double",    "clearVoice",
    "clearLocks", "clearPattern", "setMode",  "select",          "setKit",       "setSample", "loadKit",
    "keepKit",    "setAccentAmount", "setFillEvery", "setSeed",  "setStrip",     "setChain",  "insertBars",
    "deleteBars", "makeUnique", "recordHit"};

// The record names for error texts, in the order of `kinds`. Index 3 gives "struct variant
// DrumEdit::SetLock". A mismatch here would not change what is read, but errors would name the
// wrong command.
constexpr std::array<std::string_view, 31> members{
    "Toggle",     "Paint",      "SetSteps",   "SetLock",         "SetVoice",     "SetLane",   "SetLaneSteps",
    "SetPattern", "SetName",    "SetAccent",  "Paste",           "Duplicate",    "Double",    "ClearVoice",
    "ClearLocks", "ClearPattern", "SetMode",  "Select",          "SetKit",       "SetSample", "LoadKit",
    "KeepKit",    "SetAccentAmount", "SetFillEvery", "SetSeed",  "SetStrip",     "SetChain",  "InsertBars",
    "DeleteBars", "MakeUnique", "RecordHit"};

// The position found here is cast straight to LockParam, so the order must be that of the enum:
// "tune" becomes 0, "pan" becomes 5.
constexpr std::array<std::string_view, 6> lock_params{"tune", "decay", "tone", "drive", "level", "pan"};

// Ends the reading of a record. Fields gathers failures while the values are assigned, so the
// record may be half filled when one field was bad, and it is given out only after the error
// check. Callers pass it with std::move, which makes T the plain record type.
template <typename T>
Read<T> finish(const Fields& f, T&& record) {
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return std::move(record);
}

// A change record: an object or an array of its fields, all optional.
template <typename T, std::size_t N, typename Fill>
Read<T> change(const Value& v, const std::array<std::string_view, N>& names, std::string_view what, Fill fill) {
  // Without this check a bare number, string or null would reach Fields, which looks up members by
  // name or position. Such a value gets an error carrying the name in `what`.
  if (!json::is_object(v) && !json::is_array(v)) return std::unexpected(strict::invalid_type(v, what));
  Fields f(v, names, what);
  T c;
  // The fill function has no result of its own: a bad value is remembered in `f`, and finish turns
  // it into the error.
  fill(f, c);
  return finish(f, std::move(c));
}

// The number given to each f.optional call is an index into `names` and also the place in the
// array form, so both lists must keep the same order. The four numbers are read as doubles, so a
// ratchet of 2.5 passes this reader. A condition can have any form read_condition takes.
Read<StepChange> step_change(const Value& v) {
  static constexpr std::array<std::string_view, 6> names{"velocity", "probability", "ratchet",
                                                         "nudge",    "condition",   "flam"};
  return change<StepChange>(v, names, "struct StepChange", [](Fields& f, StepChange& c) {
    c.velocity = f.optional<double>(0, strict::f64);
    c.probability = f.optional<double>(1, strict::f64);
    c.ratchet = f.optional<double>(2, strict::f64);
    c.nudge = f.optional<double>(3, strict::f64);
    c.condition = f.optional<Condition>(4, read_condition);
    c.flam = f.optional<bool>(5, strict::boolean);
  });
}

// Same scheme with nine fields. choke is a small whole number, not a flag, while mute and solo
// must be JSON booleans. In the array form choke comes last, at 8; in a kit voice it is at 6, so
// arrays of the two kinds can't be exchanged.
Read<VoiceChange> voice_change(const Value& v) {
  static constexpr std::array<std::string_view, 9> names{"level", "pan",  "tune", "decay", "tone",
                                                         "drive", "mute", "solo", "choke"};
  return change<VoiceChange>(v, names, "struct VoiceChange", [](Fields& f, VoiceChange& c) {
    c.level = f.optional<double>(0, strict::f64);
    c.pan = f.optional<double>(1, strict::f64);
    c.tune = f.optional<double>(2, strict::f64);
    c.decay = f.optional<double>(3, strict::f64);
    c.tone = f.optional<double>(4, strict::f64);
    c.drive = f.optional<double>(5, strict::f64);
    c.mute = f.optional<bool>(6, strict::boolean);
    c.solo = f.optional<bool>(7, strict::boolean);
    c.choke = f.optional<std::uint8_t>(8, strict::u8);
  });
}

// length is a whole number that must fit in 8 bits, while rate and swing are doubles. An empty
// object is accepted and gives a change in which nothing is set.
Read<LaneChange> lane_change(const Value& v) {
  static constexpr std::array<std::string_view, 3> names{"length", "rate", "swing"};
  return change<LaneChange>(v, names, "struct LaneChange", [](Fields& f, LaneChange& c) {
    c.length = f.optional<std::uint8_t>(0, strict::u8);
    c.rate = f.optional<double>(1, strict::f64);
    c.swing = f.optional<double>(2, strict::f64);
  });
}

// Shares field names with the voice change but has its own positions: mute is at 2 here and at 6
// there.
Read<StripChange> strip_change(const Value& v) {
  static constexpr std::array<std::string_view, 4> names{"level", "pan", "mute", "solo"};
  return change<StripChange>(v, names, "struct StripChange", [](Fields& f, StripChange& c) {
    c.level = f.optional<double>(0, strict::f64);
    c.pan = f.optional<double>(1, strict::f64);
    c.mute = f.optional<bool>(2, strict::boolean);
    c.solo = f.optional<bool>(3, strict::boolean);
  });
}

// swing is at 1 here and at 2 in a lane change, which matters to senders that use the array form.
Read<PatternChange> pattern_change(const Value& v) {
  static constexpr std::array<std::string_view, 2> names{"length", "swing"};
  return change<PatternChange>(v, names, "struct PatternChange", [](Fields& f, PatternChange& c) {
    c.length = f.optional<std::uint8_t>(0, strict::u8);
    c.swing = f.optional<double>(1, strict::f64);
  });
}

// One command's fields, from the object (first = 0) or the array after its tag.
template <typename T, std::size_t N, typename Fill>
Read<DrumEdit> command(const Value& v, std::size_t kind, std::size_t first,
                       const std::array<std::string_view, N>& names, Fill fill) {
  // `first` is the number of leading array elements to skip. For ["toggle", 0, 2, 5] it is 1, so
  // field 0 is the pattern 0, field 1 the voice 2 and field 2 the step 5.
  Fields f(v, names, "struct variant DrumEdit::" + std::string(members[kind]), first);
  T c;
  fill(f, c);
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  // T decides which command the DrumEdit holds; `kind` serves just the error text above. Each case
  // must therefore name the record that belongs to its number.
  return DrumEdit{std::move(c)};
}

using N1 = std::array<std::string_view, 1>;
using N2 = std::array<std::string_view, 2>;
using N3 = std::array<std::string_view, 3>;
using N4 = std::array<std::string_view, 4>;
using N5 = std::array<std::string_view, 5>;
using N6 = std::array<std::string_view, 6>;

// One case for each entry of `kinds`, by position, with the last entry handled by default. In each
// case the names passed along and the indexes in the fill function must agree, since an index
// stands for both the key and the array place.
Read<DrumEdit> read_command(const Value& v, std::size_t kind, std::size_t first) {
  using E = DrumEdit;
  // The fill functions capture these by reference. That holds because command runs them before it
  // returns and keeps none of them.
  const auto u8 = strict::u8;
  const auto u16 = strict::u16;
  switch (kind) {
    case 0:
      return command<E::Toggle>(v, kind, first, N3{"pattern", "voice", "step"}, [&](Fields& f, E::Toggle& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.voice = f.required<std::uint8_t>(1, u8);
        c.step = f.required<std::uint8_t>(2, u8);
      });
    // velocity may be left out, but `on` may not: a paint has to say whether it sets or removes.
    case 1:
      return command<E::Paint>(v, kind, first, N5{"pattern", "voice", "steps", "on", "velocity"},
                               [&](Fields& f, E::Paint& c) {
                                 c.pattern = f.required<std::uint16_t>(0, u16);
                                 c.voice = f.required<std::uint8_t>(1, u8);
                                 c.steps = f.required<std::vector<std::uint8_t>>(2, strict::u8_list);
                                 c.on = f.required<bool>(3, strict::boolean);
                                 c.velocity = f.optional<double>(4, strict::f64);
                               });
    // The change itself is required although each of its fields is optional, so "change": {} is
    // accepted and a missing "change" is an error.
    case 2:
      return command<E::SetSteps>(v, kind, first, N4{"pattern", "voice", "steps", "change"},
                                  [&](Fields& f, E::SetSteps& c) {
                                    c.pattern = f.required<std::uint16_t>(0, u16);
                                    c.voice = f.required<std::uint8_t>(1, u8);
                                    c.steps = f.required<std::vector<std::uint8_t>>(2, strict::u8_list);
                                    c.change = f.required<StepChange>(3, step_change);
                                  });
    // The parameter goes through read_lock_param, so it may be a plain name or a map with one key.
    // value is optional, and the record keeps the difference between no value and a value of 0.
    case 3:
      return command<E::SetLock>(v, kind, first, N5{"pattern", "voice", "steps", "param", "value"},
                                 [&](Fields& f, E::SetLock& c) {
                                   c.pattern = f.required<std::uint16_t>(0, u16);
                                   c.voice = f.required<std::uint8_t>(1, u8);
                                   c.steps = f.required<std::vector<std::uint8_t>>(2, strict::u8_list);
                                   c.param = f.required<LockParam>(3, read_lock_param);
                                   c.value = f.optional<double>(4, strict::f64);
                                 });
    case 4:
      return command<E::SetVoice>(v, kind, first, N2{"voice", "change"}, [&](Fields& f, E::SetVoice& c) {
        c.voice = f.required<std::uint8_t>(0, u8);
        c.change = f.required<VoiceChange>(1, voice_change);
      });
    case 5:
      return command<E::SetLane>(v, kind, first, N3{"pattern", "voice", "change"}, [&](Fields& f, E::SetLane& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.voice = f.required<std::uint8_t>(1, u8);
        c.change = f.required<LaneChange>(2, lane_change);
      });
    // length, rate and swing stand directly in this command, not in a nested change as in setLane.
    // The steps are read leniently, so one bad step does not refuse the command, while a bad
    // length or rate does.
    case 6:
      return command<E::SetLaneSteps>(v, kind, first, N6{"pattern", "voice", "steps", "length", "rate", "swing"},
                                      [&](Fields& f, E::SetLaneSteps& c) {
                                        c.pattern = f.required<std::uint16_t>(0, u16);
                                        c.voice = f.required<std::uint8_t>(1, u8);
                                        c.steps = f.required<std::vector<Step>>(2, read_steps);
                                        c.length = f.optional<std::uint8_t>(3, u8);
                                        c.rate = f.optional<double>(4, strict::f64);
                                        c.swing = f.optional<double>(5, strict::f64);
                                      });
    case 7:
      return command<E::SetPattern>(v, kind, first, N2{"pattern", "change"}, [&](Fields& f, E::SetPattern& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.change = f.required<PatternChange>(1, pattern_change);
      });
    case 8:
      return command<E::SetName>(v, kind, first, N2{"pattern", "name"}, [&](Fields& f, E::SetName& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.name = f.optional<std::string>(1, strict::string);
      });
    case 9:
      return command<E::SetAccent>(v, kind, first, N3{"pattern", "step", "on"}, [&](Fields& f, E::SetAccent& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.step = f.required<std::uint8_t>(1, u8);
        c.on = f.required<bool>(2, strict::boolean);
      });
    // The array form is ["paste", to, pattern], with the target first. The target is always given
    // by `to`; a slot inside the pattern does not stand in for it.
    case 10:
      return command<E::Paste>(v, kind, first, N2{"to", "pattern"}, [&](Fields& f, E::Paste& c) {
        c.to = f.required<std::uint16_t>(0, u16);
        c.pattern = f.required<Pattern>(1, parse_pattern);
      });
    // `to` may be absent, and the record then carries no target, which is not the same as target
    // 0.
    case 11:
      return command<E::Duplicate>(v, kind, first, N2{"from", "to"}, [&](Fields& f, E::Duplicate& c) {
        c.from = f.required<std::uint16_t>(0, u16);
        c.to = f.optional<std::uint16_t>(1, u16);
      });
    case 12:
      return command<E::Double>(v, kind, first, N1{"pattern"},
                                [&](Fields& f, E::Double& c) { c.pattern = f.required<std::uint16_t>(0, u16); });
    case 13:
      return command<E::ClearVoice>(v, kind, first, N2{"pattern", "voice"}, [&](Fields& f, E::ClearVoice& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.voice = f.required<std::uint8_t>(1, u8);
      });
    // Only the pattern is required. ["clearLocks", 4] reads as pattern 4 with neither voice nor
    // steps set, and the object form can give steps without a voice.
    case 14:
      return command<E::ClearLocks>(v, kind, first, N3{"pattern", "voice", "steps"}, [&](Fields& f, E::ClearLocks& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
        c.voice = f.optional<std::uint8_t>(1, u8);
        c.steps = f.optional<std::vector<std::uint8_t>>(2, strict::u8_list);
      });
    case 15:
      return command<E::ClearPattern>(v, kind, first, N1{"pattern"}, [&](Fields& f, E::ClearPattern& c) {
        c.pattern = f.required<std::uint16_t>(0, u16);
      });
    case 16:
      return command<E::SetMode>(v, kind, first, N1{"mode"},
                                 [&](Fields& f, E::SetMode& c) { c.mode = f.required<Mode>(0, read_mode); });
    case 17:
      return command<E::Select>(v, kind, first, N1{"pattern"},
                                [&](Fields& f, E::Select& c) { c.pattern = f.required<std::uint16_t>(0, u16); });
    case 18:
      return command<E::SetKit>(v, kind, first, N1{"kit"},
                                [&](Fields& f, E::SetKit& c) { c.kit = f.required<std::string>(0, strict::string); });
    // A missing sample is accepted, but one that is given must be complete: a bad hash or name
    // refuses the whole command.
    case 19:
      return command<E::SetSample>(v, kind, first, N2{"voice", "sample"}, [&](Fields& f, E::SetSample& c) {
        c.voice = f.required<std::uint8_t>(0, u8);
        c.sample = f.optional<PadSample>(1, read_strict_pad_sample);
      });
    // The kit's full contents travel in the command. A single bad voice inside `sound` makes the
    // command fail, so a kit is never read in part.
    case 20:
      return command<E::LoadKit>(v, kind, first, N2{"sound", "id"}, [&](Fields& f, E::LoadKit& c) {
        c.sound = f.required<KitSound>(0, read_strict_kit_sound);
        c.id = f.optional<std::string>(1, strict::string);
      });
    case 21:
      return command<E::KeepKit>(v, kind, first, N1{"id"},
                                 [&](Fields& f, E::KeepKit& c) { c.id = f.required<std::string>(0, strict::string); });
    case 22:
      return command<E::SetAccentAmount>(v, kind, first, N1{"amount"}, [&](Fields& f, E::SetAccentAmount& c) {
        c.amount = f.required<double>(0, strict::f64);
      });
    // bars may be left out, and that stays distinct from 0 in the record.
    case 23:
      return command<E::SetFillEvery>(v, kind, first, N1{"bars"},
                                      [&](Fields& f, E::SetFillEvery& c) { c.bars = f.optional<std::uint8_t>(0, u8); });
    case 24:
      return command<E::SetSeed>(v, kind, first, N1{"seed"},
                                 [&](Fields& f, E::SetSeed& c) { c.seed = f.required<std::uint32_t>(0, strict::u32); });
    case 25:
      return command<E::SetStrip>(v, kind, first, N1{"change"},
                                  [&](Fields& f, E::SetStrip& c) { c.change = f.required<StripChange>(0, strip_change); });
    // bar and bars are both required, so a range is always explicit, while the pattern for it may
    // be absent.
    case 26:
      return command<E::SetChain>(v, kind, first, N3{"bar", "bars", "pattern"}, [&](Fields& f, E::SetChain& c) {
        c.bar = f.required<std::uint16_t>(0, u16);
        c.bars = f.required<std::uint16_t>(1, u16);
        c.pattern = f.optional<std::uint16_t>(2, u16);
      });
    case 27:
      return command<E::InsertBars>(v, kind, first, N2{"bar", "bars"}, [&](Fields& f, E::InsertBars& c) {
        c.bar = f.required<std::uint16_t>(0, u16);
        c.bars = f.required<std::uint16_t>(1, u16);
      });
    case 28:
      return command<E::DeleteBars>(v, kind, first, N2{"bar", "bars"}, [&](Fields& f, E::DeleteBars& c) {
        c.bar = f.required<std::uint16_t>(0, u16);
        c.bars = f.required<std::uint16_t>(1, u16);
      });
    case 29:
      return command<E::MakeUnique>(v, kind, first, N1{"bar"},
                                    [&](Fields& f, E::MakeUnique& c) { c.bar = f.required<std::uint16_t>(0, u16); });
    // Reached by "recordHit", number 30. Any later number would land here too, so a command added
    // to the tables needs its own case, or its JSON would be read as a hit.
    default:
      return command<E::RecordHit>(v, kind, first, N5{"pad", "velocity", "quantize", "strength", "erase"},
                                   [&](Fields& f, E::RecordHit& c) {
                                     c.pad = f.required<std::uint8_t>(0, u8);
                                     c.velocity = f.required<double>(1, strict::f64);
                                     // Defaults only when absent: null is refused.
                                     if (f.at(2)) c.quantize = f.required<Quantize>(2, read_quantize);
                                     // As with quantize, f.at tests for presence first, and an
                                     // absent field leaves the record's own default in place.
                                     // {"kind": "recordHit", "pad": 3, "velocity": 0.8} sets two
                                     // members and leaves the other three alone.
                                     if (f.at(3)) c.strength = f.required<double>(3, strict::f64);
                                     if (f.at(4)) c.erase = f.required<bool>(4, strict::boolean);
                                   });
  }
}

}  // namespace

// Accepts {"kind": "setSeed", "seed": 7} and ["setSeed", 7] as the same command. The tag is
// settled before any field is looked at, so an unknown command is reported ahead of faults in its
// fields.
Read<DrumEdit> DrumEdit::read(const Value& value) {
  const Value* tag = nullptr;
  if (json::is_object(value)) {
    tag = json::find(value, "kind");
  } else if (json::is_array(value)) {
    // An empty array has no first element to point at. The tag stays null and the error is the
    // same missing "kind" as for an object without it.
    if (!value.empty()) tag = &value[0];
  } else {
    return std::unexpected(strict::invalid_type(value, "internally tagged enum DrumEdit"));
  }
  if (!tag) return std::unexpected(strict::missing_field("kind"));
  std::size_t kind;
  // The tag may be a name or an unsigned number. Negative and fractional numbers, booleans and
  // null are refused as the wrong type, and strict::variant judges the rest against the table.
  if (json::as_str(*tag) || tag->type() == json::Kind::number_unsigned) {
    auto k = strict::variant(*tag, kinds);
    if (!k) return std::unexpected(std::move(k).error());
    kind = *k;
  } else {
    return std::unexpected(strict::invalid_type(*tag, "variant identifier"));
  }
  // In an array the tag takes place 0, so the fields start at 1. In an object they are found by
  // name and nothing is skipped.
  return read_command(value, kind, json::is_array(value) ? 1 : 0);
}

// Takes "tune", {"tune": null} or {"tune": {}}, all giving the first parameter. A name outside the
// table is an error in each form.
Read<LockParam> read_lock_param(const Value& value) {
  if (json::as_str(value)) {
    auto i = strict::unit_variant(value, lock_params);
    if (!i) return std::unexpected(std::move(i).error());
    return static_cast<LockParam>(*i);
  }
  if (!json::is_object(value)) return std::unexpected(strict::invalid_type(value, "string or map"));
  // Both {} and a map with two keys stop here. The code below relies on it, since it reads the
  // first member without testing that there is one.
  if (value.size() != 1) return std::unexpected(strict::invalid_value(value, "map with a single key"));
  const auto member = value.begin();
  const Value& inner = member.value();
  // The key is wrapped in a Value because unit_variant takes one; this way keys and plain strings
  // are matched by the same rule. It runs before the inner value is checked, so an unknown name is
  // the error reported first.
  auto i = strict::unit_variant(Value(member.key()), lock_params);
  if (!i) return std::unexpected(std::move(i).error());
  // A parameter name carries no data, so just null or an empty object may stand beside it.
  // {"tune": 1} is refused, not read as a lock value.
  if (!json::is_null(inner) && !(json::is_object(inner) && inner.empty())) {
    return std::unexpected(strict::invalid_type(inner, "unit variant"));
  }
  return static_cast<LockParam>(*i);
}

// Unlike read_pad_sample, which answers with nothing for a bad sample, this one returns the
// reason. It checks that hash and name are present as strings, not what they contain. setSample
// and the kit voices share it.
Read<PadSample> read_strict_pad_sample(const Value& value) {
  static constexpr std::array<std::string_view, 2> names{"hash", "name"};
  if (!json::is_object(value) && !json::is_array(value)) return std::unexpected(strict::invalid_type(value, "struct PadSample"));
  Fields f(value, names, "struct PadSample");
  PadSample s;
  s.hash = f.required<std::string>(0, strict::string);
  s.name = f.required<std::string>(1, strict::string);
  return finish(f, std::move(s));
}

// A kit voice is a full set of values, so all but the sample are required, where a voice change
// may name just a few. It has no mute or solo. In the array form the sample comes last, at 7.
Read<KitVoice> read_strict_kit_voice(const Value& value) {
  static constexpr std::array<std::string_view, 8> names{"level", "pan",   "tune",  "decay",
                                                         "tone",  "drive", "choke", "sample"};
  if (!json::is_object(value) && !json::is_array(value)) return std::unexpected(strict::invalid_type(value, "struct KitVoice"));
  Fields f(value, names, "struct KitVoice");
  KitVoice v;
  v.level = f.required<double>(0, strict::f64);
  v.pan = f.required<double>(1, strict::f64);
  v.tune = f.required<double>(2, strict::f64);
  v.decay = f.required<double>(3, strict::f64);
  v.tone = f.required<double>(4, strict::f64);
  v.drive = f.required<double>(5, strict::f64);
  v.choke = f.required<std::uint8_t>(6, strict::u8);
  v.sample = f.optional<PadSample>(7, read_strict_pad_sample);
  return finish(f, std::move(v));
}

// Reads the kit name and the voices in their given order. The number of voices is not checked
// here, and an empty list is accepted.
Read<KitSound> read_strict_kit_sound(const Value& value) {
  static constexpr std::array<std::string_view, 2> names{"kit", "voices"};
  if (!json::is_object(value) && !json::is_array(value)) return std::unexpected(strict::invalid_type(value, "struct KitSound"));
  Fields f(value, names, "struct KitSound");
  KitSound s;
  s.kit = f.required<std::string>(0, strict::string);
  // The result type is written out because the returns differ: an error in some places, a plain
  // vector at the end.
  s.voices = f.required<std::vector<KitVoice>>(1, [](const Value& v) -> Read<std::vector<KitVoice>> {
    if (!json::is_array(v)) return std::unexpected(strict::invalid_type(v, "a sequence"));
    std::vector<KitVoice> voices;
    voices.reserve(v.size());
    for (const Value& e : v) {
      auto k = read_strict_kit_voice(e);
      // The first bad voice ends the reading, and its error becomes the error of the whole field.
      // Voices read before it are dropped.
      if (!k) return std::unexpected(std::move(k).error());
      voices.push_back(std::move(*k));
    }
    return voices;
  });
  return finish(f, std::move(s));
}

}  // namespace vorn_core::drum_machine
