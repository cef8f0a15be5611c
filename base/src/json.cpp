#include "base/src/json.h"

#include <limits>
#include <vector>

#include "base/src/number_text.h"

namespace vorn_base::json {
namespace {

// Builds the document itself so that a repeated key can be refused: the
// library's own builder keeps only one of the two.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Value& object = *stack_.back();
    if (object.contains(k)) return fail("duplicate key \"" + k + "\"");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    error_ = what;
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto [it, inserted] = parent.emplace(std::move(key_), std::move(v));
    (void)inserted;
    return &it.value();
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

void write_string(std::string& out, const std::string& s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write(std::string& out, const Value& v, int indent, int depth) {
  switch (v.type()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Kind::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Kind::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Kind::number_float: {
      const double d = v.get<double>();
      if (d != d || d == std::numeric_limits<double>::infinity() ||
          d == -std::numeric_limits<double>::infinity()) {
        out += "null";
      } else {
        append_f64(out, d);
      }
      break;
    }
    case Kind::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Kind::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      break;
    }
    case Kind::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        write_string(out, k);
        out += indent < 0 ? ":" : ": ";
        write(out, e, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      break;
    }
    case Kind::binary:
    case Kind::discarded: out += "null"; break;
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  Builder builder;
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

std::string dump(const Value& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string dump_pretty(const Value& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> as_f64(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string_view> as_str(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

bool is_integer(const Value& v) { return v.is_number_integer(); }
bool is_decimal(const Value& v) { return v.is_number_float(); }

}  // namespace vorn_base::json
