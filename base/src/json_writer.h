// One walk, two outputs: a record's writer is a template over its output, so
// the compact text and the value it parses to come from the same walk and
// cannot drift apart. Both outputs take the same calls in document order:
// begin/end of containers, `key` before each member, then one scalar or
// container. A non-finite number is written as null by both.
#pragma once

#include <cmath>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/number_text.h"

namespace vorn_base::json {

// Appends compact text to a string.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  void begin_object() { open('{'); }
  void begin_array() { open('['); }
  void end_object() { close('}'); }
  void end_array() { close(']'); }
  // The writer again, so a member reads as one call: `out.key("id").number(id)`.
  TextWriter& key(std::string_view k) {
    comma();
    append_quoted(out_, k);
    out_ += ':';
    comma_ = false;
    return *this;
  }
  void number(double v) {
    comma();
    if (std::isfinite(v)) {
      append_f64(out_, v);
    } else {
      out_ += "null";
    }
    comma_ = true;
  }
  // A single-precision value in the shortest digits that read back to the
  // same float; `ValueWriter::number32` holds the double those digits name.
  void number32(float v) {
    comma();
    if (std::isfinite(v)) {
      out_ += format_f32(v);
    } else {
      out_ += "null";
    }
    comma_ = true;
  }
  void integer(std::int64_t v) { put(std::to_string(v)); }
  void unsigned_integer(std::uint64_t v) { put(std::to_string(v)); }
  void boolean(bool v) { put(v ? "true" : "false"); }
  void string(std::string_view v) {
    comma();
    append_quoted(out_, v);
    comma_ = true;
  }
  void null() { put("null"); }
  void value(const Value& v) { put(dump(v)); }
  // A value another writer appends as compact text itself.
  template <typename Append>
  void text_of(Append&& append) {
    comma();
    std::forward<Append>(append)(out_);
    comma_ = true;
  }

 private:
  // A comma is due after a value inside a container; a container's first
  // element and a member's value follow without one.
  void comma() {
    if (comma_) out_ += ',';
  }
  void put(std::string_view text) {
    comma();
    out_ += text;
    comma_ = true;
  }
  void open(char c) {
    comma();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  std::string& out_;
  bool comma_ = false;
};

// Builds the value.
class ValueWriter {
 public:
  void begin_object() { stack_.push_back({Value::object(), std::move(key_)}); }
  void begin_array() { stack_.push_back({Value::array(), std::move(key_)}); }
  void end_object() { pop(); }
  void end_array() { pop(); }
  ValueWriter& key(std::string_view k) {
    key_.assign(k);
    return *this;
  }
  void number(double v) { add(std::isfinite(v) ? Value(v) : Value(nullptr)); }
  // The double the text writer's digits read back as, so both agree.
  void number32(float v) {
    if (!std::isfinite(v)) {
      add(Value(nullptr));
      return;
    }
    // from_chars, unlike strtod, ignores the locale a desktop program sets.
    const std::string text = format_f32(v);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    add(Value(d));
  }
  void integer(std::int64_t v) { add(v < 0 ? Value(v) : Value(static_cast<std::uint64_t>(v))); }
  void unsigned_integer(std::uint64_t v) { add(Value(v)); }
  void boolean(bool v) { add(Value(v)); }
  void string(std::string_view v) { add(Value(std::string(v))); }
  void null() { add(Value(nullptr)); }
  void value(Value v) { add(std::move(v)); }
  Value take() { return std::move(root_); }

 private:
  struct Open {
    Value value;
    std::string key;  // the member it goes under in its parent
  };
  void pop() {
    Open o = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(o.key);
    add(std::move(o.value));
  }
  void add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (is_object(stack_.back().value)) {
      stack_.back().value[key_] = std::move(v);
    } else {
      stack_.back().value.push_back(std::move(v));
    }
  }
  std::vector<Open> stack_;
  std::string key_;
  Value root_;
};

// One record written for both writers: `put(writer, record)` takes either
// (a generic lambda over the caller's overloads), appending compact text to
// `s` or building the value.
template <typename T, typename Put>
void write_text_with(std::string& s, const T& record, Put&& put) {
  TextWriter out(s);
  put(out, record);
}
template <typename T, typename Put>
Value value_with(const T& record, Put&& put) {
  ValueWriter out;
  put(out, record);
  return out.take();
}

}  // namespace vorn_base::json
