/*
 * Collects the words of an instrument's chain fields, then its tags, into one short list without
 * repeats.
 */
#include "instrument/src/library/words.h"

#include <algorithm>
#include <string_view>

#include "base/src/unicode.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_instrument::library {

std::vector<std::string> described_words(const compile::CompiledInstrument& instrument) {
  std::vector<std::string> words;
  const auto add = [&](std::string_view word) {
    // This cap comes first, so once the list is full later words are dropped, and enough chain
    // words leave no room for tags.
    if (words.size() >= described_word_count) return;
    std::string lower = vorn_base::unicode::to_lower(word);
    if (std::find(words.begin(), words.end(), lower) == words.end()) words.push_back(std::move(lower));
  };
  if (instrument.chain) {
    for (const auto& field : instrument.chain->fields) {
      for (const auto& word : field.words) add(word);
    }
  }
  for (const auto& tag : instrument.metadata.tags) add(tag);
  return words;
}

}  // namespace vorn_instrument::library
