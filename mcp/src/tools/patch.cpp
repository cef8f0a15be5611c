/*
 * Applies a JSON Patch or a merge patch to a parsed document. An array of operations goes through
 * run on a copy, one at a time: the path is split by tokens, the container found by parent, and
 * the change made by add_measured or remove_measured. Those operations share one Budget, which
 * counts the bytes each change adds or takes, using sizes from measure that must match what the
 * JSON writer would produce byte for byte. An object goes through merge, which recurses over its
 * members. The public add and remove use the same two helpers without a budget.
 */
#include "mcp/src/tools/patch.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>

#include "base/src/number_text.h"
#include "mcp/src/text.h"

namespace vorn_mcp::tools::patch {
namespace {

namespace json = vorn_base::json;
using json::Kind;
using error::ToolError;

// The length of the text as the writer quotes it: the two quotes, the
// bytes, one more for each short escape and five more for a \u00XX one.
std::uint64_t quoted_size(std::string_view text) {
  // Example: the four bytes a, quote, b and newline give 4 + 2 for the outer quotes + 1 + 1 for
  // two short escapes = 8.
  std::uint64_t n = text.size() + 2;
  for (const char ch : text) {
    // The cast matters: where char is signed, a UTF-8 byte above 0x7F would be negative, fall
    // below 0x20 and be counted as an escape.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    n += (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\f') ? 1 : 5;
  }
  return n;
}

// Counts decimal digits by repeated division. Starting at 1 makes zero one digit long; 1234 is
// divided three times and gives 4.
std::uint64_t digits(std::uint64_t n) {
  std::uint64_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

std::uint64_t decimal_size(double d) {
  if (!std::isfinite(d)) return 4;  // written as null
  // The text is really written, because the length of a shortest-form decimal can't be told from
  // its value. The buffer is kept per thread so its memory is reused from one number to the next.
  thread_local std::string buffer;
  buffer.clear();
  vorn_base::append_f64(buffer, d);
  return buffer.size();
}

// Compact size and nesting of a value, walked without recursion so that no
// value can exhaust the stack.
struct Measure {
  std::uint64_t size = 0;
  std::size_t depth = 0;
};

// For values other than objects and arrays; measure handles those itself. Each dereference relies
// on the case label having already fixed the kind the reader expects.
std::uint64_t scalar_size(const Value& v) {
  switch (v.type()) {
    case Kind::string:
      return quoted_size(*json::as_str(v));
    case Kind::number_unsigned:
      return digits(*json::as_u64(v));
    case Kind::number_integer: {
      const std::int64_t i = *json::as_i64(v);
      // Negating in unsigned arithmetic keeps the smallest 64-bit integer valid, since its
      // positive twin doesn't fit in int64_t. For -42 the result is 1 for the sign + 2 digits = 3.
      return i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i)) : digits(static_cast<std::uint64_t>(i));
    }
    case Kind::number_float:
      return decimal_size(*json::as_f64(v));
    case Kind::boolean:
      return *json::as_bool(v) ? 4 : 5;
    default:
      return 4;  // null, and the kinds JSON has no text for
  }
}

bool container(const Value& v) { return v.type() == Kind::object || v.type() == Kind::array; }

// Depth counts containers: a bare scalar has 0, [] has 1 and [[]] has 2. The order in which the
// stack is emptied doesn't matter, as size is a sum and depth a maximum. The frames point into
// root, so it must not change during the walk.
Measure measure(const Value& root) {
  if (!container(root)) return Measure{scalar_size(root), 0};
  struct Frame {
    const Value* value;
    std::size_t level;
  };
  thread_local std::vector<Frame> frames;
  std::vector<Frame>& stack = frames;  // one look-up of the thread's slot
  stack.clear();
  stack.push_back({&root, 1});
  Measure m;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Value& v = *f.value;
    m.depth = std::max(m.depth, f.level);
    // Two brackets and a comma between neighbours; an empty container has no comma, and the test
    // also keeps size() - 1 from wrapping round. [1,2] comes to 2 + 1 + 1 + 1 = 5.
    m.size += 2 + (v.empty() ? 0 : v.size() - 1);
    const bool object = v.type() == Kind::object;
    // Scalars are counted where they stand; only containers wait their turn.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The extra byte is the colon after the key.
      if (object) m.size += quoted_size(it.key()) + 1;
      if (container(*it)) {
        stack.push_back({&*it, f.level + 1});
      } else {
        m.size += scalar_size(*it);
      }
    }
  }
  return m;
}

// A member to change; the layer's readers give const views only.
Value* member(Value& object, std::string_view key) { return const_cast<Value*>(json::find(object, key)); }

// The compact size of the copy being patched, and its bound. The walk that
// finds the size is made only once the patch has grown the document by more
// than a sixty-fourth of the bound: small patches never pay for it, and no
// patch can grow the document by more than that before its size is exact.
struct Budget {
  const Value* document = nullptr;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> size;  // exact, once known
  std::int64_t growth = 0;            // since the start, while the size is unknown

  // Whether a change of `delta` bytes stays within the bound; counts it if so.
  bool allow(std::int64_t delta) {
    if (!size) {
      // With the default limit of 4194304 the allowance is 65536 bytes of net growth. Removals
      // lower growth, so a patch that takes out as much as it puts in may never need the walk.
      if (growth + delta <= static_cast<std::int64_t>(limit / 64)) {
        growth += delta;
        return true;
      }
      // The document already holds every change counted in growth, so from here on growth is no
      // longer read and size alone is kept up to date.
      size = measure(*document).size;
    }
    const std::int64_t next = static_cast<std::int64_t>(*size) + delta;
    if (next > static_cast<std::int64_t>(limit)) return false;
    size = static_cast<std::uint64_t>(next);
    return true;
  }
  // Called after the bytes are gone from the document, whereas allow is called before they arrive.
  // Either way the count and the document agree once the operation is done.
  void shrink(std::uint64_t bytes) {
    if (size) {
      *size -= bytes;
    } else {
      growth -= static_cast<std::int64_t>(bytes);
    }
  }
};

std::string over(std::uint64_t limit) {
  return "the patched definition would pass " + std::to_string(limit) + " bytes, the document limit";
}
std::string too_deep() {
  return "the patched definition would nest deeper than " + std::to_string(json::max_depth) + " levels";
}

// One step down a path, shared by get with const values and parent with mutable ones; V carries
// the constness. An array token must name an existing element, so "-" is refused here.
template <typename V>
Step<V*> step_into(V* current, const std::string& token) {
  if (json::is_array(*current)) {
    auto at = index(token, current->size(), false);
    if (!at) return std::unexpected(std::move(at.error()));
    return &(*current)[*at];
  }
  if (json::is_object(*current)) {
    const Value* found = json::find(*current, token);
    if (found == nullptr) return std::unexpected("no " + in_quotes(token));
    // json::find returns a const pointer even for a mutable object; the cast only gives back the
    // access that V already had.
    return const_cast<V*>(found);
  }
  return std::unexpected(in_quotes(token) + " is inside a value that is not an object or array");
}

// Adds a value of known measure at `tokens`; `make` gives it only once the
// place and the budget allow it, so a refused copy is never made.
template <typename Make>
Step<void> add_measured(Value& document, const Tokens& tokens, const Measure& item, Make&& make, Budget* budget) {
  // Each token stands for one container around the item, so the sum is the nesting at that place:
  // a scalar at /a/b has 0 + 2 levels. This holds with or without a budget.
  if (item.depth + tokens.size() > json::max_depth) return std::unexpected(too_deep());
  if (tokens.empty()) {
    if (budget != nullptr) {
      if (item.size > budget->limit) return std::unexpected(over(budget->limit));
      // The item becomes the whole document, so its size is the exact new size and whatever was
      // counted before no longer applies.
      budget->size = item.size;
    }
    document = make();
    return {};
  }
  auto place = parent(document, tokens);
  if (!place) return std::unexpected(std::move(place.error()));
  Value& container = *place->first;
  const std::string& last = place->second;
  // True whenever there is no budget, so a false result means budget is set and the error branches
  // may read its limit.
  const auto grow = [&](std::uint64_t added, std::uint64_t taken) {
    return budget == nullptr ||
           budget->allow(static_cast<std::int64_t>(added) - static_cast<std::int64_t>(taken));
  };
  if (json::is_array(container)) {
    auto at = index(last, container.size(), true);
    if (!at) return std::unexpected(std::move(at.error()));
    // An insertion shifts later elements and replaces none, so nothing is taken; the extra byte is
    // the comma needed once the array has an element.
    if (!grow(item.size + (container.empty() ? 0 : 1), 0)) return std::unexpected(over(budget->limit));
    container.insert(container.begin() + static_cast<std::ptrdiff_t>(*at), make());
  } else if (json::is_object(container)) {
    bool fits = true;
    if (budget != nullptr) {
      if (const Value* old = json::find(container, last)) {
        // Overwriting keeps the key, colon and comma, so only the two value sizes count. A new
        // member also brings its quoted key and colon, and a comma if it isn't the first: adding
        // "b":1 to {"a":1} takes 3 + 1 + 1 + 1 = 6 bytes, from 7 to 13.
        fits = grow(item.size, measure(*old).size);
      } else {
        fits = grow(quoted_size(last) + 1 + item.size + (container.empty() ? 0 : 1), 0);
      }
    }
    if (!fits) return std::unexpected(over(budget->limit));
    json::set(container, last, make());
  } else {
    return std::unexpected("the parent is not an object or array");
  }
  return {};
}

// Takes the value out and returns it. The size and depth go to `removed` when asked for, so that a
// move can add the value again without a second walk.
Step<Value> remove_measured(Value& document, const Tokens& tokens, Budget* budget, Measure* removed) {
  auto place = parent(document, tokens);
  if (!place) return std::unexpected(std::move(place.error()));
  Value& container = *place->first;
  const std::string& last = place->second;
  Value taken;
  std::uint64_t shrink = 0;
  if (json::is_array(container)) {
    auto at = index(last, container.size(), false);
    if (!at) return std::unexpected(std::move(at.error()));
    // The value is moved out before the erase, which then only drops the emptied slot.
    taken = std::move(container[*at]);
    container.erase(container.begin() + static_cast<std::ptrdiff_t>(*at));
    // Tested after the erase: if elements remain, one comma went with the value. [1,2] to [1]
    // loses 1 + 1 bytes, from 5 to 3.
    shrink = container.empty() ? 0 : 1;
  } else if (json::is_object(container)) {
    auto out = json::swap_remove(container, last);
    if (!out) return std::unexpected("no " + in_quotes(last) + " to remove");
    taken = std::move(*out);
    shrink = quoted_size(last) + 1 + (container.empty() ? 0 : 1);
  } else {
    return std::unexpected("the parent is not an object or array");
  }
  if (budget != nullptr || removed != nullptr) {
    const Measure m = measure(taken);
    if (budget != nullptr) budget->shrink(shrink + m.size);
    if (removed != nullptr) *removed = m;
  }
  return taken;
}

// Carries out one operation on the copy. A failure may leave the copy partly changed, so the
// caller must drop it on any error. The messages leave out which operation failed; apply adds
// that.
Step<void> run(Value& copy, const Value& operation, Budget& budget) {
  const auto op = json::find_str(operation, "op");
  if (!op) return std::unexpected("needs op (add, remove, replace, move, copy, test)");
  const auto path = json::find_str(operation, "path");
  if (!path) return std::unexpected("needs path (a JSON Pointer such as /attitude/axes/x)");
  auto at = tokens(*path);
  if (!at) return std::unexpected(std::move(at.error()));
  const Value* value = json::find(operation, "value");
  const auto needs_value = [&] { return std::unexpected(std::string(*op) + " needs value"); };
  // Returns a fresh copy, as the patch is const and must stay whole. add_measured calls it only
  // after its checks.
  const auto given = [&] { return *value; };

  if (*op == "add") {
    if (value == nullptr) return needs_value();
    return add_measured(copy, *at, measure(*value), given, &budget);
  }
  if (*op == "remove") {
    auto removed = remove_measured(copy, *at, &budget, nullptr);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
  }
  if (*op == "replace") {
    // The target must exist, since add alone would create a missing member. For the empty path the
    // removal below is refused by parent and its result ignored; the add then replaces the whole
    // document. In an array the new value returns to the same index: replacing /1 in [x,y,z]
    // passes through [x,z].
    if (auto found = get(copy, *at); !found) return std::unexpected(std::move(found.error()));
    (void)remove_measured(copy, *at, &budget, nullptr);
    if (value == nullptr) return needs_value();
    return add_measured(copy, *at, measure(*value), given, &budget);
  }
  if (*op == "move" || *op == "copy") {
    const auto from_text = json::find_str(operation, "from");
    if (!from_text) return std::unexpected(std::string(*op) + " needs from");
    auto from = tokens(*from_text);
    if (!from) return std::unexpected(std::move(from.error()));
    if (*op == "move") {
      // Compares whole tokens, so /a into /a/b is refused while /a to /ab is allowed. Equal paths
      // pass: the value is taken out and put back.
      if (at->size() > from->size() && std::equal(from->begin(), from->end(), at->begin())) {
        return std::unexpected("cannot move a value into itself");
      }
      Measure m;
      auto taken = remove_measured(copy, *from, &budget, &m);
      if (!taken) return std::unexpected(std::move(taken.error()));
      // The target path is resolved after the removal, so indexes refer to the shortened array:
      // moving /0 to /2 in [x,y,z] goes through [y,z] and ends as [y,z,x].
      return add_measured(copy, *at, m, [&] { return std::move(*taken); }, &budget);
    }
    auto source = get(copy, *from);
    if (!source) return std::unexpected(std::move(source.error()));
    const Value* original = *source;
    // `original` points into the document being changed. The copy is built as an argument, before
    // the insertion or assignment that could invalidate the pointer.
    return add_measured(copy, *at, measure(*original), [&] { return Value(*original); }, &budget);
  }
  if (*op == "test") {
    auto found = get(copy, *at);
    if (!found) return std::unexpected(std::move(found.error()));
    if (value == nullptr) return needs_value();
    if (!json::same(**found, *value)) {
      return std::unexpected("test failed: " + json::dump(Value(std::string(*path))) + " is not " + json::dump(*value));
    }
    return {};
  }
  return std::unexpected("unknown op " + in_quotes(*op));
}

}  // namespace

// An empty pointer gives no tokens and means the whole document, while "/" gives one empty token,
// the member with an empty name. "/a//b" gives a, an empty token and b. A ~ not followed by 0 or 1
// is kept as it is.
Step<Tokens> tokens(std::string_view pointer) {
  Tokens out;
  if (pointer.empty()) return out;
  if (!pointer.starts_with('/')) {
    return std::unexpected("path '" + std::string(pointer) + "' is not a JSON Pointer (it starts with /)");
  }
  std::size_t start = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', start), pointer.size());
    std::string token;
    const std::string_view raw = pointer.substr(start, end - start);
    // "~1" first, then "~0", so "~01" is "~1".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
        token += '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    std::string unescaped;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '0') {
        unescaped += '~';
        ++i;
      } else {
        unescaped += token[i];
      }
    }
    out.push_back(std::move(unescaped));
    // The end is tested after the token is stored, so a trailing slash still yields a last empty
    // token.
    if (end == pointer.size()) break;
    start = end + 1;
  }
  return out;
}

Step<std::size_t> index(std::string_view token, std::size_t length, bool end_allowed) {
  const auto not_index = [&] { return std::unexpected(in_quotes(token) + " is not an array index"); };
  if (token == "-") {
    if (end_allowed) return length;
    return not_index();
  }
  std::string_view number = token;
  // std::from_chars takes no leading plus, so it is removed first.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return not_index();
  }
  std::uint64_t at = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), at);
  // Digits too many for 64 bits end here and are reported as no index, not as out of range.
  if (ec != std::errc() || end != number.data() + number.size()) return not_index();
  // With three elements, index 3 is valid for an insertion, where it appends, but not for reading
  // or removing.
  if (end_allowed ? at > length : at >= length) {
    return std::unexpected("index " + std::to_string(at) + " is out of range (the array has " +
                           std::to_string(length) + ")");
  }
  return static_cast<std::size_t>(at);
}

Step<const Value*> get(const Value& value, const Tokens& tokens) {
  const Value* current = &value;
  for (const std::string& token : tokens) {
    auto next = step_into(current, token);
    if (!next) return std::unexpected(std::move(next.error()));
    current = *next;
  }
  return current;
}

// Walks all but the last token, which is returned unresolved because it may name something not
// there yet. A single token gives the root itself. The result may be a scalar, so callers check
// its kind.
Step<std::pair<Value*, std::string>> parent(Value& value, const Tokens& tokens) {
  if (tokens.empty()) return std::unexpected("the whole document cannot be the target here");
  Value* current = &value;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto next = step_into(current, tokens[i]);
    if (!next) return std::unexpected(std::move(next.error()));
    current = *next;
  }
  return std::pair{current, tokens.back()};
}

// The item is measured before the lambda can move it away.
Step<void> add(Value& value, const Tokens& tokens, Value item) {
  const Measure m = measure(item);
  return add_measured(value, tokens, m, [&] { return std::move(item); }, nullptr);
}

Step<Value> remove(Value& value, const Tokens& tokens) { return remove_measured(value, tokens, nullptr, nullptr); }

// A patch that isn't an object replaces the target whole, arrays included. An object is merged
// member by member, and null means removal.
void merge(Value& target, const Value& patch) {
  if (!json::is_object(patch)) {
    target = patch;
    return;
  }
  if (!json::is_object(target)) target = Value::object();
  for (const auto& item : patch.items()) {
    if (json::is_null(item.value())) {
      (void)json::swap_remove(target, item.key());
      continue;
    }
    Value* there = member(target, item.key());
    // A new member starts as null and is then merged into, instead of being copied, so nulls
    // inside a new object are dropped too: {"a":{"b":null,"c":1}} onto {} gives {"a":{"c":1}}.
    if (there == nullptr) there = &json::set(target, item.key(), nullptr);
    merge(*there, item.value());
  }
}

std::expected<std::size_t, ToolError> apply(Value& document, const Value& patch, std::uint64_t limit) {
  if (json::is_array(patch)) {
    Value copy = document;
    // The budget holds a pointer to the copy, so the copy must stay in place until the last
    // operation has run.
    Budget budget{&copy, limit, std::nullopt, 0};
    for (std::size_t i = 0; i < patch.size(); ++i) {
      if (auto done = run(copy, patch[i], budget); !done) {
        return std::unexpected(ToolError::arg("patch[" + std::to_string(i) + "]", std::move(done.error())));
      }
    }
    document = std::move(copy);
    return patch.size();
  }
  if (json::is_object(patch)) {
    merge(document, patch);
    return patch.size();
  }
  return std::unexpected(
      ToolError::arg("patch", "is a JSON Patch (an array of operations) or a merge patch (an object)"));
}

std::uint64_t compact_size(const Value& value) { return measure(value).size; }

}  // namespace vorn_mcp::tools::patch
