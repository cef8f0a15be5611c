/*
 * Reads TOML text in one pass and yields both a tree of nodes and flat lists of pairs, sections
 * and inline tables, whose spans are byte offsets into the copied text. parse checks the encoding,
 * copies the text and runs Parser on the copy; Parser takes the lines in turn, and a header picks
 * the table that the key lines after it fill. A breach of the grammar throws Failed, which parse
 * turns into an empty result, so a caller gets a whole document or nothing. quoted goes the other
 * way and writes a string as TOML.
 */
#include "desktop/src/assistant/codex/toml.h"

#include <cstdint>
#include <limits>

#include "base/src/unicode.h"

namespace vorn_desktop::assistant::codex::toml {
namespace {

// Nesting of arrays and inline tables beyond this is refused, so no file can
// exhaust the reader's stack.
constexpr int max_depth = 256;

// Thrown by Parser::fail at any depth and caught in parse. It carries no position or reason, so a
// caller learns only that the text was refused.
struct Failed {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The characters of an unquoted key. bare_value adds '+', '.' and ':' to them for numbers and
// dates, so a change here affects both.
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

void append_scalar(std::string& out, std::uint32_t c) { vorn_base::unicode::append_utf8(out, static_cast<char32_t>(c)); }

// 1900 is no leap year (divisible by 100 but not by 400); 2000 is one.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// s_ is a view of doc.text, so the text must be set before the parser is made and must not change
// while it runs.
class Parser {
 public:
  explicit Parser(Document& doc) : doc_(doc), s_(doc.text) {}

  void document() {
    current_ = &doc_.root;
    current_path_.clear();
    while (true) {
      skip_space();
      if (at_end()) break;
      // Taken before the line is read, because a value over several lines moves line_start_ on. It
      // lies before any indentation, so the line's span includes that too.
      const std::size_t line_begin = line_start_;
      const char c = s_[i_];
      if (c == '#') {
        comment();
        end_of_line();
      } else if (c == '\n' || c == '\r') {
        newline();
      } else if (c == '[') {
        header(line_begin);
      } else {
        key_value_line(line_begin);
      }
    }
    if (!doc_.sections.empty()) doc_.sections.back().end = s_.size();
  }

 private:
  Document& doc_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_start_ = 0;
  // The table that key lines go into; the root until the first header. A raw pointer holds because
  // nodes below the root are owned through unique_ptr and stay put when their parent's vectors
  // grow.
  Node* current_ = nullptr;
  Path current_path_;
  // Index in doc_.sections of the header being filled, -1 before the first. walk_dotted uses it to
  // tell whether a dotted table was made under this same header.
  int section_ = -1;
  // Arrays and inline tables open around the current position. Only a finished one counts it down;
  // a failure abandons the whole parse, so nothing has to be restored.
  int depth_ = 0;

  [[noreturn]] static void fail() { throw Failed{}; }
  bool at_end() const { return i_ >= s_.size(); }
  // Past the end this gives '\0', which no caller accepts as syntax, so looking a few characters
  // ahead needs no bounds check of its own.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void skip_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void newline() {
    if (peek() == '\n') {
      ++i_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
    } else {
      // A carriage return without a line feed is no line ending. Text left over after a value, as
      // in a = 1 b, also ends up here.
      fail();
    }
    line_start_ = i_;
  }

  void comment() {
    ++i_;  // '#'
    while (!at_end() && s_[i_] != '\n') {
      const auto c = static_cast<unsigned char>(s_[i_]);
      // Stops before the line ending, so that newline can consume it and record where the next
      // line starts. A lone carriage return goes on to the control character test and is refused.
      if (c == '\r' && peek(1) == '\n') break;
      if ((c < 0x20 && c != '\t') || c == 0x7f) fail();
      ++i_;
    }
  }

  // After a key-value pair or a header: space, a comment, then the line's
  // end or the file's.
  void end_of_line() {
    skip_space();
    if (peek() == '#') comment();
    if (at_end()) return;
    newline();
  }

  // Spaces, line endings and comments, as arrays allow between values.
  void skip_blank() {
    for (;;) {
      skip_space();
      if (peek() == '#') {
        comment();
        continue;
      }
      if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
        newline();
        continue;
      }
      return;
    }
  }

  std::string simple_key() {
    const char c = peek();
    if (c == '"') {
      // Two quotes alone are an empty key, which is allowed; three would open a multi-line string,
      // which cannot be a key.
      if (peek(1) == '"' && peek(2) == '"') fail();
      return basic_string();
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') fail();
      return literal_string();
    }
    const std::size_t from = i_;
    while (!at_end() && is_bare(s_[i_])) ++i_;
    if (i_ == from) fail();
    return std::string(s_.substr(from, i_ - from));
  }

  Path key() {
    Path parts;
    parts.push_back(simple_key());
    for (;;) {
      const std::size_t save = i_;
      skip_space();
      if (peek() != '.') {
        // Gives back the spaces passed in search of a dot, so the key ends at its last part.
        i_ = save;
        return parts;
      }
      ++i_;
      skip_space();
      parts.push_back(simple_key());
    }
  }

  // ---- strings

  void check_char(unsigned char c, bool multiline) {
    if (c == '\t') return;
    if (multiline && c == '\n') return;
    if (c < 0x20 || c == 0x7f) fail();
  }

  std::string basic_string() {
    ++i_;
    std::string out;
    for (;;) {
      if (at_end()) fail();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      check_char(static_cast<unsigned char>(c), false);
      out += c;
      ++i_;
    }
  }

  void escape(std::string& out) {
    ++i_;  // '\'
    if (at_end()) fail();
    const char e = s_[i_++];
    switch (e) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        const int digits = e == 'u' ? 4 : 8;
        std::uint32_t value = 0;
        for (int k = 0; k < digits; ++k) {
          const char h = peek();
          if (!is_hex(h)) fail();
          // Or-ing with 0x20 lowers a letter's case: 'E' becomes 'e', and 'e' - 'a' + 10 is 14.
          // Eight digits just fill 32 bits, so value cannot overflow.
          value = value * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++i_;
        }
        // Surrogate halves and numbers above the last code point are not characters and have no
        // valid UTF-8 form.
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) fail();
        append_scalar(out, value);
        return;
      }
      default: fail();
    }
  }

  // After the opening quotes: a line ending right there is not part of the text.
  void open_multiline() {
    i_ += 3;
    if (peek() == '\n') {
      ++i_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
    }
  }

  // Three closing quotes; up to two more just before them belong to the text.
  bool closes_multiline(char quote, std::string& out) {
    // Nothing is consumed until three quotes stand together, so one or two inside the text go on
    // to body_char. Of five in a row at the end, three close and two join the text; a sixth is
    // left over and fails in the caller.
    if (peek() != quote || peek(1) != quote || peek(2) != quote) return false;
    i_ += 3;
    for (int k = 0; k < 2 && peek() == quote; ++k) {
      out += quote;
      ++i_;
    }
    return true;
  }

  // One character of a multi-line string's text (a CRLF as one).
  void body_char(std::string& out) {
    const char c = s_[i_];
    if (c == '\r') {
      if (peek(1) != '\n') fail();
      // The value keeps the line ending as the file has it, both bytes.
      out += "\r\n";
      i_ += 2;
      return;
    }
    check_char(static_cast<unsigned char>(c), true);
    out += c;
    ++i_;
  }

  std::string multiline_basic() {
    open_multiline();
    std::string out;
    for (;;) {
      if (at_end()) fail();
      const char c = s_[i_];
      if (closes_multiline('"', out)) return out;
      if (c == '\\') {
        // A backslash that ends a line trims the line ending and every
        // space or line ending after it.
        std::size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
          // The position moves only once a line ending is found behind the backslash. Otherwise
          // escape gets the backslash, and a space after it is refused as an unknown escape.
          i_ = j;
          while (!at_end()) {
            if (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n') {
              ++i_;
            } else if (s_[i_] == '\r' && peek(1) == '\n') {
              i_ += 2;
            } else {
              break;
            }
          }
          continue;
        }
        escape(out);
        continue;
      }
      body_char(out);
    }
  }

  std::string literal_string() {
    ++i_;
    const std::size_t from = i_;
    for (;;) {
      if (at_end()) fail();
      const char c = s_[i_];
      if (c == '\'') {
        // Nothing is decoded between single quotes, a backslash included, so the value is a plain
        // slice of the text.
        std::string out(s_.substr(from, i_ - from));
        ++i_;
        return out;
      }
      check_char(static_cast<unsigned char>(c), false);
      ++i_;
    }
  }

  std::string multiline_literal() {
    open_multiline();
    std::string out;
    for (;;) {
      if (at_end()) fail();
      if (closes_multiline('\'', out)) return out;
      body_char(out);
    }
  }

  // ---- numbers and dates

  static bool digits_with_underscores(std::string_view t, bool (*digit)(char)) {
    // A digit at both ends and a digit after each underscore mean that underscores stand only
    // between digits: 1_000 passes, while 1__000 and _1 do not.
    if (t.empty() || !digit(t.front()) || !digit(t.back())) return false;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '_') {
        if (!digit(t[k + 1])) return false;  // never last, checked above
      } else if (!digit(t[k])) {
        return false;
      }
    }
    return true;
  }

  static bool fits_i64(std::string_view digits, int base, bool negative) {
    // The magnitude may reach 2^63 for a negative number, 2^63 - 1 otherwise.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t value = 0;
    const auto b = static_cast<std::uint64_t>(base);
    for (const char c : digits) {
      if (c == '_') continue;
      const auto d = static_cast<std::uint64_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      // Tested before multiplying, so value never wraps. At the last digit of 9223372036854775808,
      // value is 922337203685477580 and d is 8: the positive limit allows only 922337203685477579
      // and refuses it, while the negative limit allows 922337203685477580 and it fits.
      if (value > (limit - d) / b) return false;
      value = value * b + d;
    }
    return true;
  }

  static bool integer(std::string_view t) {
    // Only an unsigned number may have a base prefix: +0x1 does not match here, loses its sign
    // below and then fails at the x.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
      const std::string_view rest = t.substr(2);
      if (t[1] == 'x') return digits_with_underscores(rest, is_hex) && fits_i64(rest, 16, false);
      if (t[1] == 'o') {
        return digits_with_underscores(rest, [](char c) { return c >= '0' && c <= '7'; }) && fits_i64(rest, 8, false);
      }
      return digits_with_underscores(rest, [](char c) { return c == '0' || c == '1'; }) && fits_i64(rest, 2, false);
    }
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (!digits_with_underscores(t, is_digit)) return false;
    if (t.size() > 1 && t[0] == '0') return false;  // no leading zeros
    return fits_i64(t, 10, negative);
  }

  static bool floating(std::string_view t) {
    // Leading zeros are refused in the whole part but not in the exponent: 1e06 passes, 01.5 does
    // not. Digits are needed on both sides of a dot, so .5 and 1. fail too.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    if (t == "inf" || t == "nan") return true;
    std::size_t k = 0;
    while (k < t.size() && (is_digit(t[k]) || t[k] == '_')) ++k;
    const std::string_view whole = t.substr(0, k);
    if (!digits_with_underscores(whole, is_digit)) return false;
    if (whole.size() > 1 && whole[0] == '0') return false;
    bool any = false;
    if (k < t.size() && t[k] == '.') {
      const std::size_t from = ++k;
      while (k < t.size() && (is_digit(t[k]) || t[k] == '_')) ++k;
      if (!digits_with_underscores(t.substr(from, k - from), is_digit)) return false;
      any = true;
    }
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
      const std::size_t from = k;
      while (k < t.size() && (is_digit(t[k]) || t[k] == '_')) ++k;
      if (!digits_with_underscores(t.substr(from, k - from), is_digit)) return false;
      any = true;
    }
    // Without a fraction or an exponent the text is no float, and a tail left unread, such as the
    // second dot in 1.2.3, refuses it.
    return any && k == t.size();
  }

  static bool two(std::string_view t, std::size_t at, int& out) {
    // Checks the length itself, so callers may pass a position at or past the end.
    if (at + 2 > t.size() || !is_digit(t[at]) || !is_digit(t[at + 1])) return false;
    out = (t[at] - '0') * 10 + (t[at + 1] - '0');
    return true;
  }

  // HH:MM:SS with an optional fraction, from `at`; `at` ends after it.
  static bool time(std::string_view t, std::size_t& at) {
    int h = 0, m = 0, sec = 0;
    if (!two(t, at, h) || at + 2 >= t.size() || t[at + 2] != ':' || !two(t, at + 3, m)) return false;
    if (at + 5 >= t.size() || t[at + 5] != ':' || !two(t, at + 6, sec)) return false;
    if (h > 23 || m > 59 || sec > 59) return false;
    at += 8;
    if (at < t.size() && t[at] == '.') {
      const std::size_t from = ++at;
      while (at < t.size() && is_digit(t[at])) ++at;
      if (at == from) return false;
    }
    return true;
  }

  static bool datetime(std::string_view t) {
    std::size_t at = 0;
    // A colon in third place means a time alone, which may have a fraction but no offset.
    if (t.size() >= 3 && t[2] == ':') return time(t, at) && at == t.size();
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
    for (const std::size_t k : {0u, 1u, 2u, 3u}) {
      if (!is_digit(t[k])) return false;
    }
    const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    int month = 0, day = 0;
    if (!two(t, 5, month) || !two(t, 8, day)) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Comes before the table of days is read, because it keeps month - 1 within the table.
    if (month < 1 || month > 12 || day < 1) return false;
    // 2024-02-29 passes with a limit of 28 + 1; 2023-02-29 meets a limit of 28 and is refused.
    if (day > days[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
    if (t.size() == 10) return true;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    at = 11;
    if (!time(t, at)) return false;
    if (at == t.size()) return true;
    if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return true;
    if (t[at] != '+' && t[at] != '-') return false;
    int oh = 0, om = 0;
    if (!two(t, at + 1, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !two(t, at + 4, om)) return false;
    // An offset such as +05:30 takes six characters, so anything after it makes the lengths differ
    // and is refused.
    return oh <= 23 && om <= 59 && at + 6 == t.size();
  }

  std::unique_ptr<Node> bare_value() {
    // Takes the longest run of characters a value could have and lets each type judge all of it,
    // so 12abc fails instead of reading as 12. An empty run, as when nothing follows the equals
    // sign, matches no type and fails.
    const std::size_t from = i_;
    auto token_char = [](char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; };
    while (!at_end() && token_char(s_[i_])) ++i_;
    // A date and a time may stand apart by one space.
    if (i_ - from == 10 && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':' &&
        s_[from + 4] == '-') {
      // The space joins the value only between a ten-character date and two digits with a colon,
      // as in 1979-05-27 07:32:00. Any other space ends the value.
      ++i_;
      while (!at_end() && token_char(s_[i_])) ++i_;
    }
    const std::string_view t = s_.substr(from, i_ - from);
    auto node = std::make_unique<Node>();
    node->text = std::string(t);
    if (t == "true" || t == "false") {
      node->type = Type::boolean;
      node->boolean = t == "true";
    } else if (integer(t)) {
      node->type = Type::integer;
    } else if (floating(t)) {
      node->type = Type::floating;
    } else if (datetime(t)) {
      node->type = Type::datetime;
    } else {
      fail();
    }
    return node;
  }

  // ---- values

  std::unique_ptr<Node> value(const Path& path) {
    const std::size_t from = i_;
    std::unique_ptr<Node> node;
    const char c = peek();
    if (c == '"') {
      node = std::make_unique<Node>();
      node->type = Type::string;
      node->text = peek(1) == '"' && peek(2) == '"' ? multiline_basic() : basic_string();
    } else if (c == '\'') {
      node = std::make_unique<Node>();
      node->type = Type::string;
      node->text = peek(1) == '\'' && peek(2) == '\'' ? multiline_literal() : literal_string();
    } else if (c == '[') {
      node = array(path);
    } else if (c == '{') {
      node = inline_table(path);
    } else {
      node = bare_value();
    }
    // Set here for each kind of value: from its first character to just past its last, quotes and
    // brackets included, surrounding spaces and comments not.
    node->value = Span{from, i_};
    return node;
  }

  std::unique_ptr<Node> array(const Path& path) {
    // Checked before going deeper, since value and the readers of arrays and inline tables call
    // each other once per level.
    if (++depth_ > max_depth) fail();
    ++i_;
    auto node = std::make_unique<Node>();
    node->type = Type::array;
    Path element = path;
    // Elements share the step "#" instead of a number: in x = [{k = 1}] the pair for k has the
    // path x, #, k.
    element.push_back("#");
    for (;;) {
      skip_blank();
      // Reached after the opening bracket and after a comma, so [] and a trailing comma as in [1,
      // 2,] are accepted. A comma with no value before it fails in bare_value.
      if (peek() == ']') break;
      node->items.push_back(value(element));
      skip_blank();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') fail();
      break;
    }
    ++i_;
    --depth_;
    return node;
  }

  std::unique_ptr<Node> inline_table(const Path& path) {
    if (++depth_ > max_depth) fail();
    auto node = std::make_unique<Node>();
    node->type = Type::table;
    node->made = Made::sealed;
    // Nested inline tables append to the same vector while this one is open, so it is held by
    // index; a reference could dangle once the vector grows.
    const int id = static_cast<int>(doc_.inlines.size());
    doc_.inlines.push_back(Inline{path, i_, 0, {}});
    ++i_;
    skip_space();
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        // Skips spaces but not line endings, so the keys and commas of an inline table must share
        // a line. A comma right before the closing brace fails in key.
        skip_space();
        const std::size_t pair_begin = i_;
        const Path k = key();
        skip_space();
        if (peek() != '=') fail();
        ++i_;
        skip_space();
        Path full = path;
        full.insert(full.end(), k.begin(), k.end());
        Node* table = walk_dotted(*node, k, -2);
        const std::string& last = k.back();
        if (table->find(last) != nullptr) fail();
        auto v = value(full);
        const Span value_span = v->value;
        seal(*v);
        table->add(last, std::move(v));
        doc_.inlines[static_cast<std::size_t>(id)].pairs.push_back(static_cast<int>(doc_.pairs.size()));
        // Added after its value was read, so the pairs of a nested inline table come before the
        // pair that holds them. The line span stays empty, as the pair has no line of its own.
        doc_.pairs.push_back(Pair{full, {}, Span{pair_begin, i_}, value_span, id});
        skip_space();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        if (peek() != '}') fail();
        ++i_;
        break;
      }
    }
    doc_.inlines[static_cast<std::size_t>(id)].close = i_ - 1;
    seal(*node);
    --depth_;
    return node;
  }

  // Also reaches tables in arrays. section is left alone, which is how walk_dotted tells an inline
  // value from a dotted table in the same braces: a = {} refuses a later a.b, while a.c = 1 allows
  // it.
  static void seal(Node& node) {
    if (node.type == Type::table) node.made = Made::sealed;
    for (auto& [k, child] : node.members) seal(*child);
    for (auto& item : node.items) seal(*item);
  }

  // The table a dotted key's last part goes into, from `table`, making the
  // tables of the parts before it. `section` is the header they are made
  // under (-2 inside an inline table).
  Node* walk_dotted(Node& table, const Path& k, int section) {
    Node* at = &table;
    for (std::size_t p = 0; p + 1 < k.size(); ++p) {
      Node* next = at->find(k[p]);
      if (next == nullptr) {
        auto made = std::make_unique<Node>();
        made->type = Type::table;
        made->made = section == -2 ? Made::sealed : Made::dotted;
        made->section = section;
        next = made.get();
        at->add(k[p], std::move(made));
      } else if (next->type != Type::table ||
                 !(section == -2 ? next->made == Made::sealed && next->section == -2
                                 : next->made == Made::dotted && next->section == section)) {
        // A dotted key may extend only tables made by dotted keys under the same header or in the
        // same braces. Under [t], a.b = 1 and then a.c = 2 works; if [t.a] came earlier in the
        // file, a.b = 1 fails.
        fail();
      }
      at = next;
    }
    return at;
  }

  void key_value_line(std::size_t line_begin) {
    const std::size_t pair_begin = i_;
    const Path k = key();
    skip_space();
    if (peek() != '=') fail();
    ++i_;
    skip_space();
    Path full = current_path_;
    full.insert(full.end(), k.begin(), k.end());
    Node* table = walk_dotted(*current_, k, section_);
    if (table->find(k.back()) != nullptr) fail();
    auto v = value(full);
    const Span value_span = v->value;
    // Kept before end_of_line moves past the comment and line ending: the pair's span stops at the
    // value, the line's span takes in the rest.
    const std::size_t pair_end = i_;
    table->add(k.back(), std::move(v));
    end_of_line();
    doc_.pairs.push_back(Pair{full, Span{line_begin, i_}, Span{pair_begin, pair_end}, value_span, -1});
    // Moves on with each key, so blank lines and comments after the last key lie between
    // content_end and end.
    if (!doc_.sections.empty()) doc_.sections.back().content_end = i_;
  }

  void header(std::size_t line_begin) {
    ++i_;
    // The brackets must touch: in [ [a]] the inner one is read as the start of a key and refused.
    const bool array_header = peek() == '[';
    if (array_header) ++i_;
    skip_space();
    const Path k = key();
    skip_space();
    if (peek() != ']') fail();
    ++i_;
    if (array_header) {
      if (peek() != ']') fail();
      ++i_;
    }
    // Header paths are absolute, so each walk starts at the root. Missing parents are made
    // implicit, which lets [a.b] come before [a].
    Node* at = &doc_.root;
    for (std::size_t p = 0; p + 1 < k.size(); ++p) {
      Node* next = at->find(k[p]);
      if (next == nullptr) {
        auto made = std::make_unique<Node>();
        made->type = Type::table;
        made->made = Made::implicit;
        next = made.get();
        at->add(k[p], std::move(made));
      } else if (next->type == Type::array && next->tables && !next->items.empty()) {
        // A step through an array of tables goes to its latest element: after two [[x]] headers,
        // [x.y] lands in the second.
        next = next->items.back().get();
      } else if (next->type != Type::table || next->made == Made::sealed) {
        // A plain value, an array written as a value and an inline table take no tables below
        // them. A dotted table passes as a parent here, but a header naming it directly fails
        // below.
        fail();
      }
      at = next;
    }
    Node* existing = at->find(k.back());
    Node* table = nullptr;
    if (array_header) {
      if (existing == nullptr) {
        auto list = std::make_unique<Node>();
        list->type = Type::array;
        list->tables = true;
        existing = list.get();
        at->add(k.back(), std::move(list));
      } else if (existing->type != Type::array || !existing->tables) {
        // An array written as a value, as in x = [], has tables unset, so [[x]] cannot add to it.
        fail();
      }
      auto element = std::make_unique<Node>();
      element->type = Type::table;
      element->made = Made::element;
      table = element.get();
      existing->items.push_back(std::move(element));
    } else {
      if (existing == nullptr) {
        auto made = std::make_unique<Node>();
        made->type = Type::table;
        made->made = Made::header;
        table = made.get();
        at->add(k.back(), std::move(made));
      } else if (existing->type == Type::table && existing->made == Made::implicit) {
        // A table known only as a parent may get its own header once. A second [a] then finds it
        // marked as header and is refused.
        existing->made = Made::header;
        table = existing;
      } else {
        fail();
      }
    }
    // Must run before the spans are taken: i_ then stands at the start of the next line, where the
    // header's span ends and its content begins.
    end_of_line();
    // The previous section runs up to this header's line, so comments just above a header count as
    // part of the section before it.
    if (!doc_.sections.empty()) doc_.sections.back().end = line_begin;
    section_ = static_cast<int>(doc_.sections.size());
    // The end given here is provisional: the next header, if there is one, moves it back to its
    // own line.
    doc_.sections.push_back(Section{k, array_header, Span{line_begin, i_}, i_, s_.size()});
    current_ = table;
    current_path_ = k;
  }
};

}  // namespace

const Node* Node::find(std::string_view key) const {
  const auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : members[it->second].second.get();
}

Node* Node::find(std::string_view key) {
  const auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : members[it->second].second.get();
}

Node* Node::add(std::string key, std::unique_ptr<Node> node) {
  // The key is copied here before the next line moves it away, and the size before the push is the
  // new member's position. Positions, unlike pointers, stay right when members grows.
  index_.emplace(key, members.size());
  members.emplace_back(std::move(key), std::move(node));
  return members.back().second.get();
}

std::optional<Document> parse(std::string_view text) {
  // Checked once up front, so the parser can go byte by byte and copy bytes from 0x80 up without
  // looking at them.
  if (!vorn_base::unicode::is_valid_utf8(text)) return std::nullopt;
  Document doc;
  doc.text = std::string(text);
  // The first line ending decides for the whole file, even if later ones differ. Text without one
  // keeps the default "\n".
  if (const auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') {
    doc.newline = "\r\n";
  }
  doc.root.made = Made::header;
  try {
    Parser parser(doc);
    parser.document();
  } catch (const Failed&) {
    return std::nullopt;
  }
  return doc;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      // Bytes from 0x80 up pass unchanged, so the result is valid TOML only if the input is valid
      // UTF-8.
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace vorn_desktop::assistant::codex::toml
