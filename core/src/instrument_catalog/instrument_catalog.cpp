/*
 * Keeps the built-in instruments in one constant table and serves it whole, by id, or as the
 * policy that instrument selection uses. Records, their texts and their control lists have static
 * storage, so what records() and by_id() hand out stays valid for the whole run.
 */
#include "core/src/instrument_catalog/instrument_catalog.h"

namespace vorn_core::instrument_catalog {

namespace {

// Records hold only spans over these lists, so the lists must live as long as the table.
constexpr std::string_view release[] = {"release"};
constexpr std::string_view organ[] = {"registration", "chorus", "rotary"};
constexpr std::string_view pad[] = {"attack", "release"};
constexpr std::array<double, 4> room_sound{8, 900, 6200, 0.52};

// Rows are filled by position in Record's field order, ending with min_release, uses_samples,
// index and program: "waves" has 120 ms, no samples, index 4 and program 89. Each index equals the
// row's position, so inserting or moving a row means renumbering.
const Record table[] = {
    {std::nullopt, "piano", "Grand piano", "A clear, responsive stereo grand.", "suite", "suite", release, 0, true, 0,
     0},
    {std::nullopt, "rhodes", "Rhodes", "Warm tine piano with suitcase motion.", "rhodes", "rhodes", release, 0, false,
     1, 4},
    {std::nullopt, "organ", "Organ", "Tonewheel registrations, legato percussion, and a rotating cabinet.", "suite",
     "suite", organ, 0, false, 2, 16},
    {room_sound, "lofi", "Felt", "Soft felt piano with a dark tone and a deep room.", "suite", "suite", release, 0,
     true, 3, 0},
    {std::nullopt, "waves", "Waves", "A slowly opening analog pad.", "suite", "suite", pad, 120, false, 4, 89},
    {std::nullopt, "glass", "Glass", "Clear, ringing tones with a gentle decay.", "suite", "suite", release, 0, false,
     5, 8},
    {std::nullopt, "wurlitzer", "Wurlitzer",
     "Modeled reed piano. Round at a soft touch, bright and reedy when played hard.", "suite", "suite", release, 0,
     false, 6, 5},
    {std::nullopt, "vibraphone", "Vibraphone",
     "Modeled metal bars with a soft mallet attack and gently pulsing sustain.", "suite", "suite", release, 0, false, 7,
     11},
    {room_sound, "ice", "Ice", "Soft detuned strings, drifting tape, and a deep room.", "suite", "suite", release, 0,
     false, 8, 49},
};

}  // namespace

instrument_selection::VoicePolicy Record::selection_policy() const {
  // The id and name are copied into strings, so the policy owns its texts.
  return {sound, std::string(id), std::string(name), min_release, uses_samples};
}

std::span<const Record> records() noexcept { return table; }

const Record* by_id(std::string_view id) noexcept {
  for (const auto& r : table)
    if (r.id == id) return &r;
  return nullptr;
}

}  // namespace vorn_core::instrument_catalog
