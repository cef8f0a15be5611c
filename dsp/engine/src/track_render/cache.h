// The track block cache: what the track jobs rendered for one block, one
// buffer of frames per voice slot, with the block clocks the jobs read.
//
// One per renderer, made when the workers are installed (the only
// allocation); preparing and reading blocks never allocates. Jobs write only
// their own voices' buffers; the audio thread reads after the join.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/src/frame.h"
#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/topology.h"
#include "dsp/engine/src/track_render/clocks.h"

namespace vorn_dsp::track_render {


struct CachedFrame {
  std::uint32_t tag = 0;  // 0 no frame, 1 a frame
  float left = 0.0f;
  float right = 0.0f;
  std::uint8_t alive = 0;             // the voice had not ended after this frame
  std::uint8_t error = status_success;  // an Error number raised rendering this frame
};

using VoiceBuffer = std::array<CachedFrame, vorn_base::ProcessSpec::engine_block>;

// What a job found in one voice's rendered frames, and those frames packed
// as the sink takes them: the audio thread then hands on a voice's block
// without reading its cached frames again.
struct VoiceRun {
  std::uint16_t first_error = vorn_base::ProcessSpec::engine_block;  // the first frame with an error, or the block's length
  std::uint8_t error = status_success;       // that frame's error
  // The voice's frames all lie in [begin, end), every one of them tagged;
  // false when they make more than one run.
  bool one_run = false;
  std::uint16_t begin = 0;
  std::uint16_t end = 0;
  // The frames [0, end) are in the packed frames alone, every one tagged,
  // without error and `alive`: the voice's cached frames are written only
  // when something reads them (`unpack`). The block path reads the packed
  // frames and the runs, so a voice it hands on is never copied.
  bool packed_only = false;
  std::uint8_t alive = 0;
};
using PackedFrames = std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>;

// Writes a packed-only voice's cached frames from its packed ones.
void unpack(const PackedFrames& packed, VoiceRun& run, VoiceBuffer& buffer) noexcept;

// How the audio thread hands on one voice's frames during the block: laid out
// once per block in start order, so that each frame reads only this table and
// the cached frames, never the voices themselves.
struct Delivery {
  enum class Route : std::uint8_t { Sink, OpenStrings, OrganDestination };
  const CachedFrame* frames = nullptr;  // null: the voice renders live
  std::uint32_t slot = 0;
  std::uint32_t voice_id = 0;
  std::uint64_t track = 0;
  std::uint64_t bus = 0;
  std::uint32_t bank = 0;  // the open strings bank of Route::OpenStrings
  Route route = Route::Sink;
};

// A frame of an organ destination or open strings bank held back during a
// block render until every voice has handed on its frames.
struct OtherFrame {
  std::uint64_t at = 0;  // the engine frame
  std::uint64_t track = 0;
  std::uint64_t bus = 0;
  vorn_base::Frame frame;
};
// Organ destinations and open strings banks a block render can hold back.
inline constexpr std::size_t other_sources = 8;

class TrackBlockCache {
 public:
  TrackBlockCache();

  clocks::Clocks clocks;
  std::array<bool, topology::slots> rendered{};
  std::unique_ptr<std::array<VoiceBuffer, topology::slots>> buffers;
  std::size_t voice_capacity = topology::slots;
  std::uint64_t block_start = 0;
  std::uint64_t block_length = 0;  // 0: no valid block
  std::array<Delivery, topology::slots> deliveries{};
  std::size_t delivery_count = 0;
  std::unique_ptr<std::array<OtherFrame, vorn_base::ProcessSpec::engine_block * other_sources>> others;
  std::size_t other_count = 0;
  // Written by each rendered voice's job beside its buffer.
  std::array<VoiceRun, topology::slots> runs{};
  std::unique_ptr<std::array<PackedFrames, topology::slots>> packed;
  // Whether every rendered voice's cached frames are written; false from a
  // block's jobs until `unpack_all`.
  bool unpacked = true;

  void unpack_slot(std::size_t slot) noexcept {
    if (runs[slot].packed_only) unpack((*packed)[slot], runs[slot], (*buffers)[slot]);
  }
  void unpack_all() noexcept;

  VoiceBuffer& buffer(std::size_t slot) noexcept { return (*buffers)[slot]; }
  const VoiceBuffer& buffer(std::size_t slot) const noexcept { return (*buffers)[slot]; }
  PackedFrames& packed_frames(std::size_t slot) noexcept { return (*packed)[slot]; }
  const PackedFrames& packed_frames(std::size_t slot) const noexcept { return (*packed)[slot]; }
};

}  // namespace vorn_dsp::track_render
