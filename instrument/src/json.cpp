/*
 * Turns a parsed JSON tree into checked values, pairing each view with the path that an error will
 * quote. A reader starts from a Node, calls map or object to get an Obj, takes members from it
 * with get or req, and uses those as Nodes again, so the path grows by one step per level.
 * Failures come back as the error side of a Result, which the caller must test before using the
 * value. Node, Owned and Obj point into the tree rather than copying it.
 */
#include "instrument/src/json.h"

#include <cmath>

#include "base/src/invariant.h"
#include "base/src/number_text.h"

namespace vorn_instrument::json {

using vorn_base::json::Kind;
namespace base = vorn_base::json;

std::string_view found_word(const Value& value) noexcept {
  switch (value.type()) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float: return "a number";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
    default: return "a value";
  }
}

// Positions count from 0: the list path "$.voice.sources" with index 2 gives "$.voice.sources[2]".
std::string element_path(std::string_view list_path, std::size_t index) {
  std::string out(list_path);
  out += '[';
  out += vorn_base::format_u64(index);
  out += ']';
  return out;
}

std::string join(Words words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

std::string join(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

DefinitionError Node::error(ErrorKind kind, std::string message) const {
  return DefinitionError::make(kind, std::string(path_), std::move(message));
}

// Reads the kind from the value itself, so a text where a list was wanted gives "expected an
// array, found a string".
DefinitionError Node::type_error(std::string_view expectation) const {
  std::string message = "expected ";
  message += expectation;
  message += ", found ";
  message += found_word(*value_);
  return error(ErrorKind::Type, std::move(message));
}

Result<Obj> Node::map() const {
  if (!base::is_object(*value_)) return std::unexpected(type_error("an object"));
  return Obj(*value_, std::string(path_));
}

// Lets map refuse a non-object first, since the loop needs members with keys. The first unlisted
// key ends the check, and the error carries that key's own path, not the object's. With a and b
// allowed, key c gives "unknown field 'c' (allowed: a, b)".
Result<Obj> Node::object(Words allowed) const {
  auto obj = map();
  if (!obj) return obj;
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    const std::string& key = it.key();
    bool known = false;
    for (const std::string_view word : allowed) {
      if (key == word) {
        known = true;
        break;
      }
    }
    if (!known) {
      return std::unexpected(DefinitionError::make(
          ErrorKind::UnknownField, obj->member_path(key),
          "unknown field '" + key + "' (allowed: " + join(allowed) + ")"));
    }
  }
  return obj;
}

Result<Obj> Node::object(std::initializer_list<std::string_view> allowed) const {
  return object(Words(allowed.begin(), allowed.size()));
}

Result<std::string_view> Node::str() const {
  const auto text = base::as_str(*value_);
  if (!text) return std::unexpected(type_error("a string"));
  return *text;
}

Result<std::vector<Owned>> Node::array() const {
  if (!base::is_array(*value_)) return std::unexpected(type_error("an array"));
  std::vector<Owned> out;
  out.reserve(value_->size());
  // Elements are handed out as Owned because their path text is built here; a Node would keep a
  // view of a string that is gone.
  for (std::size_t i = 0; i < value_->size(); ++i) out.emplace_back((*value_)[i], element_path(path_, i));
  return out;
}

// Success returns the entry of words, not the document's text, so the result lives as long as the
// characters behind the caller's list. A text outside the list is a Type error, like a value of
// the wrong kind.
Result<std::string_view> Node::choice(Words words) const {
  auto text = str();
  if (!text) return text;
  for (const std::string_view word : words) {
    if (*text == word) return word;
  }
  std::string message = "'";
  message.append(*text);
  message.append("' is not one of: ");
  message.append(join(words));
  return std::unexpected(error(ErrorKind::Type, std::move(message)));
}

// The braced list ends with the call, but the returned view points at the characters behind it, so
// choosing among string literals stays valid.
Result<std::string_view> Node::choice(std::initializer_list<std::string_view> words) const {
  return choice(Words(words.begin(), words.size()));
}

Result<double> Node::number() const {
  const auto value = base::as_f64(*value_);
  if (!value) return std::unexpected(type_error("a number"));
  // Finiteness is tested apart from the kind, so an infinite value is reported as NonFinite and
  // not as a Type error.
  if (!std::isfinite(*value)) return std::unexpected(error(ErrorKind::NonFinite, "number is not finite"));
  return *value;
}

Result<bool> Node::boolean() const {
  const auto value = base::as_bool(*value_);
  if (!value) return std::unexpected(type_error("true or false"));
  return *value;
}

Result<std::uint64_t> Node::integer(std::uint64_t min, std::uint64_t max) const {
  // Held unsigned: only a non-negative integer as written.
  if (value_->type() != Kind::number_unsigned) return std::unexpected(type_error("a non-negative integer"));
  // The kind test above is what allows this unchecked dereference. Both ends of the range are
  // accepted: 24 passes 12..=24, while 25 gives "25 is outside 12..=24".
  const std::uint64_t value = *base::as_u64(*value_);
  if (value < min || value > max) {
    return std::unexpected(error(ErrorKind::Range, vorn_base::format_u64(value) + " is outside " +
                                                       vorn_base::format_u64(min) + "..=" +
                                                       vorn_base::format_u64(max)));
  }
  return value;
}

std::string Obj::member_path(std::string_view key) const {
  std::string out = path_;
  out += '.';
  out += key;
  return out;
}

bool Obj::has(std::string_view key) const { return base::find(*object_, key) != nullptr; }

// The returned Owned points at the member inside the tree and owns its path, so it may outlive
// this Obj but not the tree.
std::optional<Owned> Obj::get(std::string_view key) const {
  const Value* member = base::find(*object_, key);
  if (member == nullptr) return std::nullopt;
  return Owned(*member, member_path(key));
}

Result<Owned> Obj::req(std::string_view key) const {
  auto member = get(key);
  if (!member) {
    return std::unexpected(DefinitionError::make(ErrorKind::Missing, member_path(key),
                                                 "required field '" + std::string(key) + "' is missing"));
  }
  return std::move(*member);
}

std::vector<std::pair<std::string, Owned>> Obj::entries() const {
  std::vector<std::pair<std::string, Owned>> out;
  out.reserve(object_->size());
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    out.emplace_back(it.key(), Owned(it.value(), member_path(it.key())));
  }
  return out;
}

DefinitionError Obj::error(ErrorKind kind, std::string message) const {
  return DefinitionError::make(kind, path_, std::move(message));
}

std::vector<std::string> type_names(std::span<const Owned> elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const Owned& element : elements) {
    // A name is added even for an element that has none, so an index into the result is also an
    // index into elements, the kind of position at_positions takes.
    out.emplace_back(base::find_str(element.value(), "type").value_or(""));
  }
  return out;
}

std::vector<Owned> at_positions(std::span<const Owned> elements, std::span<const std::size_t> positions) {
  std::vector<Owned> out;
  out.reserve(positions.size());
  for (const std::size_t position : positions) {
    // Positions are followed in the order given and a repeated one copies its element again: {2,
    // 0, 2} gives three entries.
    VORN_INVARIANT(position < elements.size(), "list position within the list");
    out.push_back(elements[position]);
  }
  return out;
}

}  // namespace vorn_instrument::json
