// The scalar and member writes every protocol record shares, over either of
// the base writers: an absent value is null, a non-finite number null, an
// unsigned integer of any width a plain integer, a float its own shortest
// digits. A record's own `put(writer, record)` is found for nested records.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/json_writer.h"

namespace vorn_desktop_protocol::write {

// The containers first declared, so that each finds the others whatever the
// nesting (an optional list, a list of optionals).
template <typename Writer, typename T>
void scalar(Writer& out, const std::optional<T>& v);
template <typename Writer, typename T>
void scalar(Writer& out, const std::vector<T>& list);
template <typename Writer, typename T, std::size_t N>
void scalar(Writer& out, const std::array<T, N>& list);

template <typename Writer>
void scalar(Writer& out, bool v) {
  out.boolean(v);
}
template <typename Writer, std::unsigned_integral U>
requires(!std::same_as<U, bool>) void scalar(Writer& out, U v) { out.unsigned_integer(v); }
template <typename Writer>
void scalar(Writer& out, std::int64_t v) {
  out.integer(v);
}
template <typename Writer>
void scalar(Writer& out, double v) {
  out.number(v);
}
template <typename Writer>
void scalar(Writer& out, float v) {
  out.number32(v);
}
template <typename Writer>
void scalar(Writer& out, const std::string& v) {
  out.string(v);
}
template <typename Writer>
void scalar(Writer& out, std::string_view v) {
  out.string(v);
}
template <typename Writer>
void scalar(Writer& out, const char* v) {
  out.string(v);
}

// Any record or enumeration with its own `put`.
template <typename Writer, typename T>
requires requires(Writer& w, const T& t) { put(w, t); }
void scalar(Writer& out, const T& v) { put(out, v); }

template <typename Writer, typename T>
void scalar(Writer& out, const std::optional<T>& v) {
  if (v) {
    scalar(out, *v);
  } else {
    out.null();
  }
}

template <typename Writer, typename T>
void scalar(Writer& out, const std::vector<T>& list) {
  out.begin_array();
  for (const T& e : list) scalar(out, e);
  out.end_array();
}

// A record of another component with a text writer and a value writer of
// its own: each output takes the form it is made for.
template <typename Writer, typename Text, typename ToValue>
void landed(Writer& out, Text&& text, ToValue&& to_value) {
  if constexpr (std::is_same_v<Writer, vorn_base::json::TextWriter>) {
    out.text_of(std::forward<Text>(text));
  } else {
    out.value(std::forward<ToValue>(to_value)());
  }
}

template <typename Writer, typename T, std::size_t N>
void scalar(Writer& out, const std::array<T, N>& list) {
  out.begin_array();
  for (const T& e : list) scalar(out, e);
  out.end_array();
}

template <typename Writer>
void scalar(Writer& out, const vorn_base::json::Value& v) {
  out.value(v);
}

template <typename Writer, typename T>
void member(Writer& out, std::string_view key, const T& v) {
  out.key(key);
  scalar(out, v);
}

}  // namespace vorn_desktop_protocol::write
