// The descriptive words a library instrument is listed with, the same in the
// application and the tool server: the words of its attitude and environment
// characters in the order of its chain's fields, then its tags, each lower
// case and listed once, at most eight. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_instrument::library {

inline constexpr std::size_t described_word_count = 8;

std::vector<std::string> described_words(const compile::CompiledInstrument& instrument);

}  // namespace vorn_instrument::library
