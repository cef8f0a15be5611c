// Resonator piano voices a block at a time, several side by side.
//
// `render_blocks` gives each voice the frames `ModalVoice::sample_resonator_block`
// gives it, bit for bit; the voices' output filters, one recursion a voice
// that would otherwise wait on itself frame after frame, run side by side:
// every waiting voice in one set of lanes on AVX-512, whatever their
// filters; elsewhere two a pass, or four as two pairs with the same sections.
// Called from a track job on its render thread; each task's voice and slot
// are its own; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/frame.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"

namespace vorn_dsp::resonator_voice {

struct BlockTask {
  ModalVoice* voice = nullptr;
  Slot* entry = nullptr;
  std::span<vorn_base::Frame> out;
  // Set by the render: sample_resonator_block's count.
  std::size_t sounding = 0;
};

// At most this many tasks a call.
inline constexpr std::size_t side_by_side = 4;

// sample_resonator_block from `first` for each task's voice, all with one
// pedal, block end and rate. The voices are distinct.
void render_blocks(std::uint64_t first, bool pedal_down, std::uint64_t block_end, double rate,
                   std::span<BlockTask> tasks) noexcept;

}  // namespace vorn_dsp::resonator_voice
