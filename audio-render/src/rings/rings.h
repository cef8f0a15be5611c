// The five rings between a renderer and its host, with their capacities.
#pragma once

#include <cstddef>

#include "audio-render/src/commands/packet.h"
#include "audio-render/src/rings/command_ring.h"
#include "audio-render/src/rings/pcm.h"
#include "audio-render/src/rings/retired.h"
#include "audio-render/src/rings/ring.h"
#include "dsp/blocks/src/piano/resources.h"

namespace vorn_audio_render {

inline constexpr std::size_t command_capacity = 4096;
inline constexpr std::size_t ack_capacity = 8192;
inline constexpr std::size_t capture_capacity = 1024;
// A host that takes every captured block before it asks for the next one
// (an offline render) needs no more: the ring's cells then stay in cache,
// and no megabytes are zeroed for it.
inline constexpr std::size_t drained_capture_capacity = 2;
inline constexpr std::size_t returned_capacity = 256;
// Room for a whole plan batch (84) and the other retirements of one block.
inline constexpr std::size_t retired_capacity = 336;

using ReturnedSample = vorn_dsp::piano::resources::PreparedSample;

// The renderer's ends.
struct RenderEnds {
  ring::CommandReceiver commands;
  ring::Producer<Ack> acks;
  ring::Producer<Pcm> capture;
  ring::Producer<ReturnedSample> returned;
  ring::Producer<Retired> retired;
};

// The host's ends.
struct HostEnds {
  ring::CommandSender commands;
  ring::Consumer<Ack> acks;
  ring::Consumer<Pcm> capture;
  ring::Consumer<ReturnedSample> returned;
  ring::Consumer<Retired> retired;
};

struct Rings {
  RenderEnds render;
  HostEnds host;
};

// Allocates the five rings, the capture ring of `capture` blocks; preparation only.
Rings make_rings(std::size_t capture = capture_capacity);

}  // namespace vorn_audio_render
