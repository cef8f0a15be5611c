// The JSON layer every component reads and writes documents through.
//
// The value type is nlohmann's ordered_json; the reader and the writers are our
// own, with the rules the system's files need:
// - objects keep document order; a key that appears twice in one object is
//   refused rather than silently dropped;
// - integers and decimals stay apart: a number written with a fraction or an
//   exponent is a decimal (1 is an integer, 1.0 and 1e2 are decimals);
//   non-negative integers are held unsigned, negative ones signed, and an
//   integer outside both 64-bit ranges is refused rather than rounded;
// - a decimal too large for a double reads as an infinity, so that the typed
//   readers above can say where a number is not finite;
// - nesting is refused beyond `max_depth` levels, so no document can exhaust
//   the stack of a reader or a writer;
// - text must be UTF-8; a leading byte order mark is skipped;
// - numbers are written in their shortest round-trip form with ".0" on whole
//   decimals; non-finite decimals are written as null.
//
// Every function here is pure and may be called from any thread; parsing and
// writing allocate.
//
// One way to read a document. Outside this layer every read goes through the
// functions below, none of which throws or inserts: `find` for a member,
// `find_<kind>` for a member of one kind, `as_<kind>` for a value of one kind,
// and `is_object`, `is_array`, `is_null`, `is_integer`, `is_decimal` for a kind
// alone. nlohmann's own readers (`at`, `value`, `contains`, `find`, `get<T>`,
// `get_ref`, the `is_*` members, `operator[]` on a value being read) stay
// inside this layer. Building a value is the value type's own work
// (`Value::object()`, `Value::array()`, `v[key] = ...`, `push_back`), and so is
// walking one (range-for, `items()`, `size()`, `empty()`, an element by its
// index once the size is known), naming its kind (`type()`, a `Kind`) and
// comparing two.
// The instrument definition reader's path-carrying views
// (instrument/src/json.h) sit on top of these and name the path of a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_base::json {

using Value = nlohmann::ordered_json;
using Kind = Value::value_t;

// Arrays and objects nested deeper than this are refused. A document at exactly
// this depth parses and round-trips through both writers.
inline constexpr std::size_t max_depth = 512;

// Why a text is not a document, and where.
struct ParseError {
  // The whole sentence: what is wrong, then " at line L, column C".
  std::string message;
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters from the line's start
  std::size_t offset = 0;  // bytes from the start of the text
  // The text stopped before the document was complete (a cut-short file or
  // line); the position is then the end of the text.
  bool ended_early = false;
};

// What the reader does with a key met twice in one object.
enum class Repeats {
  refuse,  // the whole text is refused
  // The object keeps both members, in document order, and the text is read;
  // the reader of that record asks `repeats_a_key` and refuses the record
  // alone (song documents drop one broken rack rather than the whole song).
  keep,
};

// What the reader does with a number the value type cannot hold as written.
enum class Numbers {
  // An integer outside both 64-bit ranges is refused; a decimal becomes the
  // nearest double.
  standard,
  // Such a number (an integer outside both ranges, or a decimal that the
  // writers' text for its nearest double would not give back as the same
  // value) is held as its own text, an exact number, which both writers give
  // back as it was read: a file of another program's is rewritten with every
  // value it holds.
  exact,
};

// Parses one whole document; white space around it is allowed.
std::expected<Value, ParseError> parse_detailed(std::string_view text, Repeats repeats = Repeats::refuse,
                                                Numbers numbers = Numbers::standard);
// The same, with the error as its sentence.
std::expected<Value, std::string> parse(std::string_view text, Repeats repeats = Repeats::refuse,
                                        Numbers numbers = Numbers::standard);

// The text of a number read with `Numbers::exact` and held as written;
// nothing for any other value (the typed readers give nothing for it).
std::optional<std::string_view> exact_number(const Value& value);

// True when `object` is an object that holds some key more than once (only a
// text read with `Repeats::keep` can give one). `find` sees the first member.
bool repeats_a_key(const Value& object);

// Appends `text` as a JSON string, with the escapes both writers use, so that a
// record's own text writer agrees with `dump` of its value byte for byte.
void append_quoted(std::string& out, std::string_view text);

// Compact text ("{"a":1,"b":[true,null]}").
std::string dump(const Value& value);
// Two-space indented text, one member or element a line.
std::string dump_pretty(const Value& value);

// Typed access. Each returns nothing when the value is absent or of another kind.
const Value* find(const Value& object, std::string_view key);  // nothing when `object` is not an object
std::optional<double> as_f64(const Value& value);       // any number
std::optional<std::int64_t> as_i64(const Value& value);  // integers only, in range
std::optional<std::uint64_t> as_u64(const Value& value); // non-negative integers only
std::optional<bool> as_bool(const Value& value);
std::optional<std::string_view> as_str(const Value& value);

// A member of one kind: `find` then the kind's test or `as_<kind>`.
const Value* find_object(const Value& object, std::string_view key);
const Value* find_array(const Value& object, std::string_view key);
std::optional<double> find_f64(const Value& object, std::string_view key);
std::optional<std::int64_t> find_i64(const Value& object, std::string_view key);
std::optional<std::uint64_t> find_u64(const Value& object, std::string_view key);
std::optional<bool> find_bool(const Value& object, std::string_view key);
std::optional<std::string_view> find_str(const Value& object, std::string_view key);

bool is_object(const Value& value);
bool is_array(const Value& value);
bool is_null(const Value& value);
bool is_integer(const Value& value);
bool is_decimal(const Value& value);

// Whether two values hold the same document: members of an object in any
// order, integers and decimals apart (8 is not 8.0), an integer the same
// whether held signed or unsigned. The value type's own `==` keeps member
// order and mixes the number kinds, which is wrong for comparing documents.
bool same(const Value& a, const Value& b);

// The member order documents built here keep: setting a member that exists
// replaces its value in place and a new member goes last; removing one moves
// the object's last member into its place (nlohmann's `erase` shifts every
// later member instead). A value that is not an object becomes one for `set`;
// `swap_remove` gives nothing for it, or for a key it does not hold.
Value& set(Value& object, std::string_view key, Value value);
std::optional<Value> swap_remove(Value& object, std::string_view key);

}  // namespace vorn_base::json
