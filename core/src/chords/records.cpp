/*
 * Reads chord settings and buttons from JSON and writes the readout and a one-line text of the
 * settings. Enum values pass through fixed tables in both directions: `one_of` turns a matching
 * position into the enum, while `text` and `name` index the tables with the enum. Reading checks
 * types and spelling but not number ranges, which `Performer::configure` brings into bounds.
 */
#include "core/src/chords/records.h"

#include <array>
#include <string_view>

#include "core/src/loop_format/sound.h"
#include "core/src/strict/strict.h"

namespace vorn_core::chords {

using namespace std::string_view_literals;
namespace json = vorn_base::json;

namespace {

// Positions are enum values, so each table has to follow its enum's order, and an insertion in one
// needs the same in the other. The `_texts` tables hold the spellings accepted from JSON, the
// `_names` tables those used by `name`.
constexpr std::array<std::string_view, 6> performance_texts{"chord", "strum", "slop", "arp", "pattern", "harp"};
constexpr std::array<std::string_view, 6> performance_names{"Chord", "Strum", "Slop", "Arp", "Pattern", "Harp"};
constexpr std::array<std::string_view, 5> rate_texts{"1/8", "1/8T", "1/16", "1/16T", "1/32"};
constexpr std::array<std::string_view, 5> rate_names{"Eighth", "EighthTriplet", "Sixteenth", "SixteenthTriplet",
                                                     "ThirtySecond"};
// The order also matches the numbers `Performer::plate` works with: 0 to 3 qualities, 4 to 7
// extensions, 8 and 9 voicing down and up.
constexpr std::array<std::string_view, 10> button_texts{"maj", "min", "sus", "dim", "6", "7", "M7", "9", "down", "up"};
constexpr std::array<std::string_view, 10> button_names{"Maj", "Min", "Sus", "Dim", "Six", "Seven", "Maj7", "Nine",
                                                        "Down", "Up"};

template <class E, std::size_t N>
strict::Read<E> one_of(const json::Value& v, const std::array<std::string_view, N>& names) {
  auto i = strict::unit_variant(v, names);
  if (!i) return std::unexpected(std::move(i).error());
  return static_cast<E>(*i);
}

// Finds the word anywhere in the text, ignoring ASCII case and independent of the locale: "Natural
// Minor" matches, "dorian" doesn't. Text shorter than five characters never enters the loop.
bool contains_minor(std::string_view s) {
  constexpr std::string_view word = "minor";
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    std::size_t j = 0;
    while (j < word.size()) {
      char c = s[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[j]) break;
      ++j;
    }
    if (j == word.size()) return true;
  }
  return false;
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::append_quoted(out, items[i]);
  }
  out += ']';
}

// Returns a usable C string only because the tables are built from literals, whose data ends in a
// zero byte; a view into the middle of a string would run on past its end.
const char* c_text(std::string_view s) noexcept { return s.data(); }

}  // namespace

// The scale text decides only between minor and everything else, so a scale without that word
// counts as major.
std::pair<bool, std::uint8_t> Settings::key() const {
  return {contains_minor(scale), static_cast<std::uint8_t>(root % 12)};
}

// Absent fields keep the defaults of `Settings`. The numbers passed to `f.at` and `f.required` are
// positions in `names`, so reordering that list means renumbering the reads. A root of 200 is
// accepted here and becomes 8 in `configure`.
vorn_base::Result<Settings> read_settings(const json::Value& v) {
  if (!json::is_object(v)) return std::unexpected(strict::invalid_type(v, "struct Settings"));
  if (auto e = loop_format::repeated_key(v)) return std::unexpected(std::move(*e));
  static constexpr std::array names{"shown"sv,       "keyMode"sv, "root"sv,    "scale"sv, "performance"sv,
                                    "rate"sv,        "range"sv,   "pattern"sv, "latch"sv, "lowOctave"sv};
  strict::Fields f(v, names, "struct Settings");
  Settings s;
  if (f.at(0)) s.shown = f.required<bool>(0, strict::boolean);
  if (f.at(1)) s.key_mode = f.required<bool>(1, strict::boolean);
  if (f.at(2)) s.root = f.required<std::uint8_t>(2, strict::u8);
  if (f.at(3)) s.scale = f.required<std::string>(3, strict::string);
  if (f.at(4)) {
    s.performance = f.required<Performance>(
        4, [](const json::Value& e) { return one_of<Performance>(e, performance_texts); });
  }
  if (f.at(5)) s.rate = f.required<Rate>(5, [](const json::Value& e) { return one_of<Rate>(e, rate_texts); });
  if (f.at(6)) s.range = f.required<std::uint8_t>(6, strict::u8);
  if (f.at(7)) s.pattern = f.required<std::uint8_t>(7, strict::u8);
  if (f.at(8)) s.latch = f.required<bool>(8, strict::boolean);
  if (f.at(9)) s.low_octave = f.required<bool>(9, strict::boolean);
  // Checked before `s` is returned, so settings with a field that failed to read don't get out.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return s;
}

vorn_base::Result<Button> read_button(const json::Value& v) { return one_of<Button>(v, button_texts); }

// Built by hand with a fixed member order and no spaces. Strings go through `append_quoted` for
// escaping; an empty list comes out as `[]`.
std::string write_readout(const Readout& r) {
  std::string out = "{\"forms\":";
  append_list(out, r.forms);
  out += ",\"notes\":";
  append_list(out, r.notes);
  out += ",\"midis\":[";
  for (std::size_t i = 0; i < r.midis.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(r.midis[i]);
  }
  out += "],\"plate\":";
  append_list(out, r.plate);
  out += ",\"voicing\":";
  out += std::to_string(r.voicing);
  out += '}';
  return out;
}

// The pointers refer to static text and never expire. The index isn't checked, so the value has to
// be one of the enum's own.
const char* text(Performance p) noexcept { return c_text(performance_texts[static_cast<std::size_t>(p)]); }
const char* text(Rate r) noexcept { return c_text(rate_texts[static_cast<std::size_t>(r)]); }
const char* text(Button b) noexcept { return c_text(button_texts[static_cast<std::size_t>(b)]); }
const char* name(Performance p) noexcept { return c_text(performance_names[static_cast<std::size_t>(p)]); }
const char* name(Rate r) noexcept { return c_text(rate_names[static_cast<std::size_t>(r)]); }
const char* name(Button b) noexcept { return c_text(button_names[static_cast<std::size_t>(b)]); }

std::string text_form(const Settings& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "Settings { shown: ";
  out += flag(s.shown);
  out += ", key_mode: ";
  out += flag(s.key_mode);
  out += ", root: " + std::to_string(s.root) + ", scale: ";
  // The scale is the only free text in the line, so it alone is quoted and escaped.
  json::append_quoted(out, s.scale);
  out += ", performance: ";
  out += name(s.performance);
  out += ", rate: ";
  out += name(s.rate);
  out += ", range: " + std::to_string(s.range) + ", pattern: " + std::to_string(s.pattern) + ", latch: ";
  out += flag(s.latch);
  out += ", low_octave: ";
  out += flag(s.low_octave);
  out += " }";
  return out;
}

}  // namespace vorn_core::chords
