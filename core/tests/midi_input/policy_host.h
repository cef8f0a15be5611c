// A scripted MIDI policy host that answers the way the audio host's policy
// host does: `Get` reads an object's member, `Policy` names the function, and
// `Invoke` of "normalize" maps the note into the configured key with the
// exported helpers. It logs every effect as one line. Shared by the MIDI
// input tests and the end-to-end test; the audio host's issue reuses its table.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/src/number_text.h"
#include "base/src/unicode.h"
#include "core/src/exported/helpers.h"
#include "core/src/midi_input/input.h"

namespace vorn_core_test {

namespace mi = vorn_core::midi_input;
using vorn_core::take::FieldValue;

// Text is written without quotes, which lets effect compare a shown function directly with its
// name. Lists and objects recurse, and a kind not handled here falls through to text_form.
inline std::string show(const FieldValue& v) {
  if (v.is_undefined()) return "undefined";
  if (const double* d = v.as_number()) return *d != *d ? "NaN" : vorn_base::format_f64(*d);
  if (const auto* t = v.as_text()) return vorn_base::unicode::from_utf16(*t);
  if (const auto* o = v.as_object()) {
    std::string out = "{";
    for (std::size_t i = 0; i < o->size(); ++i) out += (i ? ", " : "") + (*o)[i].key + ": " + show((*o)[i].value);
    return out + "}";
  }
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + show((*l)[i]);
    return out + "]";
  }
  return text_form(v);
}

inline std::string show_list(const std::vector<FieldValue>& values) { return show(FieldValue(values)); }

// The first matching key wins. A missing key and a target that is not an object both give
// undefined, so a caller can't tell them apart.
inline FieldValue member(const FieldValue& target, std::string_view name) {
  if (const auto* o = target.as_object())
    for (const auto& m : *o)
      if (m.key == name) return m.value;
  return FieldValue();
}

// NaN stands for a value that is not a number, so an event without a velocity still reaches the
// helpers as a double.
inline double number_of(const FieldValue& v) {
  const double* d = v.as_number();
  return d ? *d : std::numeric_limits<double>::quiet_NaN();
}

struct PolicyHost {
  // The configuration in force: C major, in key.
  std::uint32_t root = 0;
  std::uint32_t scale = 3;
  bool in_key = true;
  // Thrown for the n-th effect (1-based) when set.
  std::optional<std::size_t> throw_at;
  std::vector<std::string> log;
  // What the player heard: "on" (midi, velocity) and releases.
  std::vector<std::pair<double, double>> played;
  std::vector<double> released;

  // Builds a twelve-bit mask of the pitch classes in the scale, then lets vorn_quantize choose the
  // key from it. With C major on root 0, bits 0, 2, 4, 5, 7, 9 and 11 are set, which makes the
  // mask 2741.
  FieldValue normalize(const FieldValue& event) const {
    const double note = number_of(member(event, "note"));
    const double velocity = number_of(member(event, "velocity"));
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < vorn_scale_len(scale); ++i) {
      const double pc = vorn_scale_pc(scale, i, root);
      // The range test also drops NaN, since both comparisons are then false. Without it the cast
      // or the shift could be undefined.
      if (pc >= 0 && pc < 12) mask |= 1U << static_cast<unsigned>(pc);
    }
    return mi::object({{"midi", FieldValue(vorn_quantize(mask, in_key ? 1 : 0, note, root))},
                       {"velocity", FieldValue(vorn_velocity(2, velocity))}});
  }

  // Answers one effect: a Value for Get, Policy and the known invocations, Thrown for a refusal,
  // and Unit for the rest.
  mi::Answer effect(mi::Effect e) {
    log.push_back(describe(e));
    // The effect is logged before this test, so the log size is its 1-based number and a refused
    // effect still shows in the log. With throw_at 1 the first effect is refused; nothing is added
    // to played or released for it. Clearing the log restarts the count.
    if (throw_at && log.size() == *throw_at) return mi::Thrown{FieldValue::text("refused")};
    if (auto* g = std::get_if<mi::Get>(&e)) return mi::Value{member(g->target, g->key)};
    // The function is handed out as its own name in text, and a later Invoke carries that text
    // back, which is what the comparisons below rely on.
    if (auto* p = std::get_if<mi::Policy>(&e)) return mi::Value{FieldValue::text(mi::name(p->function))};
    if (auto* inv = std::get_if<mi::Invoke>(&e)) {
      // An invocation without arguments is treated as one with undefined, so indexing an empty
      // list is avoided.
      const FieldValue arg = inv->arguments.empty() ? FieldValue() : inv->arguments[0];
      const std::string f = show(inv->function);
      if (f == "normalize") return mi::Value{normalize(arg)};
      // Only "on" leaves a record in played; it then goes on to the next line for its undefined
      // answer.
      if (f == "on") played.emplace_back(number_of(member(arg, "midi")), number_of(member(arg, "velocity")));
      if (f == "ensure" || f == "on" || f == "keyUp" || f == "pedal" || f == "control") return mi::Value{FieldValue()};
      return mi::Thrown{FieldValue::text("Unexpected native MIDI invocation.")};
    }
    if (auto* r = std::get_if<mi::NoteRelease>(&e)) released.push_back(number_of(r->value));
    return mi::Unit{};
  }

  static std::string describe(const mi::Effect& e) {
    if (auto* g = std::get_if<mi::Get>(&e)) return "Get " + g->key;
    if (auto* p = std::get_if<mi::Policy>(&e)) return std::string("Policy ") + mi::name(p->function);
    if (auto* i = std::get_if<mi::Invoke>(&e)) return "Invoke " + show(i->function) + " " + show_list(i->arguments);
    if (auto* k = std::get_if<mi::KeyPressed>(&e)) return "KeyPressed " + show(k->key) + " " + show(k->value);
    if (auto* k = std::get_if<mi::KeyLifted>(&e)) return "KeyLifted " + show(k->key);
    if (auto* n = std::get_if<mi::NotePedalled>(&e)) return "NotePedalled " + show(n->value);
    if (auto* n = std::get_if<mi::NoteUnpedalled>(&e)) return "NoteUnpedalled " + show(n->value);
    if (auto* t = std::get_if<mi::TableCleared>(&e)) return std::string("TableCleared ") + (t->pedalled ? "true" : "false");
    if (auto* w = std::get_if<mi::WheelBend>(&e))
      return "WheelBend " + show_list(w->notes) + " " + show(w->function) + " " + show(w->semitones) +
             (w->wheel_moved ? " moved" : " joined");
    // The remaining alternative is taken without a test. A new kind of effect needs its own branch
    // above, or std::get throws std::bad_variant_access here.
    const auto& r = std::get<mi::NoteRelease>(e);
    return "NoteRelease " + show(r.value) + " #" + std::to_string(r.number);
  }
};

}  // namespace vorn_core_test
