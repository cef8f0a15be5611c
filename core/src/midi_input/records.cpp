/*
 * Turns the MIDI input records into JSON and diagnostic text, and reads devices and configurations
 * back from JSON. Writing goes through the `put` templates, fed with a text or a value writer, so
 * both forms share one member order. Reading checks the keys first, then the length of an array
 * form, then the members, and the first failure is returned as a sentence. Limits tighter than a
 * member's type are left to a separate check on the configuration.
 */
#include "core/src/midi_input/records.h"

#include <limits>
#include <span>
#include <string_view>

#include "base/src/json_writer.h"
#include "base/src/number_text.h"
#include "base/src/saturate.h"
#include "core/src/midi_input/write.h"
#include "core/src/strict/strict.h"

namespace vorn_core::midi_input {

namespace json = vorn_base::json;

namespace {

// Merges several lambdas into one callable: each base brings its operator(), and the using line
// puts them in one overload set for std::visit to choose from.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

template <class R>
std::string text_of(const R& r) {
  std::string out;
  json::TextWriter w(out);
  put(w, r);
  return out;
}

// NaN is the one value that differs from itself, so it is caught here and spelled out, where the
// JSON form has null.
std::string number_form(double v) { return v != v ? std::string("NaN") : vorn_base::format_f64(v); }

// An array form must hold every member, the optional one too.
std::optional<std::string> bad_length(const json::Value& value, std::size_t n, std::string_view what) {
  // Anything but an array passes this test, since a short object may just lack its optional
  // member.
  if (!json::is_array(value) || value.size() == n) return std::nullopt;
  return ::vorn_core::strict::invalid_length(value.size(), ::vorn_core::strict::with_elements(what, n));
}

// The order matters: the readers below ask for members by index into these tables, so 2 must stay
// "inKey". A new key also changes the length given to `bad_length`.
constexpr std::string_view device_keys[] = {"id", "name"};
constexpr std::string_view configuration_keys[] = {"root", "scale", "inKey", "channel"};

}  // namespace

// `read_configuration` does not call this, so a root of 12, which fits its 8-bit member, is
// refused only when the caller checks. No channel passes.
vorn_base::Result<void> NativeConfiguration::check() const {
  if (root > 11 || scale > 4 || (channel && *channel > 15)) return std::unexpected("Invalid native MIDI configuration.");
  return {};
}

void NativeState::count_message() noexcept {
  if (messages != std::numeric_limits<std::uint64_t>::max()) ++messages;
}

std::string to_json(const NativeDevice& d) { return text_of(d); }
std::string to_json(const NativeConfiguration& c) { return text_of(c); }
std::string to_json(const NativeState& s) { return text_of(s); }
std::string to_json(const NativeEvent& e) { return text_of(e); }

json::Value to_value(const NativeState& s) {
  json::ValueWriter w;
  put(w, s);
  return w.take();
}

std::string text_form(const NativeDevice& d) {
  std::string out = "NativeDevice { id: ";
  json::append_quoted(out, d.id);
  out += ", name: ";
  json::append_quoted(out, d.name);
  return out + " }";
}

std::string text_form(const NativeConfiguration& c) {
  // std::to_string promotes the 8-bit members to int, so a root of 7 prints as the digit and not
  // as a character.
  return "NativeConfiguration { root: " + std::to_string(c.root) + ", scale: " + std::to_string(c.scale) +
         ", in_key: " + (c.in_key ? "true" : "false") +
         ", channel: " + (c.channel ? "Some(" + std::to_string(*c.channel) + ")" : std::string("None")) + " }";
}

std::string text_form(const NativeEvent& e) {
  // There is no catch-all lambda, so a new kind of event will not compile until it has its text
  // here.
  return std::visit(
      Visit{
          [](const event::Press& p) {
            return "Press { midi: " + number_form(p.midi) + ", velocity: " + number_form(p.velocity) + " }";
          },
          [](const event::Release& r) { return "Release { midi: " + number_form(r.midi) + " }"; },
          [](const event::KeyUp& k) { return "KeyUp { midi: " + number_form(k.midi) + " }"; },
          [](const event::Pedal& p) { return "Pedal { value: " + number_form(p.value) + " }"; },
          [](const event::Bend& b) {
            return "Bend { midi: " + number_form(b.midi) + ", semitones: " + number_form(b.semitones) + " }";
          },
          [](const event::Control& c) {
            // The leading std::string is needed: without it two character pointers would be added,
            // which does not compile.
            return std::string("Control { program: ") + (c.program ? "true" : "false") +
                   ", number: " + number_form(c.number) + ", value: " + number_form(c.value) +
                   ", channel: " + number_form(c.channel) + " }";
          },
      },
      e);
}

vorn_base::Result<NativeDevice> read_device(const json::Value& value) {
  if (auto bad = ::vorn_core::strict::unknown_key(value, device_keys, false)) return std::unexpected(*bad);
  if (auto bad = bad_length(value, 2, "struct NativeDevice")) return std::unexpected(*bad);
  ::vorn_core::strict::Fields f(value, device_keys, "struct NativeDevice");
  NativeDevice d;
  d.id = f.required<std::string>(0, ::vorn_core::strict::string);
  d.name = f.required<std::string>(1, ::vorn_core::strict::string);
  // The reads above are not tested one by one; a failure in either shows up here, so `d` must not
  // be returned earlier.
  if (auto e = f.error()) return std::unexpected(*e);
  return d;
}

vorn_base::Result<std::optional<NativeDevice>> read_optional_device(const json::Value& value) {
  // Null is a success holding an empty optional. A malformed device is a failure instead, passed
  // up by the line below.
  if (json::is_null(value)) return std::optional<NativeDevice>{};
  VORN_TRY(d, read_device(value));
  return std::optional<NativeDevice>(std::move(d));
}

vorn_base::Result<NativeConfiguration> read_configuration(const json::Value& value) {
  if (auto bad = ::vorn_core::strict::unknown_key(value, configuration_keys, false)) return std::unexpected(*bad);
  if (auto bad = bad_length(value, 4, "struct NativeConfiguration")) return std::unexpected(*bad);
  ::vorn_core::strict::Fields f(value, configuration_keys, "struct NativeConfiguration");
  NativeConfiguration c;
  c.root = f.required<std::uint8_t>(0, ::vorn_core::strict::u8);
  c.scale = f.required<std::uint8_t>(1, ::vorn_core::strict::u8);
  c.in_key = f.required<bool>(2, ::vorn_core::strict::boolean);
  c.channel = f.optional<std::uint8_t>(3, ::vorn_core::strict::u8);
  if (auto e = f.error()) return std::unexpected(*e);
  return c;
}

}  // namespace vorn_core::midi_input
