// A table set's keys as one stream of 32-bit words (counts, and floats by
// their bits), so the bundled set is built without reading its document.
// The stream is written at build time from the document's own reading and
// read back word for word, so the keys, and the tables derived from them,
// are the same bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "instrument/src/piano_tables/tables.h"

namespace vorn_instrument::piano_tables {

std::vector<std::uint32_t> pack(const Tables& tables);
// The tables of a stream written by `pack`; a stream cut short or running on,
// or keys the tables refuse, give an error text.
Read<Tables> unpack(std::span<const std::uint32_t> words);

// The bundled set's stream, compiled into the program.
std::span<const std::uint32_t> bundled_keys() noexcept;

}  // namespace vorn_instrument::piano_tables
