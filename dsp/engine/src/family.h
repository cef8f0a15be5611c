// The voice family table: one row per family the engine plays, which
// admission, the live path and the track jobs all dispatch through, so that a
// family's start, frame, block and cost are found in one place.
//
// A row says which voices hold the family's state (a voice belongs to the
// first such row; the last row holds every voice), what admission checks and
// does for that state, how the family renders one frame live and one block in
// a track job, and what it costs the render groups. Rows are plain function pointers: the table is
// constant, and every call runs on the thread that calls it; the operations
// themselves keep the engine's and the jobs' threading rules.
//
// A new family is one folder under dsp/voices/src/, its start operation on
// the engine, and one row here (its kind, then its row in family.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/blocks/src/error.h"

namespace vorn_dsp {
class InstrumentEngine;
class FrameSink;
struct ModalVoice;
}
namespace vorn_dsp::track_render {
struct JobVoice;
struct JobContext;
}  // namespace vorn_dsp::track_render

namespace vorn_dsp::family {

// In table order: a voice belongs to the first family whose row holds it.
enum class Kind : std::uint8_t {
  Percussion,
  ResonatorPiano,
  Piano,
  Rhodes,
  Ice,
  Organ,
  Partials,
  Bowed,
  Modal,
};
inline constexpr std::size_t count = static_cast<std::size_t>(Kind::Modal) + 1;

struct Row {
  Kind kind;
  const char* name;
  // Whether a built voice holds this family's state.
  bool (*holds)(const ModalVoice& voice) noexcept;
  // Admission's checks of a voice holding the family's state, on its bus,
  // before a slot is chosen; null: none.
  Result<> (*admits)(const InstrumentEngine& engine, const ModalVoice& voice, std::size_t bus) noexcept;
  // Admission's last step, the voice now in `slot`: moves the family's state
  // into the slot's pool entry; null: nothing to move.
  void (*place)(InstrumentEngine& engine, std::size_t slot) noexcept;
  // One frame of the slot's voice at the engine's clock on the live path,
  // handed to the sink as the live path delivers it; the error that stops
  // the render.
  Result<> (*frame)(InstrumentEngine& engine, std::size_t slot, FrameSink& sink, bool clocks_prepared) noexcept;
  // Every frame of a job voice's block into its cache buffer.
  void (*block)(track_render::JobVoice& voice, const track_render::JobContext& context) noexcept;
  // The 16-bit estimate of the slot's work that balances render groups.
  std::uint16_t (*cost)(const InstrumentEngine& engine, std::size_t slot) noexcept;
};

extern const std::array<Row, count> table;

inline const Row& row(Kind kind) noexcept { return table[static_cast<std::size_t>(kind)]; }

// The family a built voice renders as: the first row holding it.
Kind of(const ModalVoice& voice) noexcept;

// Up to four sampled-piano job voices whose whole blocks sound, rendered side
// by side when two or more can be, each with the frames its row gives; those
// rendered are handed on (summarised), the rest are left to the row.
void piano_blocks(std::span<track_render::JobVoice* const> voices, const track_render::JobContext& context) noexcept;

// The row operations, befriended by the engine.
struct Rows;

}  // namespace vorn_dsp::family
