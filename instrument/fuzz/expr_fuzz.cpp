// Any text through the expression parser, and every accepted program through
// the evaluator with inputs taken from the same bytes; the evaluator's
// shortened program must give the parsed program's value or fault, bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "instrument/src/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_instrument::expr;
  static const Name names[] = {{"tone", 14}, {"depth", 22}, {"x", 38}, {"y", 39}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = Expr::parse(text, Scope{names, (1u << builtin_count) - 1});
  if (!parsed) {
    (void)parsed.error().message();
    return 0;
  }
  Inputs inputs{};
  for (std::size_t i = 0; i < inputs.size() && (i + 1) * sizeof(double) <= size; ++i) {
    std::memcpy(&inputs[i], data + i * sizeof(double), sizeof(double));
  }
  const auto fast = parsed->eval(inputs);
  const auto plain = run_program(parsed->ops(), inputs);
  const bool same = fast.has_value() == plain.has_value() &&
                    (fast ? std::memcmp(&*fast, &*plain, sizeof(double)) == 0 : fast.error() == plain.error());
  if (!same) __builtin_trap();
  return 0;
}
