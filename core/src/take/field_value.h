// The dynamic value that crosses between the portable operations and their
// hosts: a scripting-language value with texts in UTF-16 code units (unpaired
// surrogates allowed), ordered lists and ordered objects, and references to
// objects that live in the host. A copy is deep. Values allocate; they are for
// the control thread, never the audio callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_core::take {

struct HostReference {
  std::uint32_t id = 0;
  bool truthy = false;
  friend bool operator==(const HostReference&, const HostReference&) = default;
};

struct Member;

class FieldValue {
 public:
  struct Undefined {
    friend bool operator==(Undefined, Undefined) = default;
  };
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Text = std::u16string;
  using List = std::vector<FieldValue>;
  using Object = std::vector<Member>;
  // The eight kinds, in the order of their numbers.
  using Kind = std::variant<Undefined, Null, bool, double, Text, HostReference, List, Object>;

  // Defined below, once `Member` is complete.
  FieldValue();
  FieldValue(Undefined v);
  FieldValue(Null v);
  FieldValue(bool v);
  FieldValue(double v);
  FieldValue(Text v);
  FieldValue(HostReference v);
  FieldValue(List v);
  FieldValue(Object v);
  // Integers and strings must say what they mean: number(60), text("midi").
  FieldValue(int) = delete;
  FieldValue(const char*) = delete;

  static FieldValue number(double v);
  // UTF-8 in, UTF-16 code units out.
  static FieldValue text(std::string_view utf8);
  static FieldValue null();

  const Kind& kind() const noexcept { return kind_; }
  Kind& kind() noexcept { return kind_; }
  std::size_t index() const noexcept { return kind_.index(); }

  bool is_undefined() const noexcept { return index() == 0; }
  bool is_number() const noexcept { return index() == 3; }
  const double* as_number() const noexcept { return std::get_if<double>(&kind_); }
  const Text* as_text() const noexcept { return std::get_if<Text>(&kind_); }
  const HostReference* as_reference() const noexcept { return std::get_if<HostReference>(&kind_); }
  const List* as_list() const noexcept { return std::get_if<List>(&kind_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&kind_); }

  bool truthy() const noexcept;

  // Structural equality: numbers by IEEE comparison (NaN equals nothing),
  // references by id and flag, lists and objects element by element in order.
  friend bool operator==(const FieldValue& a, const FieldValue& b);

 private:
  Kind kind_;
};

struct Member {
  std::string key;  // UTF-8
  FieldValue value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline FieldValue::FieldValue() = default;
inline FieldValue FieldValue::number(double v) { return FieldValue(v); }
inline FieldValue FieldValue::null() { return FieldValue(Null{}); }
inline FieldValue::FieldValue(Undefined v) : kind_(v) {}
inline FieldValue::FieldValue(Null v) : kind_(v) {}
inline FieldValue::FieldValue(bool v) : kind_(v) {}
inline FieldValue::FieldValue(double v) : kind_(v) {}
inline FieldValue::FieldValue(Text v) : kind_(std::move(v)) {}
inline FieldValue::FieldValue(HostReference v) : kind_(v) {}
inline FieldValue::FieldValue(List v) : kind_(std::move(v)) {}
inline FieldValue::FieldValue(Object v) : kind_(std::move(v)) {}

// The text form used in failure messages: the kind's name, then its payload in
// parentheses: Number(60.0), Text([54, 48]),
// Reference(HostReference { id: 1, truthy: true }), Object([("a", Null)]).
std::string text_form(const FieldValue& value);

}  // namespace vorn_core::take
