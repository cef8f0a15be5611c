// The readers of the human members every sound field carries (a character
// id, name, description, words and the pair of axes) and of the side-signal
// key of keyed chain blocks. They keep no state and fail with a
// DefinitionError at the offending value's path. Compile-time code: allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/chain/src/dynamics_key.h"
#include "dsp/chain/src/kinds.h"
#include "instrument/src/json.h"

namespace vorn_instrument::chain {

using vorn_dsp::chain::Field;
using vorn_dsp::chain::dynamics::KeySource;

// "attitude" or "environment".
std::string_view field_name(Field field) noexcept;
std::optional<Field> field_of(std::string_view text) noexcept;

// 1-64 bytes of a-z, 0-9, "_" and "-", starting with a-z.
json::Result<std::string> character_id(json::Node node);
// A text of at most `limit` characters (Unicode scalar values).
json::Result<std::string> bounded(json::Node node, std::size_t limit);

struct Human {
  std::optional<std::string> name;
  std::string description;
  std::vector<std::string> words;
};

// `name`, `description` and `words`, each optional, read in that order.
json::Result<Human> human(const json::Obj& object);
// `axes`: (x, y), each 0..1, (0.5, 0.5) when absent.
json::Result<std::pair<double, double>> axes(const json::Obj& object);
// A block's `key`: own signal when absent.
json::Result<KeySource> key(const json::Obj& block);

}  // namespace vorn_instrument::chain
