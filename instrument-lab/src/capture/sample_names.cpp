/*
 * Walks the notes once with a running count for each root key, skipping notes that have no sample.
 */
#include "instrument-lab/src/capture/sample_names.h"

#include <map>

namespace vorn_instrument_lab::capture {

std::vector<std::pair<std::uint64_t, std::string>> sample_names(std::span<const notes::Note> notes) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::map<std::int32_t, std::uint64_t> counts;
  for (const auto& note : notes) {
    if (!note.sample) continue;
    const std::int32_t key = note.sample->root_key;
    // A new key starts at 0, so numbers begin at 1: keys 60, 62, 60 give 60-1, 62-1, 60-2.
    const std::uint64_t n = ++counts[key];
    out.emplace_back(note.index, std::to_string(key) + "-" + std::to_string(n));
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture
