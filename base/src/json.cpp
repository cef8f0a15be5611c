/*
 * Reads JSON text into a Value tree and writes such trees back, both with an explicit stack
 * instead of recursion. The reader makes one pass: its main loop takes scalars and opens
 * containers, and a finished value goes into the innermost open frame, which becomes a value
 * itself when its bracket closes. The first problem is stored as an offset; line and column are
 * worked out from it on failure. Numbers the binary types cannot carry may be held as text, which
 * the writer puts out unchanged. The lookups give an empty result for a missing key or a wrong
 * type.
 */
#include "base/src/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/number_text.h"

namespace vorn_base::json {
namespace {

using namespace std::string_view_literals;
using Array = Value::array_t;
using Object = Value::object_t;

unsigned byte_at(const char* p) { return static_cast<unsigned char>(*p); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the lowest `digits` hex digits, highest first and padded with zeros: 0xE9 with 4 digits
// starts at shift 12 and gives 00E9.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
}

// "U+00E9": at least four hex digits.
std::string code_point_name(std::uint32_t cp) {
  std::string s = "U+";
  append_hex(s, cp, cp > 0xFFFF ? (cp > 0xFFFFF ? 6 : 5) : 4);
  return s;
}

// Expects a scalar value up to U+10FFFF; the caller has already joined surrogates. U+00E9 takes
// the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-8 sequence starting with a byte of 0x80 or above: its length, 0 when
// it is not well-formed (overlong forms, encoded surrogates and values past
// U+10FFFF included), or `cut_short` when the text ends inside a sequence that
// was well-formed so far.
constexpr int cut_short = -1;
int utf8_sequence(const char* p, const char* end, std::uint32_t* cp = nullptr) {
  const unsigned b0 = byte_at(p);
  // The range allowed for the next byte. The first byte may narrow it for the second: after E0 it
  // starts at A0, which rules out overlong forms, and after ED it ends at 9F, which rules out the
  // surrogates. The loop widens it again for the bytes that follow.
  unsigned lo = 0x80, hi = 0xBF;
  int length;
  std::uint32_t value;
  // C0 and C1 could begin nothing but overlong forms of ASCII, so the range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    // Checked byte by byte, so E2 at the end of the text is cut short, while E2 followed by 41 is
    // malformed.
    if (p + i == end) return cut_short;
    const unsigned b = byte_at(p + i);
    if (b < lo || b > hi) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  if (cp) *cp = value;
  return length;
}

// Bytes a string holds as they are when reading: not a quote, a backslash, a
// control character or the start of a multi-byte sequence.
constexpr std::array<bool, 256> plain_bytes = [] {
  std::array<bool, 256> t{};
  // DEL (0x7F) counts as plain; JSON forbids raw control characters below 0x20 only.
  for (unsigned b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

// Members of an object are checked for repeats by scanning while the object is
// small, and through an open-addressing table of their positions once it grows,
// so that reading an object stays linear in its size.
constexpr std::size_t scanned_keys = 8;

// Every step can be undone (a shift-xor, or a product with an odd constant), so different inputs
// never meet in one output; the steps spread each input bit over the word, including the top bits
// that choose a slot.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// Seeded once per process, so that a document cannot be written to make its
// keys collide.
std::uint64_t key_seed() {
  static const int anchor = 0;
  static const std::uint64_t seed =
      mix(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor)));
  return seed;
}

// Takes eight bytes at a time and pads the rest with zeros. Starting from the length keeps keys
// apart that differ only in trailing zero bytes, such as "a" and "a" followed by NUL.
std::uint64_t hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = seed ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w);
  }
  std::uint64_t w = 0;
  if (n) std::memcpy(&w, p, n);
  return mix(h ^ w);
}

// One open array or object while reading. Frames are kept and reused by depth.
struct Frame {
  bool object = false;
  // An array's elements go straight into the value it becomes.
  Array elements;
  // An object's members are gathered here, in a buffer reused by every object
  // at this depth, and moved into an exactly sized map when it closes: growing
  // the map itself would copy every member value, since its keys are const.
  std::vector<std::pair<std::string, Value>> members;
  std::string key;  // the member whose value is being read
  // The table: slot = (hash's high half << 32) | (position + 1), 0 when empty.
  // A slot's place is taken from the hash's top bits, so that a larger table
  // is filled from the slots alone, without hashing the keys again.
  std::vector<std::uint64_t> slots;
  // Holds the old table while a larger one is filled. The two vectors are swapped, so their
  // storage is reused.
  std::vector<std::uint64_t> spare;
  int shift = 0;  // 64 - log2(slot count); 0 while members are scanned

  // Clearing keeps the buffers' capacity for the next container at this depth. The old slots may
  // stay, since a shift of 0 makes add_key build the table anew before looking at it.
  void open(bool is_object) {
    object = is_object;
    elements.clear();
    members.clear();
    shift = 0;
  }

  // Linear probing: from the slot named by the top bits to the next empty one, wrapping at the
  // end. The slot count must be a power of two for the mask, and at least one slot must be empty
  // or the search would not end.
  void place(std::uint64_t slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(slot >> shift);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }

  static std::uint64_t slot_of(std::uint64_t h, std::size_t position) {
    // The position is stored plus one so that no used slot is 0. It must fit in the low 32 bits,
    // or it would spill into the hash half.
    return (h & 0xFFFFFFFF00000000ull) | (position + 1);
  }

  // Whether `key` is new in this object; a new key is recorded as the next member.
  bool add_key(std::uint64_t seed) {
    // The key is not appended here but by add(), together with its value. The position noted for
    // it is right only because one add() follows before the next key.
    const std::size_t n = members.size();
    if (n < scanned_keys) {
      for (const auto& m : members) {
        if (m.first == key) return false;
      }
      return true;
    }
    // The ninth member switches from scanning to the table, so the eight before it are entered
    // first.
    if (shift == 0) {
      constexpr int first_bits = 5;  // 32 slots for the first 9 to 16 keys
      slots.assign(std::size_t{1} << first_bits, 0);
      shift = 64 - first_bits;
      for (std::size_t i = 0; i < n; ++i) place(slot_of(hash_key(members[i].first, seed), i));
    } else if (2 * (n + 1) > slots.size()) {
      // Keeps the table at most half full. The 17th key finds 2 * 17 > 32, so 64 slots are laid
      // out and the shift falls from 59 to 58, taking one more hash bit. Doubling once is enough,
      // as members come one at a time.
      std::swap(slots, spare);
      slots.assign(2 * spare.size(), 0);
      --shift;
      for (const std::uint64_t slot : spare) {
        if (slot != 0) place(slot);
      }
    }
    const std::uint64_t h = hash_key(key, seed);
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    const std::size_t mask = slots.size() - 1;
    // The walk ends at an empty slot, which the half-full limit guarantees.
    for (std::size_t i = static_cast<std::size_t>(h >> shift); slots[i] != 0; i = (i + 1) & mask) {
      // The hash halves are compared first, so strings are compared only on a likely match; equal
      // halves alone prove nothing.
      if ((slots[i] & 0xFFFFFFFF00000000ull) == tag && members[(slots[i] & 0xFFFFFFFFu) - 1].first == key) {
        return false;
      }
    }
    place(slot_of(h, n));
    return true;
  }

  // For an object, the key read last is moved out along with the value, so each value needs its
  // own read_key before it.
  void add(Value&& v) {
    if (object) {
      members.emplace_back(std::move(key), std::move(v));
    } else {
      elements.push_back(std::move(v));
    }
  }

  // The finished container.
  Value take() {
    if (!object) {
      Value v = Value::array();
      // The swap hands over the elements without copying and leaves the frame with the new array's
      // empty storage.
      v.get_ptr<Array*>()->swap(elements);
      return v;
    }
    Value v = Value::object();
    Object& o = *v.get_ptr<Object*>();
    o.reserve(members.size());
    // The vector's own emplace_back: the keys are known to be distinct, and the
    // map's emplace would search for each one.
    for (auto& [k, m] : members) o.Object::Container::emplace_back(std::move(k), std::move(m));
    members.clear();
    return v;
  }
};

// Bytes that need an escape when written.
constexpr std::array<bool, 256> escaped_bytes = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 0x20; ++b) t[b] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Copies stretches that need no escape in one piece; `run` marks where the pending stretch begins.
// Bytes from 0x80 up go out as they are, without a UTF-8 check.
void write_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned b = byte_at(p);
    if (!escaped_bytes[b]) continue;
    out.append(run, p);
    run = p + 1;
    switch (b) {
      case '"': out += "\\\""sv; break;
      case '\\': out += "\\\\"sv; break;
      case '\n': out += "\\n"sv; break;
      case '\r': out += "\\r"sv; break;
      case '\t': out += "\\t"sv; break;
      case '\b': out += "\\b"sv; break;
      case '\f': out += "\\f"sv; break;
      default:
        out += "\\u00"sv;
        out += hex[b >> 4];
        out += hex[b & 15];
    }
  }
  out.append(run, end);
  out += '"';
}

// Numbers held as their text are binary values of this subtype, which no
// document read from text can hold otherwise.
constexpr std::uint64_t exact_number_subtype = 0x4e;

// A JSON number's value as sign, significant digits and exponent, so that
// two spellings of one value compare equal: "-12.50e1" and "-125.0" both
// give "-125e0".
std::string decimal_value(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') {
    out += '-';
    ++at;
  }
  // Digits are gathered without the point, and each one after it lowers the exponent. "0.00100"
  // gives 000100 with exponent -5; trimming the two trailing zeros raises that to -3, so the
  // result is "1e-3".
  std::string digits;
  std::int64_t exponent = 0;
  bool fraction = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    if (text[at] == '.') {
      fraction = true;
      continue;
    }
    digits += text[at];
    if (fraction) --exponent;
  }
  if (at < text.size()) {
    ++at;
    bool down = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) down = text[at++] == '-';
    // The loop stops by 9999999999 at the latest, so neither this nor the sum with the exponent
    // overflows 64 bits.
    std::int64_t e = 0;
    // Past a billion the double has long overflowed or vanished.
    for (; at < text.size() && e < 1'000'000'000; ++at) e = e * 10 + (text[at] - '0');
    exponent += down ? -e : e;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // Every spelling of zero ends here whatever its exponent, but the sign stays: "-0.0" gives "-0"
  // and "0e5" gives "0".
  if (first == std::string::npos) return out + "0";
  std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  return out + digits.substr(first, last - first + 1) + "e" + std::to_string(exponent);
}

// Serves one run over text it does not own, which must outlive it. `p_` is the next byte to read;
// the reading functions move it forward and, on a problem, record the error and return false,
// which the caller must pass on at once.
class Reader {
 public:
  Reader(std::string_view text, Repeats repeats, Numbers numbers)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        keep_repeats_(repeats == Repeats::keep),
        exact_numbers_(numbers == Numbers::exact) {}

  std::expected<Value, ParseError> run() {
    // A byte order mark is skipped and left out of the column count, though the error offset still
    // includes it.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      p_ += 3;
      bom_ = 3;
    }
    skip_space();
    if (p_ == end_) return error_at_end("the text is empty");
    std::size_t depth = 0;  // frames_[0, depth) are open
    Value value;
    for (;;) {
      // A value starts at p_.
      bool complete = true;
      if (p_ == end_) return error_at_end("the text ends early (expected a value)");
      const char c = *p_;
      if (c == '[' || c == '{') {
        // Checked before a frame is opened, so the document cannot make the stack of frames grow
        // past this limit.
        if (depth == max_depth) {
          return error_at(p_, "nesting deeper than " + std::to_string(max_depth) + " levels");
        }
        if (depth == frames_.size()) {
          if (frames_.empty()) frames_.reserve(64);
          frames_.emplace_back();
        }
        // The reference is taken after the vector has grown, since growth moves the frames.
        // Nothing adds a frame while it is in use.
        Frame& f = frames_[depth++];
        f.open(c == '{');
        ++p_;
        skip_space();
        // An empty container has to close here: past this point an array expects a value and an
        // object a key.
        if (p_ != end_ && *p_ == (f.object ? '}' : ']')) {
          ++p_;
          value = f.take();
          --depth;
        } else {
          complete = false;
          if (f.object && !read_key(f, "a key or '}'")) return fail();
        }
      } else if (!read_scalar(value)) {
        return fail();
      }
      // Goes back for the first element or member value. In {"a":[1]} this happens after the key
      // and after '['; then 1 completes, and the inner loop closes the array, adds it to the
      // object under "a", closes that and finishes.
      if (!complete) continue;
      // `value` is complete: hand it to the open containers, closing those
      // that end after it.
      for (;;) {
        if (depth == 0) return finish(std::move(value));
        Frame& f = frames_[depth - 1];
        f.add(std::move(value));
        skip_space();
        const char* expected = f.object ? "',' or '}'" : "',' or ']'";
        if (p_ == end_) return error_at_end(std::string("the text ends early (expected ") + expected + ")");
        if (*p_ == ',') {
          ++p_;
          skip_space();
          // A key must follow the comma, so {"a":1,} is refused here. For an array the outer loop
          // asks for a value and refuses [1,] there.
          if (f.object && !read_key(f, "a key")) return fail();
          break;
        }
        if (*p_ != (f.object ? '}' : ']')) return error_at(p_, "unexpected " + describe(p_) + ", expected " + expected);
        ++p_;
        // The closed container becomes the value that the next turn hands to its parent. The frame
        // stays in the vector for the next container at this depth.
        value = f.take();
        --depth;
      }
    }
  }

 private:
  // Only space may follow the root value; "1 2" is refused at the 2.
  std::expected<Value, ParseError> finish(Value&& root) {
    skip_space();
    if (p_ != end_) return error_at(p_, "unexpected " + describe(p_) + " after the document");
    return std::move(root);
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // How a byte that does not belong is named in messages.
  std::string describe(const char* p) const {
    const unsigned b = byte_at(p);
    if (b > 0x20 && b < 0x7F) return std::string("'") + static_cast<char>(b) + "'";
    if (b < 0x80) return "character " + code_point_name(b);
    std::uint32_t cp = 0;
    // A well-formed character is named by its code point. A malformed or cut-off sequence has
    // none, so its first byte is shown instead.
    if (utf8_sequence(p, end_, &cp) > 0) return "character " + code_point_name(cp);
    std::string s = "byte 0x";
    append_hex(s, b, 2);
    return s;
  }

  // Reports the first problem; the reading functions return false after it.
  bool set_error(const char* at, std::string reason, bool ended_early) {
    error_.offset = static_cast<std::size_t>(at - begin_);
    error_.ended_early = ended_early;
    error_.message = std::move(reason);
    return false;
  }
  bool flag(const char* at, std::string reason) { return set_error(at, std::move(reason), false); }
  bool flag_end(std::string reason) { return set_error(end_, std::move(reason), true); }

  std::unexpected<ParseError> fail() {
    // Line and column are counted only when there is an error to report.
    const char* at = begin_ + error_.offset;
    const char* line_start = begin_ + bom_;
    std::size_t line = 1;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    std::size_t column = 1;
    // Counts characters rather than bytes by passing over UTF-8 continuation bytes: after "é" (C3
    // A9) at the start of a line the column is 2.
    for (const char* q = line_start; q < at; ++q) column += (byte_at(q) & 0xC0) != 0x80;
    error_.line = line;
    error_.column = column;
    error_.message += " at line " + std::to_string(line) + ", column " + std::to_string(column);
    return std::unexpected(std::move(error_));
  }
  std::unexpected<ParseError> error_at(const char* at, std::string reason) {
    flag(at, std::move(reason));
    return fail();
  }
  std::unexpected<ParseError> error_at_end(std::string reason) {
    flag_end(std::move(reason));
    return fail();
  }

  // A key, its colon and the space before the value.
  bool read_key(Frame& f, const char* expected) {
    if (p_ == end_) return flag_end(std::string("the text ends early (expected ") + expected + ")");
    if (*p_ != '"') return flag(p_, "unexpected " + describe(p_) + ", expected " + expected);
    const char* at = p_;
    // The string was moved from when the last member was added, so its content is not to be relied
    // on.
    f.key.clear();
    if (!read_string(f.key)) return false;
    // add_key runs in both modes and must come first in the condition, as it keeps the key table
    // up to date. When repeats are kept, the second member is gathered like any other; otherwise
    // the error points at the opening quote of the repeated key.
    if (!f.add_key(seed_) && !keep_repeats_) {
      std::string reason = "duplicate key ";
      write_quoted(reason, f.key);
      return flag(at, std::move(reason));
    }
    skip_space();
    if (p_ == end_) return flag_end("the text ends early (expected ':')");
    if (*p_ != ':') return flag(p_, "unexpected " + describe(p_) + ", expected ':'");
    ++p_;
    skip_space();
    return true;
  }

  // Chooses by the first byte, which must exist: the caller has ruled out the end of the text.
  bool read_scalar(Value& out) {
    switch (*p_) {
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return read_word("true", Value(true), out);
      case 'f': return read_word("false", Value(false), out);
      case 'n': return read_word("null", Value(nullptr), out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return read_number(out);
        return flag(p_, "unexpected " + describe(p_) + ", expected a value");
    }
  }

  // Compares byte by byte so that "nul" at the end counts as ended early, while "nulx" is an error
  // at the x. What follows the word is left to the caller: "truex" passes here and fails on the x
  // there.
  bool read_word(std::string_view word, Value v, Value& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ == end_) return flag_end("the text ends early (expected '" + std::string(word) + "')");
      if (*p_ != word[i]) return flag(p_, "unexpected " + describe(p_) + ", expected '" + std::string(word) + "'");
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  // p_ is at the opening quote.
  bool read_string(std::string& out) {
    ++p_;
    // Start of the bytes checked but not yet copied. They are appended in one piece at a quote or
    // an escape, so multi-byte characters need no copy of their own.
    const char* run = p_;
    for (;;) {
      while (p_ != end_ && plain_bytes[byte_at(p_)]) ++p_;
      if (p_ == end_) return flag_end("the text ends early inside a string");
      const unsigned b = byte_at(p_);
      if (b == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (b == '\\') {
        out.append(run, p_);
        if (!read_escape(out)) return false;
        run = p_;
        continue;
      }
      if (b < 0x20) {
        return flag(p_, "control character " + code_point_name(b) + " in a string (write it as an escape)");
      }
      // Only bytes from 0x80 up get this far, as utf8_sequence expects.
      const int n = utf8_sequence(p_, end_);
      if (n == cut_short) return flag_end("the text ends early inside a string");
      if (n == 0) return flag(p_, "invalid UTF-8 in a string");
      p_ += n;
    }
  }

  // Reads exactly four hex digits of either case, so 00e9 gives 233. On a wrong digit `p_` stays
  // on it for the message.
  bool read_hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return flag_end("the text ends early inside a string");
      const char c = *p_;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return flag(p_, "unexpected " + describe(p_) + " in a \\u escape, expected a hex digit");
      }
      v = v * 16 + d;
    }
    return true;
  }

  // p_ is at the backslash.
  bool read_escape(std::string& out) {
    const char* at = p_;
    ++p_;
    if (p_ == end_) return flag_end("the text ends early inside a string");
    char plain = 0;
    switch (*p_) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return flag(p_, "invalid escape: " + describe(p_) + " after a backslash in a string");
    }
    ++p_;
    if (plain) {
      out += plain;
      return true;
    }
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const auto unpaired = [&] {
        return flag(at, "unpaired surrogate \\u" + code_point_name(cp).substr(2) + " in a string");
      };
      if (cp >= 0xDC00) return unpaired();
      // A high surrogate needs a low one in the next escape.
      if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) return flag_end("the text ends early inside a string");
      // Both bytes can be read: the line above has ruled out the end of the text, and a backslash
      // as its last byte.
      if (p_[0] != '\\' || p_[1] != 'u') return unpaired();
      p_ += 2;
      std::uint32_t low;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return unpaired();
      // Each half carries ten bits: D834 and DD1E give 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool expect_digit() {
    if (p_ == end_) return flag_end("the text ends early inside a number (expected a digit)");
    if (!is_digit(*p_)) return flag(p_, "unexpected " + describe(p_) + " in a number, expected a digit");
    return true;
  }

  // Walks the JSON grammar first and converts afterwards, because from_chars accepts spellings
  // that JSON refuses, such as a leading zero. A point or an exponent makes the value a double, so
  // 1 is an integer while 1.0 and 1e0 are not.
  bool read_number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!expect_digit()) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
      // Only a digit is refused after a leading 0; "0", "0.5" and "0e1" go on.
      if (p_ != end_ && is_digit(*p_)) return flag(p_, "a number may not start with a leading zero");
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* integer_end = p_;
    bool decimal = false;
    if (p_ != end_ && *p_ == '.') {
      decimal = true;
      ++p_;
      if (!expect_digit()) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const char* exponent = nullptr;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      decimal = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      exponent = p_;
      if (!expect_digit()) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!decimal) return integer(start, digits, integer_end, negative, out);

    double d = 0.0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    // Exact reading keeps the double only when its written text has the same value. 1.50 passes,
    // but 1.00000000000000001 becomes 1.0, which has lost the last digit, so the text is held
    // instead. A number out of range, such as 1e400, is held too.
    if (exact_numbers_ && (ec == std::errc::result_out_of_range || (ec == std::errc() && !written_back(start, d)))) {
      out = held_as_written(start);
      return true;
    }
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports too large and too small alike and leaves `d` unchanged, so the text
      // decides: 1e400 becomes infinity and 1e-400 becomes 0.
      d = overflows(digits, integer_end, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    } else if (ec != std::errc() || end != p_) {
      return flag(start, "unreadable number");  // the grammar above admits only what from_chars reads
    }
    out = d;
    return true;
  }

  // A decimal that does not fit a double: whether it is too large (rather than
  // too small), from where its first significant digit stands.
  bool overflows(const char* digits, const char* integer_end, const char* exponent) const {
    // The place of the first significant digit relative to the point. 1e400 gives 1 + 400 = 401,
    // too large; 0.001e-400 gives -2 - 400 = -402, too small. The sign is enough, because a value
    // outside the range of double lies far from 1.
    std::int64_t magnitude;
    if (*digits != '0') {
      magnitude = integer_end - digits;
    } else {
      const char* q = integer_end + 1;  // past the point; the value is not 0
      while (q != p_ && *q == '0') ++q;
      magnitude = -(q - (integer_end + 1));
    }
    if (exponent) {
      // `exponent` points at the first exponent digit, so the byte before it is the sign, or the e
      // when there is none.
      const bool down = exponent[-1] == '-';
      std::int64_t e = 0;
      for (const char* q = exponent; q != p_ && e < 1'000'000'000; ++q) e = e * 10 + (*q - '0');
      magnitude += down ? -e : e;
    }
    return magnitude > 0;
  }

  bool integer(const char* start, const char* digits, const char* end, bool negative, Value& out) {
    std::uint64_t m = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const char* q = digits; q != end; ++q) {
      const auto d = static_cast<std::uint64_t>(*q - '0');
      // Tests before multiplying, so `m` cannot wrap. At m = 1844674407370955161 a last digit of 5
      // still fits, as (most - 5) / 10 is exactly m; with 6 the quotient is one less and the
      // number is out of range.
      if (m > (most - d) / 10) return exact_numbers_ ? held(start, out) : out_of_range(start);
      m = m * 10 + d;
    }
    // Numbers without a minus sign are stored as unsigned and those with one as signed, so readers
    // of integers must handle both kinds.
    if (!negative) {
      out = m;
      return true;
    }
    constexpr std::uint64_t least_magnitude = std::uint64_t{1} << 63;
    if (m > least_magnitude) return exact_numbers_ ? held(start, out) : out_of_range(start);
    // Negates m - 1 and then subtracts 1, because 2^63 itself does not fit a signed integer: its m
    // - 1 is 9223372036854775807, which ends as -9223372036854775808.
    out = m == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(m - 1) - 1;
    return true;
  }

  // Whether the writer's text for `d` is the value the text from `start`
  // wrote (its spelling may differ: 1.50 and 1.5, 1E2 and 100.0).
  bool written_back(const char* start, double d) const {
    // Both texts go through decimal_value, so digits and scale are compared rather than
    // characters.
    std::string again;
    append_f64(again, d);
    return decimal_value(std::string_view(start, static_cast<std::size_t>(p_ - start))) == decimal_value(again);
  }

  // Takes the text from `start` up to `p_`, so it must be called while `p_` stands just past the
  // number.
  Value held_as_written(const char* start) const {
    return Value::binary(std::vector<std::uint8_t>(start, p_), exact_number_subtype);
  }

  bool held(const char* start, Value& out) const {
    out = held_as_written(start);
    return true;
  }

  bool out_of_range(const char* start) {
    return flag(start, "integer outside the 64-bit range (-9223372036854775808 to 18446744073709551615)");
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // Length of the byte order mark, 0 or 3.
  std::size_t bom_ = 0;
  std::uint64_t seed_ = key_seed();
  bool keep_repeats_ = false;
  bool exact_numbers_ = false;
  // Grows to the deepest nesting met so far. Entries past the current depth are closed and keep
  // their buffers.
  std::vector<Frame> frames_;
  // Filled by set_error with offset and reason; fail() adds line and column and moves it out.
  ParseError error_;
};

void write_scalar(std::string& out, const Value& v) {
  // Large enough for the longest 64-bit integers, which take 20 characters with the sign, so
  // to_chars cannot run out of room.
  char digits[24];
  switch (v.type()) {
    case Kind::boolean: out += v.get<bool>() ? "true"sv : "false"sv; return;
    case Kind::number_integer: {
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>());
      (void)ec;
      out.append(digits, end);
      return;
    }
    case Kind::number_unsigned: {
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>());
      (void)ec;
      out.append(digits, end);
      return;
    }
    case Kind::number_float: {
      const double d = v.get<double>();
      // JSON has no text for infinity or NaN. A number that overflowed to infinity in reading is
      // therefore written as null.
      if (!std::isfinite(d)) {
        out += "null"sv;
      } else {
        append_f64(out, d);
      }
      return;
    }
    case Kind::string: write_quoted(out, v.get_ref<const std::string&>()); return;
    case Kind::binary:
      if (const auto text = exact_number(v)) {
        // A number held as text goes out exactly as it was read; other binary values have no JSON
        // form.
        out += *text;
        return;
      }
      out += "null"sv;
      return;
    default: out += "null"sv; return;  // null, and the kinds JSON has no text for
  }
}

// Iterative, so that the depth of a value built in code cannot exhaust the stack.
void write(std::string& out, const Value& root, bool pretty) {
  // A container whose bracket is written but not yet closed, and the index of its next element. It
  // points into the tree, which must not change during writing.
  struct Open {
    const Value* value;
    std::size_t next;
  };
  std::vector<Open> open;
  const auto newline = [&] {
    if (!pretty) return;
    out += '\n';
    // Two spaces for each container still open, so the order of this call and of pushes and pops
    // sets the indentation.
    out.append(2 * open.size(), ' ');
  };
  const auto start = [&](const Value& v) {
    if (!v.is_array() && !v.is_object()) {
      write_scalar(out, v);
    } else if (v.empty()) {
      out += v.is_array() ? "[]"sv : "{}"sv;
    } else {
      out += v.is_array() ? '[' : '{';
      open.push_back({&v, 0});
    }
  };
  start(root);
  while (!open.empty()) {
    const Value& v = *open.back().value;
    // Advanced before the element is started, since start() may push and move the entries of
    // `open`. `v` stays good because it refers to the tree, not to the entry.
    const std::size_t i = open.back().next++;
    const bool array = v.is_array();
    if (i == v.size()) {
      // Popped before the line break, so the closing bracket lines up with the line that opened
      // it.
      open.pop_back();
      newline();
      out += array ? ']' : '}';
      continue;
    }
    if (i > 0) out += ',';
    newline();
    if (array) {
      start(v.get_ref<const Array&>()[i]);
    } else {
      // Viewed as the underlying sequence, the object gives members by position, so they come out
      // in stored order and repeated keys are all written.
      const auto& [key, member] = static_cast<const Object::Container&>(v.get_ref<const Object&>())[i];
      write_quoted(out, key);
      out += pretty ? ": "sv : ":"sv;
      start(member);
    }
  }
}

}  // namespace

std::expected<Value, ParseError> parse_detailed(std::string_view text, Repeats repeats, Numbers numbers) {
  return Reader(text, repeats, numbers).run();
}

// Keeps only the message, which already names line and column.
std::expected<Value, std::string> parse(std::string_view text, Repeats repeats, Numbers numbers) {
  auto v = parse_detailed(text, repeats, numbers);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}

// The view points into the value's own bytes and lasts only while the value is left unchanged.
std::optional<std::string_view> exact_number(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != exact_number_subtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool repeats_a_key(const Value& object) {
  if (!object.is_object()) return false;
  const auto& members = static_cast<const Object::Container&>(object.get_ref<const Object&>());
  const std::size_t n = members.size();
  // Up to 16 members are compared pair by pair, at most 120 comparisons, with no allocation.
  if (n <= 2 * scanned_keys) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].first == members[j].first) return true;
      }
    }
    return false;
  }
  // Sorting brings equal keys side by side. Views are sorted, so no key is copied and the object
  // keeps its order.
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (const auto& m : members) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

void append_quoted(std::string& out, std::string_view text) { write_quoted(out, text); }

std::string dump(const Value& value) {
  std::string out;
  write(out, value, false);
  return out;
}

std::string dump_pretty(const Value& value) {
  std::string out;
  write(out, value, true);
  return out;
}

// The pointer leads into `object` and is null both when the key is missing and when `object` is no
// object.
const Value* find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Integers are converted as well, and beyond 2^53 they may be rounded. A number held as text is
// binary and gives nothing.
std::optional<double> as_f64(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::int64_t> as_i64(const Value& v) {
  // Tested first because is_number_integer is true for unsigned values too. A value past
  // 9223372036854775807 gives nothing instead of wrapping to a negative one; doubles give nothing
  // even when whole.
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
    // Reached by values stored as signed; a negative one has no unsigned form.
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
  // The view refers to the string inside `v` and must not outlive it.
  return std::string_view(v.get_ref<const std::string&>());
}

const Value* find_object(const Value& object, std::string_view key) {
  const Value* v = find(object, key);
  return v && v->is_object() ? v : nullptr;
}

const Value* find_array(const Value& object, std::string_view key) {
  const Value* v = find(object, key);
  return v && v->is_array() ? v : nullptr;
}

namespace {

// Joins a lookup with one of the as_ readers. A missing key and a value of the wrong type both
// give nullopt, so callers that must tell them apart need find().
template <typename Read>
auto find_as(const Value& object, std::string_view key, Read read) -> decltype(read(object)) {
  const Value* v = find(object, key);
  if (!v) return std::nullopt;
  return read(*v);
}

}  // namespace

std::optional<double> find_f64(const Value& object, std::string_view key) { return find_as(object, key, as_f64); }
std::optional<std::int64_t> find_i64(const Value& object, std::string_view key) {
  return find_as(object, key, as_i64);
}
std::optional<std::uint64_t> find_u64(const Value& object, std::string_view key) {
  return find_as(object, key, as_u64);
}
std::optional<bool> find_bool(const Value& object, std::string_view key) { return find_as(object, key, as_bool); }
std::optional<std::string_view> find_str(const Value& object, std::string_view key) {
  return find_as(object, key, as_str);
}

bool is_object(const Value& v) { return v.is_object(); }
bool is_array(const Value& v) { return v.is_array(); }
bool is_null(const Value& v) { return v.is_null(); }
// True for signed and unsigned integers alike. A whole number read with a point, such as 2.0, is a
// decimal.
bool is_integer(const Value& v) { return v.is_number_integer(); }
bool is_decimal(const Value& v) { return v.is_number_float(); }

bool same(const Value& a, const Value& b) {
  // Integers compare by value across both storage kinds: a 5 stored as signed equals a 5 stored as
  // unsigned. An integer and a double never compare equal here, so 1 and 1.0 differ.
  if (a.is_number_integer() && b.is_number_integer()) {
    const bool a_signed = !a.is_number_unsigned();
    const bool b_signed = !b.is_number_unsigned();
    if (a_signed && b_signed) return a.get<std::int64_t>() == b.get<std::int64_t>();
    if (!a_signed && !b_signed) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    const std::int64_t s = a_signed ? a.get<std::int64_t>() : b.get<std::int64_t>();
    const std::uint64_t u = a_signed ? b.get<std::uint64_t>() : a.get<std::uint64_t>();
    // The sign is tested before the cast, or -1 would turn into 18446744073709551615 and match it.
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Kind::object: {
      // With equal sizes and distinct keys, finding every member of `a` in `b` is enough; the
      // order of members does not count.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto there = b.find(key);
        if (there == b.end() || !same(value, *there)) return false;
      }
      return true;
    }
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      // Numbers held as text are compared as bytes here, so they are equal only when spelled
      // alike.
      return a == b;
  }
}

// A value that is not an object is replaced by an empty one, losing what it held. An existing
// member keeps its place and gets the new value. The reference returned points into the object and
// may not survive a later insertion or removal.
Value& set(Value& object, std::string_view key, Value value) {
  if (!object.is_object()) object = Value::object();
  Value& member = object[std::string(key)];
  member = std::move(value);
  return member;
}

// Fills the gap with the last member instead of moving all that follow, so the order changes:
// removing b from a, b, c, d leaves a, d, c.
std::optional<Value> swap_remove(Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto& members = object.get_ref<Value::object_t&>();
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
  if (it == members.end()) return std::nullopt;
  // Taken out first, because the slot is rebuilt or dropped below.
  Value taken = std::move(it->second);
  if (auto last = std::prev(members.end()); it != last) {
    // The key is const inside the pair, so the slot is rebuilt from the last one.
    using Member = Value::object_t::value_type;
    it->~Member();
    new (&*it) Member(std::move(*last));
  }
  // Drops the last slot, which is either the member moved into the gap or the removed one itself.
  members.pop_back();
  return taken;
}

}  // namespace vorn_base::json
