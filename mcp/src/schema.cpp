#include "mcp/src/schema.h"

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

bool is_int(const Value& v) { return v.is_number_integer(); }

// Same kind and same content; object member order does not matter, and an
// integer never equals a decimal.
bool same(const Value& a, const Value& b) {
  if (is_int(a) && is_int(b)) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Value& u = a.is_number_unsigned() ? a : b;
    const Value& s = a.is_number_unsigned() ? b : a;
    std::int64_t signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  if (is_int(a) || is_int(b)) return false;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Value* other = json::find(b, it.key());
      if (other == nullptr || !same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

const Value* keyword(const Value& schema, std::string_view name) {
  if (!schema.is_object()) return nullptr;
  return json::find(schema, name);
}

std::optional<std::uint64_t> bound(const Value& schema, std::string_view name) {
  const Value* v = keyword(schema, name);
  if (v == nullptr) return std::nullopt;
  return json::as_u64(*v);
}

bool type_matches(std::string_view name, const Value& value) {
  std::string_view own = type_name(value);
  if (name == own) return true;
  if (name == "number" && own == "integer") return true;
  if (name == "integer" && value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) && d == std::trunc(d);
  }
  return false;
}

Issue issue(std::string_view path, std::string message) { return Issue{std::string(path), std::move(message)}; }

const Value& first_kind(const Value& branch) {
  static const Value null_value;
  const Value* props = keyword(branch, "properties");
  if (props == nullptr || !props->is_object()) return null_value;
  const Value* kind = json::find(*props, "kind");
  if (kind == nullptr) return null_value;
  const Value* options = keyword(*kind, "enum");
  if (options == nullptr || !options->is_array() || options->empty()) return null_value;
  return (*options)[0];
}

}  // namespace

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
  if (!schema.is_object()) return std::nullopt;

  if (const Value* branches = keyword(schema, "oneOf"); branches != nullptr && branches->is_array()) {
    std::size_t accepted = 0;
    for (const Value& branch : *branches) {
      if (!at(branch, value, path)) ++accepted;
    }
    if (accepted != 1) {
      static const Value null_value;
      const Value* own = value.is_object() ? json::find(value, "kind") : nullptr;
      const Value& kind = own != nullptr ? *own : null_value;
      for (const Value& branch : *branches) {
        if (same(first_kind(branch), kind)) {
          if (auto found = at(branch, value, path)) return found;
          return issue(path, "does not match one of the supported actions");
        }
      }
      return issue(path, "does not match one of the supported actions");
    }
  }

  if (const Value* type = keyword(schema, "type")) {
    std::vector<std::string_view> names;
    if (type->is_string()) {
      names.push_back(type->get_ref<const std::string&>());
    } else if (type->is_array()) {
      for (const Value& name : *type) {
        if (name.is_string()) names.push_back(name.get_ref<const std::string&>());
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

  if (const Value* options = keyword(schema, "enum"); options != nullptr && options->is_array()) {
    bool found = false;
    for (const Value& option : *options) found = found || same(option, value);
    if (!found) {
      std::string listed;
      for (std::size_t i = 0; i < options->size(); ++i) {
        if (i > 0) listed += ", ";
        listed += json::dump((*options)[i]);
      }
      return issue(path, "expected one of " + listed);
    }
  }

  if (value.is_array()) {
    if (auto low = bound(schema, "minItems"); low && value.size() < *low) {
      return issue(path, "needs at least " + std::to_string(*low) + " items");
    }
    if (auto high = bound(schema, "maxItems"); high && value.size() > *high) {
      return issue(path, "takes at most " + std::to_string(*high) + " items");
    }
    if (const Value* items = keyword(schema, "items")) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        std::string element = std::string(path) + "[" + std::to_string(i) + "]";
        if (auto found = at(*items, value[i], element)) return found;
      }
    }
  } else if (value.is_string()) {
    std::size_t length = vorn_base::unicode::scalar_count(value.get_ref<const std::string&>());
    if (auto low = bound(schema, "minLength"); low && length < *low) {
      return issue(path, "must have at least " + std::to_string(*low) + " characters");
    }
    if (auto high = bound(schema, "maxLength"); high && length > *high) {
      return issue(path, "must have at most " + std::to_string(*high) + " characters");
    }
  } else if (value.is_number()) {
    double x = value.get<double>();
    auto number = [&](std::string_view name) -> std::optional<double> {
      const Value* v = keyword(schema, name);
      if (v == nullptr || !v->is_number()) return std::nullopt;
      return v->get<double>();
    };
    using vorn_base::format_decimal;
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
  } else if (value.is_object()) {
    if (const Value* required = keyword(schema, "required"); required != nullptr && required->is_array()) {
      for (const Value& name : *required) {
        if (!name.is_string()) continue;
        if (json::find(value, name.get_ref<const std::string&>()) == nullptr) {
          return issue(path, "'" + name.get<std::string>() + "' is required");
        }
      }
    }
    const Value* props = keyword(schema, "properties");
    if (props != nullptr && !props->is_object()) props = nullptr;
    const Value* extra = keyword(schema, "additionalProperties");
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string member = std::string(path) + "." + it.key();
      const Value* own = props != nullptr ? json::find(*props, it.key()) : nullptr;
      if (own != nullptr) {
        if (auto found = at(*own, *it, member)) return found;
      } else if (extra != nullptr && extra->is_boolean() && !extra->get<bool>()) {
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
      } else if (extra != nullptr && extra->is_object()) {
        if (auto found = at(*extra, *it, member)) return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vorn_mcp::schema
