/*
 * Cleans names, checks hashes and ids, maps drum notes to pads, and resolves a machine's voices
 * into sounds that no longer depend on its sample list. The kit functions build on each other:
 * `kit_sound` gathers the voices, `kit_hash` writes them as one fixed text and hashes it, and
 * `kit_changed` compares that hash with a reference. That text is effectively a format, because
 * hashes kept in `kit_source` are compared with fresh ones; changing a key, its order or a
 * number's form makes kept hashes stop matching.
 */
#include "core/src/drum_machine/kit.h"

#include <array>
#include <cstdio>

#include "base/src/fnv1a.h"
#include "base/src/number_text.h"
#include "base/src/unicode.h"

namespace vorn_core::drum_machine {
namespace {

// Covers the space, the controls below it, and 0x7F to 0x9F. Other Unicode spaces, such as U+00A0,
// count as ordinary text.
bool is_gap(char32_t c) noexcept { return c <= 0x20 || (c >= 0x7F && c <= 0x9F); }

// Works in two passes, first folding gaps, then cutting, so dropped gaps do not use up the limit.
// " a\t\n b " becomes "a b". `limit` counts scalar values, not bytes.
std::optional<std::string> clean(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = vorn_base::unicode::next_scalar(text, pos);
    if (!c) {
      // Malformed bytes cannot come from the JSON layer; one stands for U+FFFD.
      ++pos;
      vorn_base::unicode::append_utf8(out, U'\uFFFD');
      continue;
    }
    if (is_gap(*c)) {
      // Writing a space only after a non-space both drops leading gaps and folds runs.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      vorn_base::unicode::append_utf8(out, *c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::size_t count = 0;
  std::size_t cut = 0;
  pos = 0;
  while (pos < out.size() && count < limit) {
    vorn_base::unicode::next_scalar(out, pos);
    // `cut` is always the end of a whole scalar, so the resize cannot split a multi-byte
    // character.
    cut = pos;
    ++count;
  }
  // The cut can leave a space at the end, for instance when the 24th scalar is one, hence the
  // second trim.
  if (pos < out.size()) out.resize(cut);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// Upper case is refused, which gives each hash one spelling; samples are compared as text.
bool hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Indexed by note minus 36, with -1 for no pad. It is the inverse of `lane_notes`, so the two must
// change together.
constexpr std::array<std::int8_t, 21> pad_map{0,  1,  2,  3,  -1, 6,  4,  -1, -1, 7, 5,
                                              -1, 8,  9,  -1, 10, -1, -1, -1, -1, 11};

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::optional<std::string> sanitize_name(std::string_view text) { return clean(text, 24); }
std::optional<std::string> sample_name(std::string_view text) { return clean(text, 64); }

bool valid_sample_hash(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!hex_digit(c)) return false;
  }
  return true;
}

bool valid_kit_id(std::string_view text) noexcept {
  // The empty test must come first, since `text[0]` is read in the same condition.
  if (text.empty() || text.size() > 64 || text[0] < 'a' || text[0] > 'z') return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool valid_saved_kit_id(std::string_view text) noexcept { return !text.empty() && text.size() <= 128; }

// A name that cleans to nothing refuses the sample, even with a valid hash.
std::optional<PadSample> PadSample::make(std::string_view hash, std::string_view name) {
  if (!valid_sample_hash(hash)) return std::nullopt;
  auto cleaned = sample_name(name);
  if (!cleaned) return std::nullopt;
  return PadSample{std::string(hash), std::move(*cleaned)};
}

std::uint64_t PadSample::key() const noexcept {
  if (!valid_sample_hash(hash)) return 0;
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = hash[i];
    // The check above leaves only 0-9 and a-f, so two branches suffice: "1f" gives 1, then 16 + 15
    // = 31. Sixteen digits fill the 64 bits exactly.
    key = (key << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return key;
}

std::optional<std::size_t> voice_for_pad(std::uint8_t note) noexcept {
  if (note < 36 || note > 56) return std::nullopt;
  // The range test keeps the index within 0 to 20. Note 42 reads entry 6 and gives pad 4; note 40
  // reads -1 and gives none.
  const std::int8_t v = pad_map[note - 36];
  if (v < 0) return std::nullopt;
  return static_cast<std::size_t>(v);
}

PadSound pad_sound(const DrumMachine* machine, std::size_t index) {
  if (!machine || index >= machine->voices.size()) {
    PadSound s;
    s.choke = Voice::at(index).choke;
    return s;
  }
  const Voice& v = machine->voices[index];
  // `Sound(v)` copies only the base part, so mute and solo do not reach the result.
  PadSound s{Sound(v), std::nullopt, v.choke};
  if (v.sample && *v.sample < machine->samples.size()) s.sample = machine->samples[*v.sample].key();
  return s;
}

void append_hash_number(std::string& out, double value) {
  const std::size_t start = out.size();
  vorn_base::append_f64(out, value);
  // The search starts at the new number because the text before it already holds an "e", as in
  // "level".
  const std::size_t e = out.find('e', start);
  if (e != std::string::npos && e + 1 < out.size() && out[e + 1] != '-') out.insert(e + 1, 1, '+');
}

KitSound DrumMachine::kit_sound() const {
  KitSound sound;
  sound.kit = kit;
  sound.voices.reserve(voices.size());
  for (const Voice& v : voices) {
    KitVoice k{Sound(v), v.choke, std::nullopt};
    if (v.sample && *v.sample < samples.size()) k.sample = samples[*v.sample];
    sound.voices.push_back(std::move(k));
  }
  return sound;
}

// Mute and solo are not part of the hash, but a sample's name is, so renaming a sample changes it.
std::string DrumMachine::kit_hash() const {
  std::string text = "{\"kit\":";
  append_quoted(text, kit);
  text += ",\"voices\":[";
  bool first = true;
  // Binding to the member keeps the whole temporary `KitSound` alive for the loop.
  for (const KitVoice& v : kit_sound().voices) {
    if (!first) text += ',';
    first = false;
    const std::pair<const char*, double> numbers[] = {{"level", v.level}, {"pan", v.pan},   {"tune", v.tune},
                                                      {"decay", v.decay}, {"tone", v.tone}, {"drive", v.drive}};
    char sep = '{';
    for (const auto& [key, value] : numbers) {
      text += sep;
      sep = ',';
      text += '"';
      text += key;
      text += "\":";
      append_hash_number(text, value);
    }
    text += ",\"choke\":";
    text += std::to_string(v.choke);
    if (v.sample) {
      text += ",\"sample\":{\"hash\":";
      append_quoted(text, v.sample->hash);
      text += ",\"name\":";
      append_quoted(text, v.sample->name);
      text += '}';
    }
    text += '}';
  }
  text += "]}";
  // Sixteen zero-padded digits and the terminator.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(vorn_base::fnv1a64(text)));
  return digits;
}

// Without a source the reference is a default machine with the same kit name, since the name is
// hashed too. Moving a level from 0.8 to 0.7 reports a change; moving it back clears it.
bool DrumMachine::kit_changed() const {
  std::string reference;
  if (kit_source) {
    reference = kit_source->sound_hash;
  } else {
    DrumMachine plain;
    plain.kit = kit;
    reference = plain.kit_hash();
  }
  return kit_hash() != reference;
}

}  // namespace vorn_core::drum_machine
