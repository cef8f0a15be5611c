/*
 * Checks a JSON value against a schema by walking both together, and returns the first broken rule
 * with the path of the value that broke it. `at` calls itself for `oneOf` branches, array items
 * and object members, lengthening the path as it goes down. At one level the order is `oneOf`,
 * `type`, `enum`, then the limits that fit the value's own kind. That order decides which message
 * a caller sees when several rules are broken. Nothing is kept between calls except constant null
 * values.
 */
#include "mcp/src/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/src/decimal_text.h"
#include "base/src/unicode.h"

namespace vorn_mcp::schema {

namespace json = vorn_base::json;
using json::Kind;
using json::Value;

namespace {

// Same kind and same content; object member order does not matter, and an
// integer never equals a decimal.
bool same(const Value& a, const Value& b) {
  // Both readings are compared, so the signed or unsigned storage of a number does not by itself
  // make two equal integers differ.
  if (json::is_integer(a) && json::is_integer(b)) {
    return json::as_u64(a) == json::as_u64(b) && json::as_i64(a) == json::as_i64(b);
  }
  if (json::is_integer(a) || json::is_integer(b)) return false;
  if (a.type() != b.type()) return false;
  if (json::is_object(a)) {
    // With equal sizes, finding every member of `a` in `b` is enough; `b` cannot then hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Value* other = json::find(b, it.key());
      if (other == nullptr || !same(*it, *other)) return false;
    }
    return true;
  }
  if (json::is_array(a)) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Value& x, const Value& y) { return same(x, y); });
  }
  return a == b;
}

// Looser than `type_name`: an integer passes as "number", and a decimal without a fraction passes
// as "integer", so 3.0 is accepted and 3.5 is not. `same` is stricter, so 3.0 still fails an
// `enum` that lists 3.
bool type_matches(std::string_view name, const Value& value) {
  std::string_view own = type_name(value);
  if (name == own) return true;
  if (name == "number" && own == "integer") return true;
  if (name == "integer" && json::is_decimal(value)) {
    double d = *json::as_f64(value);
    return std::isfinite(d) && d == std::trunc(d);
  }
  return false;
}

Issue issue(std::string_view path, std::string message) { return Issue{std::string(path), std::move(message)}; }

// The first allowed value of a branch's `kind` property, which serves as the branch's label. A
// branch without such a list gives null. The null is static because a reference to it is returned.
const Value& first_kind(const Value& branch) {
  static const Value null_value;
  const Value* props = json::find_object(branch, "properties");
  const Value* kind = props != nullptr ? json::find(*props, "kind") : nullptr;
  const Value* options = kind != nullptr ? json::find_array(*kind, "enum") : nullptr;
  if (options == nullptr || options->empty()) return null_value;
  return options->front();
}

}  // namespace

// Both integer storages share one name, and kinds outside the list read as "null". The names must
// match the schema's `type` words, since `type_matches` compares them directly.
std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number_integer:
    case Kind::number_unsigned: return "integer";
    case Kind::number_float: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
    default: return "null";
  }
}

std::optional<Issue> at(const Value& schema, const Value& value, std::string_view path) {
  // A schema that is not an object sets no rule here, so the value passes.
  if (!json::is_object(schema)) return std::nullopt;

  if (const Value* branches = json::find_array(schema, "oneOf")) {
    // All branches are tried, since exactly one must accept; two matches fail just as none does.
    std::size_t accepted = 0;
    for (const Value& branch : *branches) {
      if (!at(branch, value, path)) ++accepted;
    }
    if (accepted != 1) {
      static const Value null_value;
      // To give a useful message, the branch whose label equals the value's own `kind` is checked
      // again and its issue returned. If the value has "kind": "move", the caller hears what is
      // wrong with the "move" branch and not merely that nothing fitted. A value without a `kind`
      // pairs with a branch without a label.
      const Value* own = json::find(value, "kind");
      const Value& kind = own != nullptr ? *own : null_value;
      for (const Value& branch : *branches) {
        if (same(first_kind(branch), kind)) {
          // This finds nothing when the labelled branch did accept but another one did too; the
          // general message then covers it.
          if (auto found = at(branch, value, path)) return found;
          return issue(path, "does not match one of the supported actions");
        }
      }
      return issue(path, "does not match one of the supported actions");
    }
  }

  if (const Value* type = json::find(schema, "type")) {
    // `type` may be one name or an array of names, any of which will do. Entries that are not
    // strings are skipped.
    std::vector<std::string_view> names;
    if (const auto one = json::as_str(*type)) {
      names.push_back(*one);
    } else if (json::is_array(*type)) {
      for (const Value& name : *type) {
        if (const auto text = json::as_str(name)) names.push_back(*text);
      }
    }
    bool ok = false;
    for (std::string_view name : names) ok = ok || type_matches(name, value);
    if (!ok) {
      std::string joined;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += " or ";
        joined += names[i];
      }
      return issue(path, "expected " + joined + ", got " + std::string(type_name(value)));
    }
  }

  if (const Value* options = json::find_array(schema, "enum")) {
    bool found = false;
    for (const Value& option : *options) found = found || same(option, value);
    if (!found) {
      std::string listed;
      for (const Value& option : *options) {
        if (!listed.empty()) listed += ", ";
        listed += json::dump(option);
      }
      return issue(path, "expected one of " + listed);
    }
  }

  // From here the value's kind picks the limits, so a `minLength` in the schema has no effect on
  // an array or a number.
  if (json::is_array(value)) {
    if (auto low = json::find_u64(schema, "minItems"); low && value.size() < *low) {
      return issue(path, "needs at least " + std::to_string(*low) + " items");
    }
    if (auto high = json::find_u64(schema, "maxItems"); high && value.size() > *high) {
      return issue(path, "takes at most " + std::to_string(*high) + " items");
    }
    if (const Value* items = json::find(schema, "items")) {
      std::size_t i = 0;
      for (const Value& item : value) {
        // The index is part of the path: the third item of "args.notes" is reported as
        // "args.notes[2]".
        std::string element = std::string(path) + "[" + std::to_string(i++) + "]";
        if (auto found = at(*items, item, element)) return found;
      }
    }
  } else if (const auto text = json::as_str(value)) {
    // Length is counted in Unicode scalar values, not bytes: "é" as one code point counts 1
    // although it takes two bytes in UTF-8.
    std::size_t length = vorn_base::unicode::scalar_count(*text);
    if (auto low = json::find_u64(schema, "minLength"); low && length < *low) {
      return issue(path, "must have at least " + std::to_string(*low) + " characters");
    }
    if (auto high = json::find_u64(schema, "maxLength"); high && length > *high) {
      return issue(path, "must have at most " + std::to_string(*high) + " characters");
    }
  } else if (const auto number_value = json::as_f64(value)) {
    const double x = *number_value;
    auto number = [&](std::string_view name) { return json::find_f64(schema, name); };
    using vorn_base::format_decimal;
    // The exclusive bounds refuse the bound itself, while `minimum` and `maximum` below let it
    // through: with a bound of 0, the value 0 fails here and passes there.
    if (auto b = number("exclusiveMinimum"); b && !(x > *b)) {
      return issue(path, format_decimal(x) + " is outside the allowed open interval");
    }
    if (auto b = number("exclusiveMaximum"); b && !(x < *b)) {
      return issue(path, format_decimal(x) + " is outside the allowed open interval");
    }
    if (auto b = number("minimum"); b && x < *b) {
      return issue(path, format_decimal(x) + " is below the minimum " + format_decimal(*b));
    }
    if (auto b = number("maximum"); b && x > *b) {
      return issue(path, format_decimal(x) + " is above the maximum " + format_decimal(*b));
    }
  } else if (json::is_object(value)) {
    // Missing members are looked for before the present ones are checked, so a misspelt required
    // name is reported as missing, not as unknown.
    if (const Value* required = json::find_array(schema, "required")) {
      for (const Value& name : *required) {
        const auto text = json::as_str(name);
        if (!text) continue;
        if (json::find(value, *text) == nullptr) return issue(path, "'" + std::string(*text) + "' is required");
      }
    }
    const Value* props = json::find_object(schema, "properties");
    // Decides on members that `properties` does not list: false refuses them, a schema object
    // checks them, and when it is absent or true they pass.
    const Value* extra = json::find(schema, "additionalProperties");
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string member = std::string(path) + "." + it.key();
      const Value* own = props != nullptr ? json::find(*props, it.key()) : nullptr;
      if (own != nullptr) {
        if (auto found = at(*own, *it, member)) return found;
      } else if (extra != nullptr && json::as_bool(*extra) == false) {
        // The message lists the known names, so the caller can correct the call without looking up
        // the schema.
        std::string allowed;
        if (props != nullptr) {
          bool first = true;
          for (auto p = props->begin(); p != props->end(); ++p) {
            if (!first) allowed += ", ";
            first = false;
            allowed += p.key();
          }
        }
        return issue(member, "unknown argument (allowed: " + allowed + ")");
      } else if (extra != nullptr && json::is_object(*extra)) {
        if (auto found = at(*extra, *it, member)) return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vorn_mcp::schema
