// Feeds arbitrary text to the phrase reader. A refusal is a place and a
// message; an accepted phrase keeps every value in its range and
// its automation in time order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "instrument-lab/src/phrase.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = vorn_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto phrase = vorn_instrument_lab::phrase::Phrase::from_value(*value);
  if (!phrase) {
    const std::string& text = phrase.error();
    // Keys are quoted as they stand, so a key holding a line break breaks the
    // line; the place still comes first.
    check(text.starts_with("phrase") && text.find(": ") != std::string::npos);
    return 0;
  }
  check(!phrase->notes.empty() && phrase->notes.size() <= vorn_instrument_lab::phrase::max_notes);
  check(phrase->rate >= 8000 && phrase->rate <= 384000);
  check(phrase->tail >= 0 && phrase->tail <= 30);
  for (const auto& note : phrase->notes)
    check(note.key >= 0 && note.key <= 127 && note.velocity >= 0 && note.velocity <= 1);
  for (std::size_t i = 1; i < phrase->automation.size(); ++i)
    check(phrase->automation[i - 1].at <= phrase->automation[i].at);
  check(std::isfinite(phrase->last_release()));
  return 0;
}
