// Path-carrying views of a parsed JSON document, through which every
// definition reader goes. Each accessor tests one expectation and, when it
// fails, returns a DefinitionError at the value's full path ("$", ".key",
// "[i]"). The parsed tree must outlive every view of it. Parsing-side code:
// these allocate freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/error.h"

namespace vorn_instrument::json {

using Value = vorn_base::json::Value;
using error::DefinitionError;
using error::ErrorKind;
using error::Result;
using Words = std::span<const std::string_view>;

class Obj;
class Owned;

// "null", "a boolean", "a number", "a string", "an array", "an object".
std::string_view found_word(const Value& value) noexcept;

// A read-only view of one value and its (borrowed) path.
class Node {
 public:
  Node(const Value& value, std::string_view path) noexcept : value_(&value), path_(path) {}

  const Value& value() const noexcept { return *value_; }
  std::string_view path() const noexcept { return path_; }

  Result<Obj> map() const;
  // An object whose keys are all among `allowed`.
  Result<Obj> object(Words allowed) const;
  Result<Obj> object(std::initializer_list<std::string_view> allowed) const;
  Result<std::string_view> str() const;
  Result<std::vector<Owned>> array() const;
  // One of `words`, byte for byte; returns the matched word.
  Result<std::string_view> choice(Words words) const;
  Result<std::string_view> choice(std::initializer_list<std::string_view> words) const;
  Result<double> number() const;
  Result<bool> boolean() const;
  // A number written as a non-negative integer within min..=max.
  Result<std::uint64_t> integer(std::uint64_t min, std::uint64_t max) const;

  DefinitionError error(ErrorKind kind, std::string message) const;
  // The kind test's failure: "expected {expectation}, found {found word}".
  DefinitionError type_error(std::string_view expectation) const;

 private:
  const Value* value_;
  std::string_view path_;
};

// A value with its path held as owned text: how elements and members are handed out.
class Owned {
 public:
  Owned(const Value& value, std::string path) : value_(&value), path_(std::move(path)) {}

  Node node() const noexcept { return Node(*value_, path_); }
  operator Node() const noexcept { return node(); }
  const Value& value() const noexcept { return *value_; }
  const std::string& path() const noexcept { return path_; }

 private:
  const Value* value_;
  std::string path_;
};

// A validated object view: its path and its members in document order.
class Obj {
 public:
  Obj(const Value& object, std::string path) : object_(&object), path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }
  const Value& value() const noexcept { return *object_; }
  bool has(std::string_view key) const;

  // Absent when the key is not present; a null member is present.
  std::optional<Owned> get(std::string_view key) const;
  // Missing: "required field '{}' is missing" at the member's would-be path.
  Result<Owned> req(std::string_view key) const;
  std::vector<std::pair<std::string, Owned>> entries() const;
  std::size_t size() const noexcept { return object_->size(); }

  DefinitionError error(ErrorKind kind, std::string message) const;
  std::string member_path(std::string_view key) const;

 private:
  const Value* object_;
  std::string path_;
};

std::string element_path(std::string_view list_path, std::size_t index);
// Words joined by ", ".
std::string join(Words words);
std::string join(std::span<const std::string> words);

// Reads every element with `reader`, stopping at the first failure.
template <typename Reader>
auto collect(std::span<const Owned> elements, Reader&& reader)
    -> Result<std::vector<typename std::invoke_result_t<Reader&, const Owned&>::value_type>> {
  std::vector<typename std::invoke_result_t<Reader&, const Owned&>::value_type> out;
  out.reserve(elements.size());
  for (const Owned& element : elements) {
    auto read = reader(element);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// The `type` text of each element: empty for an element that is not an
// object, or whose `type` is absent or not a text.
std::vector<std::string> type_names(std::span<const Owned> elements);

// The elements at `positions`; every position must lie within the list.
std::vector<Owned> at_positions(std::span<const Owned> elements, std::span<const std::size_t> positions);

}  // namespace vorn_instrument::json
