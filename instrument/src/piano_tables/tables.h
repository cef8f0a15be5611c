// Reading `vorn.piano-tables` documents into the engine's resonator piano
// tables, and the one table set the system knows, "vorn-grand", built once per
// process on first use. Documents come from outside (fits of recordings), so
// no content may crash the reader: every fault is one error text.
//
// `prepare` may block while the set loads; `get` never loads, never blocks
// and never allocates, so the audio thread may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "dsp/voices/src/resonator_piano/tables.h"

namespace vorn_instrument::piano_tables {

using vorn_dsp::resonator_piano::Partial;
using vorn_dsp::resonator_piano::Image;
using vorn_dsp::resonator_piano::Tables;
using Value = vorn_base::json::Value;

template <typename T>
using Read = std::expected<T, std::string>;

inline constexpr std::string_view grand_id = "vorn-grand";
inline constexpr std::string_view lab_variable = "VORN_GRAND_LAB_TABLES";

// The shared tables of `id`, loading "vorn-grand" on first use.
Read<const Tables*> prepare(std::string_view id);
// The shared tables of `id` when already loaded; null otherwise.
const Tables* get(std::string_view id) noexcept;

Read<Tables> from_json(const Value& document);
// A `partials` or `body` list of one key.
Read<std::vector<Partial>> read_list(std::uint8_t midi, const Value& rows, bool version2);
Read<Image> read_image(std::uint8_t midi, const Value& image);
// A number as a 32-bit float; `value` may be null (absent).
Read<float> f(const Value* value, std::string_view name);

// The document compiled into the program.
std::span<const unsigned char> bundled() noexcept;

}  // namespace vorn_instrument::piano_tables
