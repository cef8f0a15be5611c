// One instance of every chain block kind, in catalog order, for code that
// describes the blocks (the block catalog and the chain block schemas) and
// asks each kind for its parameter table. Every call builds fresh values.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "dsp/chain/src/kinds.h"

namespace vorn_instrument::chain {

using SampleKinds = std::array<std::pair<std::string_view, vorn_dsp::chain::Kind>, vorn_dsp::chain::kind_count>;

// The banded kinds hold one band, so their band rows occur once.
SampleKinds sample_kinds();

}  // namespace vorn_instrument::chain
