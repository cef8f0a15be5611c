/*
 * Builds the message text of a dynamic value and defines its conversion from UTF-8, its truthiness
 * and its equality. `text_form` starts an empty string and `append_form` adds to it, calling
 * itself for the elements of lists and the members of objects. Dispatch goes through std::visit
 * with one lambda for each kind of the variant.
 */
#include "core/src/take/field_value.h"

#include "base/src/number_text.h"
#include "base/src/unicode.h"

namespace vorn_core::take {

namespace {

// Inherits the call operators of several lambdas, so overload resolution picks the one that fits
// the kind held.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

void append_form(std::string& out, const FieldValue& value);

// Escapes only the quote and the backslash; other bytes of the key, control characters included,
// go out unchanged.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_number(std::string& out, double v) {
  // Only NaN differs from itself. It gets a fixed spelling here, whatever its sign or payload.
  if (v != v) {
    out += "NaN";
    return;
  }
  vorn_base::append_f64(out, v);
}

void append_form(std::string& out, const FieldValue& value) {
  std::visit(Visit{
                 [&](FieldValue::Undefined) { out += "Undefined"; },
                 [&](FieldValue::Null) { out += "Null"; },
                 [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
                 [&](double d) {
                   out += "Number(";
                   append_number(out, d);
                   out += ')';
                 },
                 [&](const FieldValue::Text& t) {
                   out += "Text([";
                   for (std::size_t i = 0; i < t.size(); ++i) {
                     if (i) out += ", ";
                     // Code units are written as decimal numbers, so an unpaired surrogate needs
                     // no conversion and stays visible in the message.
                     out += std::to_string(static_cast<unsigned>(t[i]));
                   }
                   out += "])";
                 },
                 [&](const HostReference& r) {
                   out += "Reference(HostReference { id: ";
                   out += std::to_string(r.id);
                   out += r.truthy ? ", truthy: true })" : ", truthy: false })";
                 },
                 [&](const FieldValue::List& l) {
                   out += "List([";
                   for (std::size_t i = 0; i < l.size(); ++i) {
                     if (i) out += ", ";
                     // Recursion nests the forms: a list of null and true gives List([Null,
                     // Bool(true)]).
                     append_form(out, l[i]);
                   }
                   out += "])";
                 },
                 [&](const FieldValue::Object& o) {
                   out += "Object([";
                   for (std::size_t i = 0; i < o.size(); ++i) {
                     if (i) out += ", ";
                     out += '(';
                     append_quoted(out, o[i].key);
                     out += ", ";
                     append_form(out, o[i].value);
                     out += ')';
                   }
                   out += "])";
                 },
             },
             value.kind());
}

}  // namespace

FieldValue FieldValue::text(std::string_view utf8) { return FieldValue(vorn_base::unicode::to_utf16(utf8)); }

// NaN and both zeros are false, and so is an empty text, but an empty list or object is true. A
// reference answers with the flag it carries, as the host's object is not consulted.
bool FieldValue::truthy() const noexcept {
  return std::visit(Visit{
                        [](Undefined) { return false; },
                        [](Null) { return false; },
                        [](bool b) { return b; },
                        [](double d) { return d == d && d != 0.0; },
                        [](const Text& t) { return !t.empty(); },
                        [](const HostReference& r) { return r.truthy; },
                        [](const List&) { return true; },
                        [](const Object&) { return true; },
                    },
                    kind_);
}

// The variant compares kinds before payloads, so Undefined and Null differ. A list holding a NaN
// is unequal even to itself.
bool operator==(const FieldValue& a, const FieldValue& b) { return a.kind_ == b.kind_; }

std::string text_form(const FieldValue& value) {
  std::string out;
  append_form(out, value);
  return out;
}

}  // namespace vorn_core::take
