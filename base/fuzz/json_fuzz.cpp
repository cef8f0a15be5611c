// Reads arbitrary bytes as a JSON document.
//
// An accepted document must write and read back to the same text through both
// writers; a refused one must name a position inside the text, and the end of
// the text when it says the text ended early. nlohmann's reader stands beside
// ours as a second opinion: where both accept, the values agree; what only ours
// refuses must be refused for one of our own rules (repeated keys, integers
// past 64 bits, nesting), and what only ours accepts must hold a number too
// large for a double.
//
// Input starting with 0xFF is read instead as the recipe of a deeply nested
// document (see deep()), so that the depth limit is tried at every depth.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"

namespace {

namespace json = vorn_base::json;

// Says which expectation failed before stopping: the input is then in the
// fuzzer's artifact.
#define VORN_FUZZ_CHECK(condition)                                                \
  do {                                                                           \
    if (!(condition)) {                                                          \
      std::fprintf(stderr, "json_fuzz.cpp:%d: %s failed\n", __LINE__, #condition); \
      std::abort();                                                              \
    }                                                                            \
  } while (false)

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool has_non_finite(const json::Value& v) {
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty()) {
    const json::Value* x = todo.back();
    todo.pop_back();
    if (x->is_number_float() && !std::isfinite(x->get<double>())) return true;
    if (x->is_array() || x->is_object()) {
      for (const auto& e : *x) todo.push_back(&e);
    }
  }
  return false;
}

void check_round_trip(const json::Value& v) {
  const std::string compact = json::dump(v);
  for (const std::string& written : {compact, json::dump_pretty(v)}) {
    auto again = json::parse(written);
    VORN_FUZZ_CHECK(again.has_value());
    VORN_FUZZ_CHECK(json::dump(*again) == compact);
  }
}

void check_error(std::string_view text, const json::ParseError& e) {
  VORN_FUZZ_CHECK(e.offset <= text.size());
  VORN_FUZZ_CHECK(!e.ended_early || e.offset == text.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < e.offset; ++i) line += text[i] == '\n';
  VORN_FUZZ_CHECK(e.line == line);
  VORN_FUZZ_CHECK(e.column >= 1 && e.column <= e.offset + 1);
  const std::string where = " at line " + std::to_string(e.line) + ", column " + std::to_string(e.column);
  VORN_FUZZ_CHECK(e.message.size() > where.size() && e.message.ends_with(where));
}

void plain(std::string_view text) {
  auto ours = json::parse_detailed(text);
  if (ours) {
    check_round_trip(*ours);
  } else {
    check_error(text, ours.error());
  }
  // nlohmann's reader takes a NUL byte for the end of the text.
  if (text.find('\0') != std::string_view::npos) return;
  const auto peer = json::Value::parse(text.begin(), text.end(), nullptr, false);
  const bool peer_ok = !peer.is_discarded();
  if (ours && peer_ok) {
    VORN_FUZZ_CHECK(json::dump(*ours) == json::dump(peer));
  } else if (ours) {
    VORN_FUZZ_CHECK(has_non_finite(*ours));
  } else if (peer_ok) {
    const std::string& m = ours.error().message;
    VORN_FUZZ_CHECK(starts_with(m, "duplicate key ") || starts_with(m, "integer outside the 64-bit range") ||
                    starts_with(m, "nesting deeper than "));
  }
}

// Each byte after the first opens one kind of container, 1 to 64 times over;
// the document then closes them all, or is cut short when the first recipe
// byte is odd.
void deep(const std::uint8_t* recipe, std::size_t size) {
  static const char* const openers[] = {"[", "{\"k\":", "[0,", "{\"a\":1,\"b\":"};
  std::string text;
  std::string closers;
  std::size_t too_deep_at = 0;  // offset of the first opener past the limit
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned kind = recipe[i] & 3u;
    for (unsigned n = 0; n <= (recipe[i] >> 2); ++n) {
      if (closers.size() == json::max_depth) too_deep_at = text.size();
      text += openers[kind];
      closers += kind % 2 ? '}' : ']';
    }
  }
  text += "1";
  text.append(closers.rbegin(), closers.rend());
  const bool too_deep = closers.size() > json::max_depth;
  const bool cut = size > 0 && (recipe[0] & 1u);
  if (cut) text.resize(std::min(text.size() - 1, text.size() / 2 + (size > 1 ? recipe[1] % 8 : 0)));

  auto v = json::parse_detailed(text);
  if (too_deep && (!cut || text.size() > too_deep_at)) {
    VORN_FUZZ_CHECK(!v.has_value());
    VORN_FUZZ_CHECK(v.error().offset == too_deep_at && v.error().column == too_deep_at + 1);
    VORN_FUZZ_CHECK(starts_with(v.error().message, "nesting deeper than 512 levels"));
  } else if (cut) {
    VORN_FUZZ_CHECK(!v.has_value() && v.error().ended_early);
  } else {
    VORN_FUZZ_CHECK(v.has_value());
    VORN_FUZZ_CHECK(json::dump(*v) == text);
    check_round_trip(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xFF) {
    deep(data + 1, size - 1);
  } else {
    plain(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
