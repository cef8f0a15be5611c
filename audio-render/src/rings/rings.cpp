/*
 * Creates five independent rings and deals out their ends: commands run from host to renderer, the
 * other four run back.
 */
#include "audio-render/src/rings/rings.h"

namespace vorn_audio_render {

Rings make_rings(std::size_t capture_blocks) {
  auto commands = ring::make_command_ring(command_capacity);
  auto acks = ring::make<Ack>(ack_capacity);
  auto capture = ring::make<Pcm>(capture_blocks);
  auto returned = ring::make<ReturnedSample>(returned_capacity);
  auto retired = ring::make<Retired>(retired_capacity);
  // The ends are move-only, and a moved-from end no longer holds the storage, so destroying these
  // locals marks no peer as gone.
  return {RenderEnds{std::move(commands.receiver), std::move(acks.producer), std::move(capture.producer),
                     std::move(returned.producer), std::move(retired.producer)},
          HostEnds{std::move(commands.sender), std::move(acks.consumer), std::move(capture.consumer),
                   std::move(returned.consumer), std::move(retired.consumer)}};
}

}  // namespace vorn_audio_render
