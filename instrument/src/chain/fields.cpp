/*
 * Turns the members of a parsed JSON object into checked plain values. Each reader takes a node or
 * an object, tests type, length or range, and returns either the value or an error made at the
 * node that failed, so the first fault ends the reading. Absent optional members give a default
 * instead of an error. `human` builds on `bounded` and the word test, while the axes and the key
 * stand alone.
 */
#include "instrument/src/chain/fields.h"

#include "base/src/number_text.h"
#include "base/src/unicode.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::chain {

using json::ErrorKind;
using json::Result;

namespace {

constexpr std::size_t max_words = 8;
// Counted in UTF-8 bytes, so a word of two-byte letters holds at most 12 of them.
constexpr std::size_t max_word_bytes = 24;

bool ascii_word_char(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
}

// There is no increment in the loop: `next_scalar` moves `pos` on when it decodes a character, and
// a failed decode ends the test.
bool is_word(std::string_view text) {
  if (text.empty() || text.size() > max_word_bytes) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = vorn_base::unicode::next_scalar(text, pos);
    if (!c) return false;
    if (ascii_word_char(*c)) continue;
    // The permitted ASCII has already passed, so what is left below 0xAA, such as 'A' or '_', is
    // refused without asking the Unicode table.
    if (*c < 0xAA || !vorn_base::unicode::is_lowercase(*c)) return false;
  }
  return true;
}

}  // namespace

std::string_view field_name(Field field) noexcept {
  return field == Field::Environment ? "environment" : "attitude";
}

std::optional<Field> field_of(std::string_view text) noexcept {
  if (text == "attitude") return Field::Attitude;
  if (text == "environment") return Field::Environment;
  return std::nullopt;
}

Result<std::string> character_id(json::Node node) {
  auto text = node.str();
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view t = *text;
  // The emptiness test must come first, since it guards the read of `t[0]`. The first character
  // has its own test because digits, '_' and '-' are allowed only after it: "a-1" passes, "1-a"
  // does not.
  bool ok = !t.empty() && t.size() <= 64 && t[0] >= 'a' && t[0] <= 'z';
  for (std::size_t i = 1; ok && i < t.size(); ++i) {
    const char c = t[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (!ok) {
    return std::unexpected(
        node.error(ErrorKind::Type, "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"));
  }
  return std::string(t);
}

Result<std::string> bounded(json::Node node, std::size_t limit) {
  auto text = node.str();
  if (!text) return std::unexpected(std::move(text.error()));
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text->size(); ++count) {
    // A failed decode has to step on by hand, or the loop would never end. Two two-byte letters
    // followed by one stray byte count as 3, not 5.
    if (!vorn_base::unicode::next_scalar(*text, pos)) ++pos;  // a stray byte counts as one
  }
  if (count > limit) {
    return std::unexpected(
        node.error(ErrorKind::Range, "longer than " + vorn_base::format_u64(limit) + " characters"));
  }
  return std::string(*text);
}

// An absent name stays empty as an optional, so callers can tell it from a name written as "". An
// absent description and an empty one look the same.
Result<Human> human(const json::Obj& object) {
  Human out;
  if (const auto name = object.get("name")) {
    auto text = bounded(*name, 48);
    if (!text) return std::unexpected(std::move(text.error()));
    out.name = std::move(*text);
  }
  if (const auto description = object.get("description")) {
    auto text = bounded(*description, 280);
    if (!text) return std::unexpected(std::move(text.error()));
    out.description = std::move(*text);
  }
  if (const auto words = object.get("words")) {
    auto list = words->node().array();
    if (!list) return std::unexpected(std::move(list.error()));
    if (list->size() > max_words) {
      return std::unexpected(
          words->node().error(ErrorKind::Range, "at most " + vorn_base::format_u64(max_words) + " words"));
    }
    for (const json::Owned& element : *list) {
      auto word = element.node().str();
      if (!word) return std::unexpected(std::move(word.error()));
      if (!is_word(*word)) {
        return std::unexpected(element.node().error(ErrorKind::Type, "a word is 1-24 lowercase characters"));
      }
      // Compares against each word accepted so far; the limit of 8 keeps this to 28 comparisons at
      // worst. The error points at the later of the two.
      for (const std::string& earlier : out.words) {
        if (earlier == *word) {
          return std::unexpected(
              element.node().error(ErrorKind::Duplicate, "'" + earlier + "' is listed twice"));
        }
      }
      out.words.emplace_back(*word);
    }
  }
  return out;
}

// The coordinates default separately: {"x": 0.2} gives (0.2, 0.5).
Result<std::pair<double, double>> axes(const json::Obj& object) {
  std::pair<double, double> out{0.5, 0.5};
  const auto member = object.get("axes");
  if (!member) return out;
  auto pair = member->node().object({"x", "y"});
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (const auto x = pair->get("x")) {
    auto value = compile::number_in(*x, 0.0, 1.0);
    if (!value) return std::unexpected(std::move(value.error()));
    out.first = *value;
  }
  if (const auto y = pair->get("y")) {
    auto value = compile::number_in(*y, 0.0, 1.0);
    if (!value) return std::unexpected(std::move(value.error()));
    out.second = *value;
  }
  return out;
}

Result<KeySource> key(const json::Obj& block) {
  const auto member = block.get("key");
  if (!member) return KeySource::own();
  const json::Node node = *member;
  // The JSON type is looked at before `choice` or `object` is called, so a number or an array
  // reaches the last error, which names all the accepted forms.
  if (vorn_base::json::as_str(node.value())) {
    auto word = node.choice({"self", "notes", "beat"});
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "notes") return KeySource::notes();
    if (*word == "beat") return KeySource::beat();
    // `choice` has let through three words and two are handled, so this is "self".
    return KeySource::own();
  }
  if (vorn_base::json::is_object(node.value())) {
    auto object = node.object({"track"});
    if (!object) return std::unexpected(std::move(object.error()));
    auto track = object->req("track");
    if (!track) return std::unexpected(std::move(track.error()));
    // The range check comes before the cast to 32 bits, so the cast cannot change the number.
    auto n = track->node().integer(0, 7);
    if (!n) return std::unexpected(std::move(n.error()));
    return KeySource::track_key(static_cast<std::uint32_t>(*n));
  }
  return std::unexpected(
      node.error(ErrorKind::Type, "key is \"self\", \"notes\", \"beat\" or {\"track\": n}"));
}

}  // namespace vorn_instrument::chain
